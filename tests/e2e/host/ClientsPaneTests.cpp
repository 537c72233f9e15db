// The Clients pane of the Settings window, used as a person uses it: through the automation socket of the real host
// from the development package, with the stand-in runtime's client list and grant answers.

#include "tests/e2e/host/HostTestSupport.h"

namespace tessary::e2e {
namespace {

// Works the Clients pane by sending requests to the running host through `ui` and reading back
// JSON snapshots of its windows. `startWith` writes the scenario, starts the host and opens the
// pane, and has to come first in a test. After that a test presses, types or answers an alert and
// waits for a snapshot that meets a condition, since the change may take a moment to appear.
// `find`, `text` and `rows` turn a snapshot into single elements, strings and the order of the
// list. Where a command should or should not reach the runtime, `ControlLog` is consulted as well.
const std::string unavailable = "This client is no longer available. Check the client list.";

// A client of the scenario's list; `profiles` absent when not given.
Json client(const std::string& id, const std::string& name, std::optional<std::int64_t> lastUsedAt,
            std::optional<std::vector<std::string>> profiles, std::vector<std::string> apps = {"com.apple.TextEdit"}) {
    // A missing "profiles" key and an empty list mean different things to the pane. Without the
    // key the client is listed among the ordinary cards; with an empty list it goes under the row
    // for clients without a local profile.
    Json record{{"id", id}, {"name", name}, {"appIds", apps}, {"browser", true}};
    if (lastUsedAt)
        record["lastUsedAt"] = *lastUsedAt;
    if (profiles)
        record["profiles"] = *profiles;
    return record;
}

// Twelve clients: nine with a local profile, two without one, one older record that does not say.
Json dozen() {
    using Profiles = std::vector<std::string>;
    // The last-use values are out of order on purpose of the sorting checks: Delta and Echo tie at
    // 7, Bravo has none, Kilo has no "profiles" key, and Juliett and Lima have empty profile
    // lists. Only Delta has an app id of its own, which the search by app relies on.
    return Json::array({
        client("11111111-aaaa", "Alpha", 5, Profiles{"alpha"}),
        client("22222222-bbbb", "Bravo", std::nullopt, Profiles{"bravo"}),
        client("33333333-cccc", "Café agent", 9, Profiles{"cafe-profile"}),
        client("44444444-dddd", "Delta", 7, Profiles{"delta"}, {"com.example.delta"}),
        client("55555555-eeee", "Echo", 7, Profiles{"echo"}),
        client("66666666-ffff", "Foxtrot", 1, Profiles{"foxtrot"}),
        client("77777777-gggg", "Golf", 3, Profiles{"golf"}),
        client("88888888-hhhh", "Hotel", 2, Profiles{"hotel"}),
        client("99999999-iiii", "India", 8, Profiles{"india"}),
        client("aaaaaaaa-jjjj", "Juliett", 4, Profiles{}),
        client("bbbbbbbb-kkkk", "Kilo", 6, std::nullopt),
        client("cccccccc-llll", "Lima", 10, Profiles{}),
    });
}

// Every element of the snapshot, depth first.
void collect(const Json& element, std::vector<const Json*>& into) {
    // Adds the element before its children, so a parent comes ahead of what it contains. The
    // pointers lead into the snapshot passed in and are valid only as long as it lives and is not
    // changed.
    into.push_back(&element);
    if (element.contains("children"))
        for (const auto& child : element["children"])
            collect(child, into);
}

class ClientsPaneE2E : public HostTest {
protected:
    void startWith(const Json& clients, const std::string& grantAnswer = "ok") {
        // The scenario has to be on disk before the host starts, so that the runtime finds its
        // client list and its grant answer. Only then are the window opened and the tab chosen;
        // the wait for the search field shows that the pane is really there.
        user.writeScenario({{"runtime", {{"clients", clients}, {"grantAnswer", grantAnswer}}}});
        startReady();
        ASSERT_EQ(ui->chooseMenuItem("Settings…")["ok"], true);
        ASSERT_EQ(ui->request({{"op", "selectTab"}, {"index", 2}})["ok"], true);
        ASSERT_TRUE(waitFor([](const Json& s) { return find(s, "clients-search") != nullptr; })) << host->output();
    }

    // Returns the first match over all windows, or null. The result points into `snapshot`, so
    // keep the snapshot in a variable while using it.
    static const Json* find(const Json& snapshot, const std::string& identifier) {
        for (const auto& window : snapshot["windows"]) {
            std::vector<const Json*> all;
            collect(window["content"], all);
            for (const Json* element : all)
                if (element->value("identifier", "") == identifier)
                    return element;
        }
        return nullptr;
    }
    // The element's text, or "(missing)"/"(hidden)".
    std::string text(const Json& snapshot, const std::string& identifier) {
        // Missing and hidden get texts of their own, so a test can compare or wait for them like
        // any other value. Only the element's own "hidden" flag counts: an element inside a hidden
        // parent still gives its text. Without a "text" entry the title is used, as for a button.
        const Json* element = find(snapshot, identifier);
        if (!element)
            return "(missing)";
        if (element->value("hidden", false))
            return "(hidden)";
        return element->contains("text") ? (*element)["text"].get<std::string>() : (*element).value("title", "");
    }
    // The rows of the list: each card's client id, or "(disclosure)".
    static std::vector<std::string> rows(const Json& snapshot) {
        // Only the direct children of the table "clients-list" count as rows, in the order shown,
        // and children with other identifiers are skipped. The prefix "clients-card-" has 13
        // characters, so "clients-card-C-1" gives "C-1".
        std::vector<std::string> ids;
        for (const auto& window : snapshot["windows"]) {
            std::vector<const Json*> all;
            collect(window["content"], all);
            for (const Json* element : all) {
                if (element->value("role", "") != "table" || element->value("identifier", "") != "clients-list")
                    continue;
                for (const auto& row : (*element)["children"]) {
                    const std::string identifier = row.value("identifier", "");
                    if (identifier == "clients-unconfigured-toggle")
                        ids.push_back("(disclosure)");
                    else if (identifier.rfind("clients-card-", 0) == 0)
                        ids.push_back(identifier.substr(13));
                }
            }
        }
        return ids;
    }
    // Gives back the very snapshot that met the condition, so later checks can look at the same
    // moment instead of asking again. It is empty if the condition was not met in time.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& condition) {
        return ui->waitForSnapshot(condition);
    }
    // The whole list has to match, order and disclosure row included.
    std::optional<Json> waitForRows(const std::vector<std::string>& expected) {
        return waitFor([&](const Json& s) { return rows(s) == expected; });
    }
    std::optional<Json> waitForText(const std::string& identifier, const std::string& expected) {
        return waitFor([&](const Json& s) { return text(s, identifier) == expected; });
    }
    // The answer is returned unchecked because callers look at different fields: "ok" for a plain
    // press, "modal" for a button that opens an alert.
    Json press(const std::string& identifier) { return ui->request({{"op", "press"}, {"identifier", identifier}}); }
    Json search(const std::string& query) {
        // The text is set without being committed, so these tests also show that the list follows
        // the field before any commit.
        return ui->request({{"op", "setText"}, {"identifier", "clients-search"}, {"text", query}, {"commit", false}});
    }
};

TEST_F(ClientsPaneE2E, ADozenClientsByLastUseWithTheDisclosureRowAndSearch) {
    startWith(dozen());
    // Clients with a profile come first, latest use first: 9, 8, 7, 7, 5, 3, 2, 1, and then Bravo,
    // which has no last use. Kilo follows them although its value is 6, because its record does
    // not say whether it has a profile. Juliett and Lima are behind the disclosure row.
    const std::vector<std::string> byLastUse{"33333333-cccc", "99999999-iiii", "44444444-dddd", "55555555-eeee",
                                             "11111111-aaaa", "77777777-gggg", "88888888-hhhh", "66666666-ffff",
                                             "22222222-bbbb", "bbbbbbbb-kkkk", "(disclosure)"};
    auto snapshot = waitForRows(byLastUse);
    ASSERT_TRUE(snapshot) << ui->snapshot().dump();
    EXPECT_EQ(text(*snapshot, "clients-unconfigured-toggle"), "Clients without a local profile (2)");
    // The default given to `value` is the opposite of what is expected, here and in similar checks
    // below, so a missing key fails the test instead of passing unnoticed.
    EXPECT_EQ(find(*snapshot, "clients-unconfigured-toggle")->value("expanded", true), false);
    EXPECT_EQ(text(*snapshot, "clients-placeholder"), "(hidden)");
    EXPECT_EQ(find(*snapshot, "clients-search")->value("placeholder", ""),
              "Search clients, local connections, IDs or apps");

    ASSERT_EQ(press("clients-unconfigured-toggle")["ok"], true);
    auto opened = byLastUse;
    // Juliett, last used at 4, comes before Lima, last used at 10: last use does not decide the
    // order below the disclosure row.
    opened.push_back("aaaaaaaa-jjjj");
    opened.push_back("cccccccc-llll");
    snapshot = waitForRows(opened);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(find(*snapshot, "clients-unconfigured-toggle")->value("expanded", false), true);

    // The cases cover a query without the accent, one with other letter case and surrounding
    // spaces, an ID, an app id, a client without a local profile, a profile name and a query that
    // matches nothing.
    const struct {
        const char* query;
        std::vector<std::string> rows;
    } searches[] = {
        {"cafe", {"33333333-cccc"}}, // "Café agent", without its accent
        {"  CAFÉ ", {"33333333-cccc"}},
        {"4444", {"44444444-dddd"}},              // the start of a short ID
        {"com.example.DELTA", {"44444444-dddd"}}, // an app id
        {"lima", {"cccccccc-llll"}},              // no local profile: listed directly, no disclosure row
        {"india", {"99999999-iiii"}},             // a profile name (and the name)
        {"zulu", {}},
    };
    for (const auto& example : searches) {
        SCOPED_TRACE(example.query);
        ASSERT_EQ(search(example.query)["ok"], true);
        EXPECT_TRUE(waitForRows(example.rows));
    }
    // The last query was "zulu", so the list is empty and the placeholder explains why.
    snapshot = ui->snapshot();
    EXPECT_EQ(text(*snapshot, "clients-placeholder"), "No clients match.");
    // A query of spaces counts as no query. The full list returns with the disclosure row still
    // open, so searching has not closed it.
    ASSERT_EQ(search(" ")["ok"], true);
    EXPECT_TRUE(waitForRows(opened));
}

TEST_F(ClientsPaneE2E, ExpandingACardAndAGrantConfirmedByTheRuntime) {
    startWith(dozen());
    const std::string id = "44444444-dddd";
    ASSERT_TRUE(waitForText("clients-badge-" + id, "Restricted: 1 app"));
    auto snapshot = ui->snapshot();
    EXPECT_EQ(text(snapshot, "clients-advanced-panel-" + id), "(hidden)");
    EXPECT_EQ(text(snapshot, "clients-profiles-" + id), "Local connection: delta");
    EXPECT_EQ(text(snapshot, "clients-summary-" + id), "com.example.delta · Browser");

    ASSERT_EQ(press("clients-advanced-toggle-" + id)["ok"], true);
    // A panel without a "hidden" key counts as hidden here, so the wait ends only when the
    // snapshot says outright that the panel is visible.
    auto expanded = waitFor([&](const Json& s) {
        const Json* panel = find(s, "clients-advanced-panel-" + id);
        return panel && !panel->value("hidden", true);
    });
    ASSERT_TRUE(expanded);
    // The short ID is the part before the dash, 44444444 for 44444444-dddd, and the one app is the
    // client's only app id.
    EXPECT_EQ(text(*expanded, "clients-scope-" + id),
              "Desktop apps: 1 app\nBrowser: Allowed\nForeground: —\nShort ID: 44444444\nID: " + id);
    EXPECT_EQ(find(*expanded, "clients-advanced-toggle-" + id)->value("state", ""), "on");

    // "modal" reports that the press has opened an alert. The alert has to be answered before the
    // grant goes on, and button 0 is the one that confirms it.
    EXPECT_EQ(press("clients-grant-" + id)["modal"], true);
    const auto alert = ui->waitForAlert("Allow “Delta” to access all apps?");
    ASSERT_TRUE(alert);
    EXPECT_EQ(ui->respond(0)["ok"], true);
    // This text appears only after the runtime has confirmed the grant, so the badge and the grant
    // button can be read from the same snapshot without another wait.
    const auto granted = waitForText("clients-feedback-" + id,
                                     "All apps and foreground access saved. Existing credentials keep working.");
    ASSERT_TRUE(granted) << ui->snapshot().dump();
    snapshot = *granted;
    EXPECT_EQ(text(snapshot, "clients-badge-" + id), "All apps authorized");
    EXPECT_EQ(text(snapshot, "clients-grant-" + id), "(hidden)");
    // The pane could show success by itself; the log proves that the command reached the runtime
    // and named the right client.
    const auto line = ControlLog(user).waitForCommand("grant_all_apps");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->second["clientId"], id);
}

TEST_F(ClientsPaneE2E, AGrantRefusedByTheRuntime) {
    startWith(Json::array({client("C-1", "Agent", 2, std::vector<std::string>{"p"})}), "disk_full");
    ASSERT_TRUE(waitForText("clients-grant-C-1", "Allow all apps…"));
    EXPECT_EQ(press("clients-grant-C-1")["modal"], true);
    ASSERT_TRUE(ui->waitForAlert("Allow “Agent” to access all apps?"));
    EXPECT_EQ(ui->respond(0)["ok"], true);
    auto snapshot =
        waitForText("clients-feedback-C-1",
                    "Authorization was not saved. Check service status and retry. Existing access stays unchanged.");
    ASSERT_TRUE(snapshot);
    // After a refusal the button works again so that the person can retry, and the badge still
    // shows the old access because nothing was granted.
    EXPECT_EQ(find(*snapshot, "clients-grant-C-1")->value("enabled", false), true);
    EXPECT_EQ(text(*snapshot, "clients-badge-C-1"), "Restricted: 1 app");
}

TEST_F(ClientsPaneE2E, ARevokeWhileAGrantIsPending) {
    using Profiles = std::vector<std::string>;
    // With "silence" the runtime does not answer the grant, which keeps it pending while the
    // revoke is tried. The last uses 2 and 1 fix the order of the two cards.
    startWith(Json::array({client("C-1", "Agent", 2, Profiles{"p"}), client("C-2", "Other", 1, Profiles{"q"})}),
              "silence");
    ASSERT_TRUE(waitForRows({"C-1", "C-2"}));
    EXPECT_EQ(press("clients-grant-C-1")["modal"], true);
    ASSERT_TRUE(ui->waitForAlert("Allow “Agent” to access all apps?"));
    EXPECT_EQ(ui->respond(0)["ok"], true);
    auto snapshot = waitForText("clients-feedback-C-1", "Saving authorization; waiting for the service to confirm…");
    ASSERT_TRUE(snapshot);
    // One grant at a time: every grant button waits.
    EXPECT_EQ(find(*snapshot, "clients-grant-C-1")->value("enabled", true), false);
    EXPECT_EQ(find(*snapshot, "clients-grant-C-2")->value("enabled", true), false);

    // The panel is opened before the first revoke so that its state can be compared after the
    // cancel: it must still be open then.
    ASSERT_EQ(press("clients-advanced-toggle-C-1")["ok"], true);
    EXPECT_EQ(press("clients-revoke-C-1")["modal"], true);
    auto alert = ui->waitForAlert("Revoke “Agent”?");
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["informativeText"],
              "Its credentials stop working immediately. It must pair again to reconnect.");
    // The count is asserted before the buttons are indexed. Return confirms the revoke here,
    // unlike the alert for granting all apps, where Return cancels.
    ASSERT_EQ((*alert)["buttons"].size(), 2u);
    EXPECT_EQ((*alert)["buttons"][0]["title"], "Revoke");
    EXPECT_EQ((*alert)["buttons"][0]["destructive"], true);
    EXPECT_EQ((*alert)["buttons"][0]["keyEquivalent"], "return");
    EXPECT_EQ((*alert)["buttons"][1]["title"], "Cancel");
    // Escape cancels, and nothing changes.
    EXPECT_EQ(ui->request({{"op", "key"}, {"key", "escape"}})["handled"], true);
    ASSERT_TRUE(ui->waitForNoAlert());
    snapshot = ui->snapshot();
    EXPECT_EQ(rows(*snapshot), (std::vector<std::string>{"C-1", "C-2"}));
    EXPECT_EQ(find(*snapshot, "clients-advanced-panel-C-1")->value("hidden", true), false);
    // No "revoke" in the log shows that the cancelled question sent nothing, which the unchanged
    // list alone would not prove.
    EXPECT_EQ(ControlLog(user).count("revoke"), 0u);

    EXPECT_EQ(press("clients-revoke-C-1")["modal"], true);
    ASSERT_TRUE(ui->waitForAlert("Revoke “Agent”?"));
    EXPECT_EQ(ui->respond(0)["ok"], true);
    snapshot = waitForRows({"C-2"});
    ASSERT_TRUE(snapshot);
    // The card of C-1 is gone, and its own feedback line with it, so the message appears in the
    // pane's general feedback element.
    EXPECT_EQ(text(*snapshot, "clients-grant-feedback"), unavailable);
    // Revoking C-1 also ended its pending grant; otherwise the button of C-2 would still be
    // waiting as it was above.
    EXPECT_EQ(find(*snapshot, "clients-grant-C-2")->value("enabled", false), true);
    const auto line = ControlLog(user).waitForCommand("revoke");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->second["clientId"], "C-1");
}

TEST_F(ClientsPaneE2E, AStoppedServiceShowsNoClients) {
    startWith(dozen());
    // Waiting for rows first makes the later empty list meaningful: it was filled and the stop
    // emptied it.
    ASSERT_TRUE(waitFor([](const Json& s) { return !rows(s).empty(); }));
    ASSERT_EQ(ui->chooseMenuItem("Emergency Stop")["ok"], true);
    auto snapshot =
        waitForText("clients-placeholder", "The service is not running, so the client list is unavailable.");
    ASSERT_TRUE(snapshot) << ui->snapshot().dump();
    EXPECT_TRUE(rows(*snapshot).empty());
    // With no list to search, the field has to be disabled as well. The default of true makes a
    // missing key fail.
    EXPECT_EQ(find(*snapshot, "clients-search")->value("enabled", true), false);
}

} // namespace
} // namespace tessary::e2e
