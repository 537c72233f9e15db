/*
 * Checks ClientsPaneModel, which turns client records and the state of a grant into what a
 * settings pane shows: cards, rows, row heights, feedback and placeholder texts. The tested
 * functions take their data as arguments and return values, so a test builds records, calls them
 * and compares; the display language is set separately through HostLanguage. A record's profile
 * list decides much of the outcome: absent, empty and filled lists lead to different summaries,
 * groups or heights. Rows are built from a client list and a query first, and the identity helpers
 * then work on those rows.
 */
#include "app/settings/ClientsPaneModel.h"
#include "core/l10n/HostLanguage.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using Strings = std::vector<std::string>;
using Tone = ClientCardPresentation::Tone;
using Grant = ClientCardPresentation::Grant;
using Status = ClientCardPresentation::Status;
using None = ClientCardPresentation::None;

// The tests compare English texts word for word, so the fixture switches the language and puts the
// former one back afterwards. saved_ is filled in the initializer list, before the constructor
// body changes the language; read any later it would hold English.
class ClientsPaneModelTest : public ::testing::Test {
protected:
    ClientsPaneModelTest() : saved_(HostLanguage::current()) { HostLanguage::setCurrent(HostLanguage::english); }
    ~ClientsPaneModelTest() override { HostLanguage::setCurrent(saved_); }

private:
    HostLanguage saved_;
};

// Tests vary the client id alone, since that is what ties a pending grant to a card.
ClientGrantRequest requestFor(const std::string& clientID) {
    return ClientGrantRequest{clientID, "6F1B3C2A-9D4E-4C1B-8A7F-0E2D3C4B5A69", platform::UUID()};
}

Strings appIds(int count) {
    Strings ids;
    for (int index = 1; index <= count; ++index)
        ids.push_back("com.example.app" + std::to_string(index));
    return ids;
}

// After the name, a record takes the app list, all apps, browser, foreground, profiles and last
// use. An absent profile list gives the summary with the Desktop, Browser and Foreground labels. A
// present list, even an empty one, gives the app ids and just the kinds of access that apply.
TEST_F(ClientsPaneModelTest, PresentationOfEachKindOfAccess) {
    // A client with browser access but no desktop access gets this status in place of a grant
    // button, whether its app list is empty or absent.
    const std::string browserOnlyStatus =
        "Browser-only clients cannot gain desktop access here. Start a new pairing for desktop access.";
    // The all-apps flag outranks the list: three named apps with the flag set still give the badge
    // "All apps". Such a client keeps its grant button until foreground is allowed too, because
    // the grant covers both.
    const struct {
        const char* what;
        ClientRecord client;
        // With all apps and foreground both allowed, the badge says "All apps authorized" if the
        // profiles are known. Without them the badge is "All apps" and the longer wording moves to
        // the action's status.
        std::string badge;
        // At most eight app ids are named. With twelve, app8 is followed by an ellipsis and the
        // badge carries the count; with eight, no mark is added.
        std::string summary;
        // None covers two opposite cases: a client with nothing left to grant, and one with
        // neither desktop nor browser access.
        ClientCardPresentation::Action action;
        std::string desktopLine;
    } cases[] = {
        {"twelve apps with profiles", ClientRecord("c1", "Agent", appIds(12), false, true, false, Strings{"work"}, 1),
         "Restricted: 12 apps",
         "com.example.app1, com.example.app2, com.example.app3, com.example.app4, com.example.app5, "
         "com.example.app6, com.example.app7, com.example.app8… · Browser",
         Grant{"Allow all apps…", true}, "Desktop apps: 12 apps"},
        {"twelve apps, the runtime did not say which profiles", ClientRecord("c1", "Agent", appIds(12), false, true),
         "Restricted: 12 apps", "Desktop: 12 apps · Browser: Allowed · Foreground: —", Grant{"Allow all apps…", true},
         "Desktop apps: 12 apps"},
        {"one app", ClientRecord("c1", "Agent", appIds(1), std::nullopt, std::nullopt, true, Strings{}),
         "Restricted: 1 app", "com.example.app1 · Foreground mouse and keyboard allowed",
         Grant{"Allow all apps…", true}, "Desktop apps: 1 app"},
        {"eight apps are all named", ClientRecord("c1", "Agent", appIds(8), false, false, false, Strings{"p"}),
         "Restricted: 8 apps",
         "com.example.app1, com.example.app2, com.example.app3, com.example.app4, com.example.app5, "
         "com.example.app6, com.example.app7, com.example.app8",
         Grant{"Allow all apps…", true}, "Desktop apps: 8 apps"},
        {"browser only", ClientRecord("c1", "Agent", Strings{}, false, true, false, Strings{"p"}),
         "Controlled browser only", "", Status{browserOnlyStatus}, "Desktop apps: —"},
        {"browser only, older record", ClientRecord("c1", "Agent", std::nullopt, std::nullopt, true),
         "Controlled browser only", "Desktop: — · Browser: Allowed · Foreground: —", Status{browserOnlyStatus},
         "Desktop apps: —"},
        {"all apps with foreground and profiles",
         ClientRecord("c1", "Agent", std::nullopt, true, true, true, Strings{"p"}), "All apps authorized",
         "Browser · Foreground mouse and keyboard allowed", None{}, "Desktop apps: All apps"},
        {"all apps with foreground, older record", ClientRecord("c1", "Agent", std::nullopt, true, false, true),
         "All apps", "Desktop: All apps · Browser: — · Foreground: Allowed", Status{"All apps authorized"},
         "Desktop apps: All apps"},
        {"all apps without foreground can still be upgraded",
         ClientRecord("c1", "Agent", appIds(3), true, false, false, Strings{"p"}), "All apps", "",
         Grant{"Allow all apps…", true}, "Desktop apps: All apps"},
        {"nothing at all", ClientRecord("c1", "Agent"), "—", "Desktop: — · Browser: — · Foreground: —", None{},
         "Desktop apps: —"},
        {"foreground only", ClientRecord("c1", "Agent", std::nullopt, std::nullopt, std::nullopt, true, Strings{"p"}),
         "—", "Foreground mouse and keyboard allowed", None{}, "Desktop apps: —"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.what);
        // An idle grant and a running service leave the grant button enabled, so the results
        // depend on the record alone.
        const auto card = ClientsPaneModel::presentation(example.client, ClientGrantState::idle(), true);
        EXPECT_EQ(card.badge, example.badge);
        EXPECT_EQ(card.summary, example.summary);
        EXPECT_EQ(card.action, example.action);
        // If the details had no line break, find would return npos and substr would compare the
        // whole text.
        EXPECT_EQ(card.details.substr(0, card.details.find('\n')), example.desktopLine);
        EXPECT_EQ(card.feedback, "");
        EXPECT_EQ(card.feedbackTone, Tone::neutral);
    }
}

TEST_F(ClientsPaneModelTest, PresentationCarriesIdentifiersDetailsAndTheFullAppList) {
    const ClientRecord client("6f1b3c2a-9d4e-4c1b-8a7f-0e2d3c4b5a69", "Café agent", appIds(12), false, true, false,
                              Strings{"work", "home"}, 3);
    const auto card = ClientsPaneModel::presentation(client, ClientGrantState::idle(), false);
    EXPECT_EQ(card.id, client.id);
    EXPECT_EQ(card.name, "Café agent");
    // The short id is the part before the first hyphen, here also the first eight characters.
    EXPECT_EQ(card.shortID, "6f1b3c2a");
    EXPECT_EQ(card.profiles, "work, home");
    EXPECT_EQ(card.details, "Desktop apps: 12 apps\n"
                            "Browser: Allowed\n"
                            "Foreground: —\n"
                            "Short ID: 6f1b3c2a\n"
                            "ID: 6f1b3c2a-9d4e-4c1b-8a7f-0e2d3c4b5a69");
    // The expected list joins all twelve ids, because the summary stops after eight and appList
    // has to supply the rest.
    std::string all;
    for (const auto& id : appIds(12))
        all += (all.empty() ? "" : ", ") + id;
    EXPECT_EQ(card.appList, all);
    EXPECT_EQ(card.restrictedNote, "Restricted app scope is set at pairing with --app; upgrading to all apps here "
                                   "keeps the existing credential.");
    EXPECT_FALSE(card.isRunning);
    // Not running: the grant button is there but cannot be pressed.
    EXPECT_EQ(card.action, (ClientCardPresentation::Action{Grant{"Allow all apps…", false}}));
    // Eight apps or fewer are all in the summary already.
    EXPECT_EQ(ClientsPaneModel::presentation(ClientRecord("c", "n", appIds(8)), ClientGrantState::idle(), true).appList,
              "");
}

// A card shows feedback only if the state names exactly its client's id; c10 proves that sharing
// the prefix c1 is not enough. The button follows another rule: it depends on whether a grant is
// pending, not on whose it is.
TEST_F(ClientsPaneModelTest, FeedbackFollowsTheGrantOfThisClientOnly) {
    // Two listed apps without the all-apps flag make the action a grant in each case. The record
    // is not updated after success, which is why the button is expected to be enabled again there.
    const ClientRecord client("c1", "Agent", appIds(2), false, false, false, Strings{"p"});
    const std::string unavailable = "This client is no longer available. Check the client list.";
    // The text for the other failure codes. disk_full gets it just as unavailable does, so a code
    // without a text of its own still tells the user that access is unchanged.
    const std::string notSaved =
        "Authorization was not saved. Check service status and retry. Existing access stays unchanged.";
    const struct {
        ClientGrantState state;
        std::string feedback;
        Tone tone;
        bool grantEnabled;
    } cases[] = {
        {ClientGrantState::idle(), "", Tone::neutral, true},
        {ClientGrantState::pending(requestFor("c1")), "Saving authorization; waiting for the service to confirm…",
         Tone::neutral, false},
        // A grant pending for another client disables this one's button too, and says nothing here.
        {ClientGrantState::pending(requestFor("c2")), "", Tone::neutral, false},
        {ClientGrantState::succeeded("c1"), "All apps and foreground access saved. Existing credentials keep working.",
         Tone::success, true},
        {ClientGrantState::unconfirmed("c1"),
         "Authorization could not be confirmed; the request was not resent. The displayed access scope may not be up "
         "to date.",
         Tone::warning, true},
        {ClientGrantState::failed("c1", "not_found"), unavailable, Tone::error, true},
        {ClientGrantState::failed("c1", "unauthorized"), unavailable, Tone::error, true},
        {ClientGrantState::failed("c1", "unavailable"), notSaved, Tone::error, true},
        {ClientGrantState::failed("c1", "disk_full"), notSaved, Tone::error, true},
        {ClientGrantState::failed("c2", "not_found"), "", Tone::neutral, true},
        {ClientGrantState::succeeded("c10"), "", Tone::neutral, true},
    };
    for (const auto& example : cases) {
        const auto card = ClientsPaneModel::presentation(client, example.state, true);
        EXPECT_EQ(card.feedback, example.feedback);
        EXPECT_EQ(card.feedbackTone, example.tone);
        EXPECT_EQ(card.action, (ClientCardPresentation::Action{Grant{"Allow all apps…", example.grantEnabled}}));
    }
}

TEST_F(ClientsPaneModelTest, PresentationInChinese) {
    HostLanguage::setCurrent(HostLanguage::chinese);
    const auto card = ClientsPaneModel::presentation(
        ClientRecord("c1", "代理", appIds(3), false, false, false, Strings{"p"}), ClientGrantState::idle(), true);
    // The count survives translation and can be looked for on its own. The missing English word
    // shows that presentation uses the language set just before the call.
    EXPECT_NE(card.badge.find('3'), std::string::npos);
    EXPECT_EQ(card.badge.find("Restricted"), std::string::npos);
}

// Tabs and line breaks are trimmed like spaces, while the space inside "my agent" stays. Text made
// of nothing else becomes the empty query, which rows treats as no search.
TEST(ClientsPaneSearch, QueryIsTrimmed) {
    EXPECT_EQ(ClientsPaneModel::query("  \t\n"), "");
    EXPECT_EQ(ClientsPaneModel::query("  my agent \n"), "my agent");
}

// A query matches if it lies inside a field once case and accents are folded on both sides. "é å"
// becomes "e a", which is found across the space in "cafe alice". Spaces are not collapsed, so two
// of them between the words fail, and "homes" fails because the profile is only "home".
TEST(ClientsPaneSearch, MatchesNameShortIDIdAppsAndProfilesIgnoringCaseAndAccents) {
    const ClientRecord client("6f1b3c2a-9d4e-4c1b-8a7f-0e2d3c4b5a69", "Café Ålice", Strings{"com.apple.Safari"}, false,
                              false, false, Strings{"Büro", "home"});
    const struct {
        const char* query;
        bool matches;
    } cases[] = {
        {"café", true},
        {"cafe", true},
        {"CAFE", true},
        {"alice", true},
        {"ÅLICE", true},
        {"é å", true},
        {"6f1b", true},
        {"6F1B3C2A", true},
        {"4c1b-8a7f", true},
        {"safari", true},
        {"com.apple.safari", true},
        {"buro", true},
        {"HOME", true},
        {"cafe alice", true},
        {"bob", false},
        {"com.google", false},
        {"café  ålice", false},
        {"homes", false},
    };
    for (const auto& example : cases)
        EXPECT_EQ(ClientsPaneModel::matches(client, example.query), example.matches) << example.query;
    EXPECT_TRUE(ClientsPaneModel::matches(ClientRecord("a", "alice"), "ALICE"));
    // Folding can lengthen a text: ß has to become ss, which lowercasing alone does not do.
    EXPECT_TRUE(ClientsPaneModel::matches(ClientRecord("a", "Straße"), "strasse"));
}

// Makes a client with a filled profile list, the first group of rows. Name and profile both
// contain the id, so a search can hit either one: "Agent c5" or "p-c5".
ClientRecord configured(const std::string& id, std::optional<std::int64_t> lastUsedAt) {
    return ClientRecord(id, "Agent " + id, std::nullopt, std::nullopt, true, std::nullopt, Strings{"p-" + id},
                        lastUsedAt);
}
// The profile list is absent here, not empty, which puts the record in the second group and gives
// it a taller row.
ClientRecord older(const std::string& id) {
    return ClientRecord(id, "Agent " + id, std::nullopt, std::nullopt, true);
}
// An empty list says that the client is known to have no profile. Such clients go behind the
// disclosure row.
ClientRecord unconfigured(const std::string& id) {
    return ClientRecord(id, "Agent " + id, std::nullopt, std::nullopt, true, std::nullopt, Strings{});
}

// Row i as text: the client's id, or "(n)" for the disclosure row.
std::vector<std::string> describe(const std::vector<ClientsPaneRow>& rows) {
    std::vector<std::string> text;
    for (const auto& row : rows) {
        // record() is null for the disclosure row, and only then may the value be read as
        // Unconfigured.
        if (const auto* client = row.record())
            text.push_back(client->id);
        else
            text.push_back("(" + std::to_string(std::get<ClientsPaneRow::Unconfigured>(row.value).count) + ")");
    }
    return text;
}

// Clients with profiles come first, latest use first: c9 with 9, then c5 and c5b with 5 in their
// input order. cx has no time and follows them, yet precedes cmin, whose time is the smallest
// int64. Records without a profile list come next as o1, o2. The disclosure row then ends the
// list, or is followed by u1 and u2 when open.
TEST(ClientsPaneRows, GroupsSortsAndDisclosesAsTheQueryAndDisclosureSay) {
    const std::vector<ClientRecord> clients{
        unconfigured("u1"),
        configured("c5", 5),
        older("o1"),
        configured("cx", std::nullopt),
        configured("c9", 9),
        configured("c5b", 5),
        unconfigured("u2"),
        older("o2"),
        configured("cmin", std::numeric_limits<std::int64_t>::min()),
    };
    const struct {
        const char* what;
        std::string query;
        bool showsUnconfigured;
        std::vector<std::string> rows;
    } cases[] = {
        {"closed disclosure", "", false, {"c9", "c5", "c5b", "cx", "cmin", "o1", "o2", "(2)"}},
        {"open disclosure", "", true, {"c9", "c5", "c5b", "cx", "cmin", "o1", "o2", "(2)", "u1", "u2"}},
        // Searching lists the clients without a profile directly, with no disclosure row, open or not.
        {"search matching one unconfigured", "agent u2", false, {"u2"}},
        {"search matching many", "agent", false, {"c9", "c5", "c5b", "cx", "cmin", "o1", "o2", "u1", "u2"}},
        {"search matching a profile", "P-C5", true, {"c5", "c5b"}},
        {"search matching nothing", "zzz", true, {}},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.what);
        EXPECT_EQ(describe(ClientsPaneModel::rows(clients, example.query, example.showsUnconfigured)), example.rows);
    }
    // No clients means no rows at all, not a disclosure row that counts zero.
    EXPECT_TRUE(ClientsPaneModel::rows({}, "", true).empty());
    EXPECT_EQ(describe(ClientsPaneModel::rows({unconfigured("u")}, "", false)), (std::vector<std::string>{"(1)"}));
}

TEST(ClientsPaneRows, IdentitiesIgnoreEverythingButTheIdsAndTheDisclosureRow) {
    // Both calls give client a followed by the disclosure row. The count goes from 1 to 2, and the
    // last use of a from 1 to 2.
    const auto rows = ClientsPaneModel::rows({configured("a", 1), unconfigured("u")}, "", false);
    auto changed = ClientsPaneModel::rows({configured("a", 2), unconfigured("u"), unconfigured("v")}, "", false);
    // The record and the disclosure count changed, the identities did not.
    EXPECT_NE(rows, changed);
    EXPECT_TRUE(ClientsPaneModel::sameIdentities(rows, changed));
    // Without an unconfigured client there is no disclosure row, so the second list is one
    // identity short.
    EXPECT_FALSE(ClientsPaneModel::sameIdentities(rows, ClientsPaneModel::rows({configured("a", 1)}, "", false)));
    EXPECT_FALSE(ClientsPaneModel::sameIdentities(
        rows, ClientsPaneModel::rows({configured("a", 1), unconfigured("u")}, "", true)));
    // Order is part of the comparison: last uses 1 and 2 give the rows b, a, and the swapped times
    // give a, b.
    EXPECT_FALSE(
        ClientsPaneModel::sameIdentities(ClientsPaneModel::rows({configured("a", 1), configured("b", 2)}, "", false),
                                         ClientsPaneModel::rows({configured("a", 2), configured("b", 1)}, "", false)));
    // The rows are a, the disclosure row and u; the disclosure row has no client id and is left
    // out.
    EXPECT_EQ(
        ClientsPaneModel::displayedClientIDs(ClientsPaneModel::rows({configured("a", 1), unconfigured("u")}, "", true)),
        (Strings{"a", "u"}));
}

// Pruning takes the full client list, not the rows on display, so a search does not collapse a
// card it hides. An id missing from that list is dropped, and an empty list clears the set.
TEST(ClientsPaneRows, ExpandedKeepsClientsHiddenBySearchButNotVanishedOnes) {
    const std::vector<ClientRecord> clients{configured("a", 1), older("b")};
    EXPECT_EQ(ClientsPaneModel::prunedExpanded({"a", "b", "gone"}, clients), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(ClientsPaneModel::prunedExpanded({"a"}, {}), std::set<std::string>{});
}

TEST(ClientsPaneRows, BaseHeightsAndChangedRows) {
    // The second argument says whether the row is expanded; the disclosure row has its 28 even
    // with it set.
    EXPECT_EQ(ClientsPaneModel::baseHeight(ClientsPaneRow::unconfigured(3), true), 28.0);
    EXPECT_EQ(ClientsPaneModel::baseHeight(ClientsPaneRow::client(configured("a", 1)), false), 80.0);
    EXPECT_EQ(ClientsPaneModel::baseHeight(ClientsPaneRow::client(unconfigured("a")), false), 80.0);
    // A collapsed card without a profile list is 44 higher than one whose list is known, be it
    // filled or empty.
    EXPECT_EQ(ClientsPaneModel::baseHeight(ClientsPaneRow::client(older("a")), false), 124.0);
    EXPECT_EQ(ClientsPaneModel::baseHeight(ClientsPaneRow::client(older("a")), true), 300.0);

    // The result holds indices into the new list. Row 0 moves by 0.4 and is ignored, row 1 moves
    // by 1 and is reported, row 2 is equal, and rows 3 and 4 have no old height to compare with.
    EXPECT_EQ(ClientsPaneModel::changedRows({80, 124, 28}, {80.4, 125, 28, 80, 90}), (std::vector<int>{1, 3, 4}));
    // A difference of exactly 0.5, up or down, still counts as unchanged. Both values are exact in
    // binary, so the limit itself is tested.
    EXPECT_EQ(ClientsPaneModel::changedRows({80, 124}, {80.5, 123.5}), std::vector<int>{});
    // Rows that vanished are not reported, as they have no index in the new list.
    EXPECT_EQ(ClientsPaneModel::changedRows({80, 124}, {}), std::vector<int>{});
}

// A client still in the list shows the outcome on its own card, so the fallback returns nothing
// for it. Once the client is gone, the text and tone its card would have had are returned instead,
// for failure and success alike.
TEST_F(ClientsPaneModelTest, FallbackFeedbackOnlyForAClientThatIsGone) {
    const std::vector<ClientRecord> clients{configured("here", 1)};
    const std::string unavailable = "This client is no longer available. Check the client list.";
    using Feedback = ClientsPaneModel::Feedback;
    EXPECT_EQ(ClientsPaneModel::fallbackFeedback(ClientGrantState::idle(), clients), std::nullopt);
    EXPECT_EQ(ClientsPaneModel::fallbackFeedback(ClientGrantState::failed("here", "unauthorized"), clients),
              std::nullopt);
    EXPECT_EQ(ClientsPaneModel::fallbackFeedback(ClientGrantState::failed("gone", "unauthorized"), clients),
              (Feedback{unavailable, Tone::error}));
    EXPECT_EQ(ClientsPaneModel::fallbackFeedback(ClientGrantState::succeeded("gone"), {}),
              (Feedback{"All apps and foreground access saved. Existing credentials keep working.", Tone::success}));
    // A grant still pending for a vanished client has nothing to tell yet.
    EXPECT_EQ(ClientsPaneModel::fallbackFeedback(ClientGrantState::pending(requestFor("gone")), clients), std::nullopt);
}

TEST_F(ClientsPaneModelTest, Placeholder) {
    // The arguments are whether the service runs, how many clients there are and how many are
    // shown. A stopped service decides the text first, even with three clients known.
    EXPECT_EQ(ClientsPaneModel::placeholder(false, 3, 0),
              "The service is not running, so the client list is unavailable.");
    EXPECT_EQ(ClientsPaneModel::placeholder(true, 0, 0),
              "No clients are paired yet. Open Connect to connect your agent.");
    EXPECT_EQ(ClientsPaneModel::placeholder(true, 2, 0), "No clients match.");
    // One shown client is enough to leave the placeholder empty, although the other is filtered
    // out.
    EXPECT_EQ(ClientsPaneModel::placeholder(true, 2, 1), "");
}

} // namespace
} // namespace tessary
