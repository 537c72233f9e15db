#pragma once

#include "core/clients/ClientGrantState.h"
#include "core/clients/ClientRecord.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary {

// What one client card shows, computed from the client, the tracked grant and whether the service runs. The card
// only copies these values into its controls, so every rule of the card lives in `ClientsPaneModel::presentation`.
struct ClientCardPresentation {
    enum class Tone { neutral, success, warning, error };

    // The action row: a grant button, a status text, or nothing.
    struct Grant {
        std::string title;
        bool enabled = false;
        bool operator==(const Grant&) const = default;
    };
    struct Status {
        std::string text;
        bool operator==(const Status&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    using Action = std::variant<None, Grant, Status>;

    std::string id;
    std::string name;
    std::string shortID;
    // The profile names joined with ", "; empty when there are none or the runtime did not say.
    std::string profiles;
    std::string badge;
    // May be empty.
    std::string summary;
    Action action;
    // The outcome of the tracked grant for this client; may be empty.
    std::string feedback;
    Tone feedbackTone = Tone::neutral;
    // Five lines "label: value".
    std::string details;
    // Every app id, when there are too many for the summary; else empty.
    std::string appList;
    std::string restrictedNote;
    bool isRunning = false;

    bool operator==(const ClientCardPresentation&) const = default;
};

// One row of the client list: a client's card, or the disclosure row of the clients without a local profile.
struct ClientsPaneRow {
    struct Client {
        ClientRecord record;
        bool operator==(const Client&) const = default;
    };
    struct Unconfigured {
        int count = 0;
        bool operator==(const Unconfigured&) const = default;
    };
    std::variant<Client, Unconfigured> value;

    static ClientsPaneRow client(ClientRecord record) { return {Client{std::move(record)}}; }
    static ClientsPaneRow unconfigured(int count) { return {Unconfigured{count}}; }

    const ClientRecord* record() const;
    // The client's id, or none for the disclosure row. Cards are rebuilt only when the identities change.
    std::optional<std::string> identity() const;

    bool operator==(const ClientsPaneRow&) const = default;
};

// The Clients pane's rules as pure functions of the client list, the grant state, the query and the view state.
namespace ClientsPaneModel {

// Row heights in points before a card is measured.
inline constexpr double unconfiguredRowHeight = 28.0;
inline constexpr double expandedRowHeight = 300.0;
inline constexpr double collapsedRowHeight = 124.0; // a record without a `profiles` member shows more lines
inline constexpr double compactRowHeight = 80.0;
// More app ids than this are summarised as the first ones and "…".
inline constexpr std::size_t summaryAppCount = 8;

ClientCardPresentation presentation(const ClientRecord& client, const ClientGrantState& state, bool isRunning);

// The text and tone that tell the outcome of `state` (for whichever client it names): empty for `idle`, and for
// `pending` unless `includePending`.
struct Feedback {
    std::string text;
    ClientCardPresentation::Tone tone = ClientCardPresentation::Tone::neutral;
    bool operator==(const Feedback&) const = default;
};
Feedback grantFeedback(const ClientGrantState& state, bool includePending);

// The query of a search text: without white space and line ends at either end.
std::string query(std::string_view searchText);
// Whether the client matches a non-empty query: the query occurs in its name, short ID, id, one of its app ids or
// one of its profile names, ignoring case and diacritics, the same in every locale.
bool matches(const ClientRecord& client, std::string_view query);

// The rows for all clients (in the runtime's order) under a query (already trimmed): configured clients by last use,
// most recent first (stable), then records without a `profiles` member, then the clients without a local profile:
// behind the disclosure row unless searching or `showsUnconfigured`.
std::vector<ClientsPaneRow> rows(const std::vector<ClientRecord>& clients, const std::string& query,
                                 bool showsUnconfigured);

// The ids of the client rows, in row order.
std::vector<std::string> displayedClientIDs(const std::vector<ClientsPaneRow>& rows);
bool sameIdentities(const std::vector<ClientsPaneRow>& lhs, const std::vector<ClientsPaneRow>& rows);

// `expanded` without the ids that no longer name a client of the whole list (a client only hidden by the search
// keeps its open panel).
std::set<std::string> prunedExpanded(const std::set<std::string>& expanded, const std::vector<ClientRecord>& clients);

// The height of a row before its card is measured.
double baseHeight(const ClientsPaneRow& row, bool expanded);
// The indexes whose height changed: every index past the old count, and every one that moved by more than 0.5.
std::vector<int> changedRows(const std::vector<double>& oldHeights, const std::vector<double>& newHeights);

// The grant outcome for a client that is no longer in the whole list, or nothing to show.
std::optional<Feedback> fallbackFeedback(const ClientGrantState& state, const std::vector<ClientRecord>& clients);

// The placeholder text under the list; empty when the list shows rows.
std::string placeholder(bool isRunning, std::size_t clientCount, std::size_t rowCount);

} // namespace ClientsPaneModel

} // namespace tessary
