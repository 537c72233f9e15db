/*
 * Holds the pane's decisions as functions of their arguments, without views or kept state: which
 * clients are listed and in what order, what a card says, which rows need a new height and which
 * message stands in for an empty list. The pane passes in the client list, the grant state and its
 * own search text and open cards, then applies the results to its views. Optional fields of a
 * client record matter here: a missing profiles list and an empty one are different cases, whereas
 * a missing flag reads as false.
 */
#include "app/settings/ClientsPaneModel.h"

#include "core/base/UserText.h"
#include "core/l10n/L10n.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tessary {

const ClientRecord* ClientsPaneRow::record() const {
    const auto* client = std::get_if<Client>(&value);
    return client ? &client->record : nullptr;
}

// The unconfigured row has no identity, so a change of its count alone leaves the identities of a
// list equal.
std::optional<std::string> ClientsPaneRow::identity() const {
    if (const auto* client = record())
        return client->id;
    return std::nullopt;
}

namespace ClientsPaneModel {
namespace {

using Tone = ClientCardPresentation::Tone;

bool flag(const std::optional<bool>& value) {
    return value.value_or(false);
}

// Stops at count or at the end of the list, whichever comes first: "a", "b", "c" with a count of 2
// and ", " gives "a, b".
std::string joined(const std::vector<std::string>& items, std::size_t count, std::string_view separator) {
    std::string text;
    for (std::size_t index = 0; index < count && index < items.size(); ++index) {
        if (index > 0)
            text += separator;
        text += items[index];
    }
    return text;
}

std::string flagText(const std::optional<bool>& value) {
    return tr(flag(value) ? L10nKey::clientsYes : L10nKey::clientsNo);
}

// A query already turned into its search key.
bool matchesKey(const ClientRecord& client, const std::string& key) {
    // The text goes through the same searchKey() as the query, so both sides are compared in the
    // same form. An empty key is found in any text.
    const auto contains = [&](std::string_view text) {
        return UserText::searchKey(text).find(key) != std::string::npos;
    };
    if (contains(client.name) || contains(client.shortID()) || contains(client.id))
        return true;
    // A missing list matches nothing.
    const auto anyContains = [&](const std::optional<std::vector<std::string>>& texts) {
        return texts && std::any_of(texts->begin(), texts->end(), contains);
    };
    return anyContains(client.appIds) || anyContains(client.profiles);
}

} // namespace

ClientCardPresentation presentation(const ClientRecord& client, const ClientGrantState& state, bool isRunning) {
    static const std::vector<std::string> noApps;
    const std::vector<std::string>& apps = client.appIds ? *client.appIds : noApps;
    const std::size_t count = apps.size();
    const bool allApps = flag(client.allApps);
    const bool browser = flag(client.browser);
    const bool foreground = flag(client.foreground);
    const bool hasProfiles = client.profiles.has_value();

    // desktop words the access as a phrase or a count, while scope below names the apps
    // themselves, cut after summaryAppCount names with an ellipsis.
    std::string desktop;
    if (allApps)
        desktop = tr(L10nKey::clientsAllApps);
    else if (count == 1)
        desktop = tr(L10nKey::clientsOneApp);
    else if (count > 1)
        desktop = tr(L10nKey::clientsAppCount, count);
    else
        desktop = tr(L10nKey::clientsNo);

    std::string scope;
    if (allApps)
        scope = tr(L10nKey::clientsAllApps);
    else if (count > summaryAppCount)
        scope = joined(apps, summaryAppCount, ", ") + "…";
    else if (count > 0)
        scope = joined(apps, count, ", ");
    else
        scope = tr(L10nKey::clientsNo);

    ClientCardPresentation card;
    card.id = client.id;
    card.name = client.name;
    card.shortID = client.shortID();
    card.profiles = hasProfiles ? joined(*client.profiles, client.profiles->size(), ", ") : std::string();
    card.isRunning = isRunning;

    // The widest access wins: all apps, then a list of apps, then browser only, then none. A
    // client with all apps, foreground input and a profiles list gets the "already granted" text
    // here, which is why it needs no status line further down.
    if (allApps)
        card.badge = tr(hasProfiles && foreground ? L10nKey::clientsGrantAlready : L10nKey::clientsAllApps);
    else if (count > 0)
        card.badge = tr(L10nKey::clientsBadgeRestricted, desktop);
    else if (browser)
        card.badge = tr(L10nKey::clientsBadgeBrowserOnly);
    else
        card.badge = tr(L10nKey::clientsNo);

    const std::string browserText = flagText(client.browser);
    const std::string foregroundText = flagText(client.foreground);
    // A client with a profiles list, even an empty one, gets just the parts that apply. With apps
    // Mail and Notes plus foreground input, the parts are "Mail, Notes" and the foreground label,
    // joined by " · ". If no part applies the summary stays empty and the card hides it. Without a
    // profiles list the three values are spelled out, including each "no".
    if (hasProfiles) {
        std::vector<std::string> parts;
        if (!allApps && count > 0)
            parts.push_back(scope);
        if (client.hasDesktopAccess() && browser)
            parts.push_back(tr(L10nKey::clientsBrowser));
        if (foreground)
            parts.push_back(tr(L10nKey::clientsForegroundInput));
        card.summary = joined(parts, parts.size(), " · ");
    } else {
        card.summary = tr(L10nKey::clientsSummary, desktop, browserText, foregroundText);
    }

    // The order matters: full access is settled first, then whether a grant can be offered, and
    // the browser-only status is reached only by a client that cannot be granted all apps.
    if (allApps && foreground) {
        if (hasProfiles)
            card.action = ClientCardPresentation::None{};
        else
            card.action = ClientCardPresentation::Status{tr(L10nKey::clientsGrantAlready)};
    } else if (client.canGrantAllApps()) {
        // One grant at a time for all clients: a pending grant disables every grant button.
        card.action = ClientCardPresentation::Grant{tr(L10nKey::clientsGrantAllApps), isRunning && !state.isPending()};
    } else if (browser && !client.hasDesktopAccess()) {
        card.action = ClientCardPresentation::Status{tr(L10nKey::clientsGrantBrowserOnly)};
    } else {
        card.action = ClientCardPresentation::None{};
    }

    // Only the client that the grant state refers to carries feedback; the others keep an empty
    // text, which hides their feedback label.
    if (state.clientID() == client.id) {
        const Feedback feedback = grantFeedback(state, true);
        card.feedback = feedback.text;
        card.feedbackTone = feedback.tone;
    }

    const auto line = [](L10nKey label, const std::string& value) {
        return tr(L10nKey::clientsDetailLine, tr(label), value);
    };
    card.details = line(L10nKey::clientsDesktopApps, desktop) + "\n" + line(L10nKey::clientsBrowser, browserText) +
                   "\n" + line(L10nKey::clientsForeground, foregroundText) + "\n" +
                   line(L10nKey::clientsShortID, card.shortID) + "\n" + line(L10nKey::clientsID, client.id);
    // Filled only when there are more apps than the summary limit, so the full list is there where
    // names were cut.
    card.appList = count > summaryAppCount ? joined(apps, count, ", ") : std::string();
    card.restrictedNote = tr(L10nKey::clientsRestrictedNote);
    return card;
}

// Gives an empty text when there is nothing to say. includePending is true for a card and false
// for the message below the list, so a grant still in progress is reported only on its card.
Feedback grantFeedback(const ClientGrantState& state, bool includePending) {
    return std::visit(
        [&](const auto& value) -> Feedback {
            using Case = std::decay_t<decltype(value)>;
            // The branches are chosen at compile time because only the Failed case is known to
            // carry a code. A case without a branch of its own falls to the last one and shows
            // nothing.
            if constexpr (std::is_same_v<Case, ClientGrantState::Pending>) {
                if (includePending)
                    return {tr(L10nKey::clientsGrantPending), Tone::neutral};
                return {};
            } else if constexpr (std::is_same_v<Case, ClientGrantState::Succeeded>) {
                return {tr(L10nKey::clientsGrantSucceeded), Tone::success};
            } else if constexpr (std::is_same_v<Case, ClientGrantState::Unconfirmed>) {
                return {tr(L10nKey::clientsGrantUnconfirmed), Tone::warning};
            } else if constexpr (std::is_same_v<Case, ClientGrantState::Failed>) {
                // These two codes share the "unavailable" text; any other code gets the general
                // failure text.
                if (value.code == "not_found" || value.code == "unauthorized")
                    return {tr(L10nKey::clientsGrantUnavailable), Tone::error};
                return {tr(L10nKey::clientsGrantFailed), Tone::error};
            } else {
                return {};
            }
        },
        state.value());
}

// Search text that trims to nothing counts as no search in rows().
std::string query(std::string_view searchText) {
    return UserText::trimmed(searchText);
}

// Builds the key on each call; rows() builds it once and compares it with each client directly.
bool matches(const ClientRecord& client, std::string_view query) {
    return matchesKey(client, UserText::searchKey(query));
}

// Order is clients with profiles, those without a profiles list, the unconfigured toggle, then the
// unconfigured clients. Take A (profiles, last used 5), B (no list), C (empty list) and D
// (profiles, last used 9): without a search the rows are D, A, B and a toggle counting 1, with C
// added once they are shown. A search that matches all four gives D, A, B, C and no toggle, so a
// match is never hidden behind it.
std::vector<ClientsPaneRow> rows(const std::vector<ClientRecord>& clients, const std::string& query,
                                 bool showsUnconfigured) {
    const bool searching = !query.empty();
    const std::string key = searching ? UserText::searchKey(query) : std::string();
    std::vector<const ClientRecord*> configured;
    std::vector<const ClientRecord*> older;
    std::vector<const ClientRecord*> unconfigured;
    for (const ClientRecord& client : clients) {
        if (searching && !matchesKey(client, key))
            continue;
        if (!client.profiles)
            older.push_back(&client);
        else if (client.profiles->empty())
            unconfigured.push_back(&client);
        else
            configured.push_back(&client);
    }
    // Most recent first; a client never used counts as the oldest, and equal times keep the runtime's order.
    const auto lastUse = [](const ClientRecord* client) {
        return client->lastUsedAt.value_or(std::numeric_limits<std::int64_t>::min());
    };
    // A strict comparison in a stable sort is what keeps equal times in their incoming order. Only
    // this group is sorted; the other two stay as the runtime listed them.
    std::stable_sort(configured.begin(), configured.end(),
                     [&](const ClientRecord* lhs, const ClientRecord* rhs) { return lastUse(lhs) > lastUse(rhs); });

    std::vector<ClientsPaneRow> result;
    result.reserve(clients.size() + 1);
    for (const auto* client : configured)
        result.push_back(ClientsPaneRow::client(*client));
    for (const auto* client : older)
        result.push_back(ClientsPaneRow::client(*client));
    if (!searching && !unconfigured.empty())
        result.push_back(ClientsPaneRow::unconfigured(static_cast<int>(unconfigured.size())));
    if (searching || showsUnconfigured) {
        for (const auto* client : unconfigured)
            result.push_back(ClientsPaneRow::client(*client));
    }
    return result;
}

std::vector<std::string> displayedClientIDs(const std::vector<ClientsPaneRow>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        if (const auto* client = row.record())
            ids.push_back(client->id);
    }
    return ids;
}

// The four-iterator form also compares lengths, so an added or removed row makes the lists differ.
bool sameIdentities(const std::vector<ClientsPaneRow>& lhs, const std::vector<ClientsPaneRow>& rhs) {
    return std::equal(lhs.begin(), lhs.end(), rhs.begin(), rhs.end(),
                      [](const ClientsPaneRow& a, const ClientsPaneRow& b) { return a.identity() == b.identity(); });
}

// Goes through the full client list, not the rows shown, so a search does not close panels.
std::set<std::string> prunedExpanded(const std::set<std::string>& expanded, const std::vector<ClientRecord>& clients) {
    std::set<std::string> kept;
    for (const auto& client : clients) {
        if (expanded.contains(client.id))
            kept.insert(client.id);
    }
    return kept;
}

// Only a starting height: the pane raises it when a card's measured content needs more.
double baseHeight(const ClientsPaneRow& row, bool expanded) {
    const auto* client = row.record();
    if (!client)
        return unconfiguredRowHeight;
    if (expanded)
        return expandedRowHeight;
    return client->profiles ? compactRowHeight : collapsedRowHeight;
}

// Rows that are new at the end count as changed, rows that went away are not reported, and
// differences up to 0.5 are ignored. From 100, 60 to 100.4, 80, 50 the result is 1 and 2.
std::vector<int> changedRows(const std::vector<double>& oldHeights, const std::vector<double>& newHeights) {
    std::vector<int> changed;
    for (std::size_t index = 0; index < newHeights.size(); ++index) {
        if (index >= oldHeights.size() || std::abs(newHeights[index] - oldHeights[index]) > 0.5)
            changed.push_back(static_cast<int>(index));
    }
    return changed;
}

// Speaks only for a grant whose client is not in the list, as a listed client shows the outcome on
// its own card. The two places therefore do not repeat each other.
std::optional<Feedback> fallbackFeedback(const ClientGrantState& state, const std::vector<ClientRecord>& clients) {
    const auto clientID = state.clientID();
    if (!clientID)
        return std::nullopt;
    if (std::any_of(clients.begin(), clients.end(), [&](const ClientRecord& client) { return client.id == *clientID; }))
        return std::nullopt;
    Feedback feedback = grantFeedback(state, false);
    // Empty for a pending grant, so the message appears only once there is an outcome.
    if (feedback.text.empty())
        return std::nullopt;
    return feedback;
}

// The first reason that holds wins: a stopped runtime is reported even though its list is empty
// too. An empty result means there are rows to show, and the pane then hides the label.
std::string placeholder(bool isRunning, std::size_t clientCount, std::size_t rowCount) {
    if (!isRunning)
        return tr(L10nKey::clientsNotRunning);
    if (clientCount == 0)
        return tr(L10nKey::clientsEmpty);
    if (rowCount == 0)
        return tr(L10nKey::clientsNoMatches);
    return {};
}

} // namespace ClientsPaneModel
} // namespace tessary
