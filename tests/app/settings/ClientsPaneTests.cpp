/*
 * Checks a settings pane that lists clients, driving it through a fake host context instead of a
 * running service. A test edits the context's running flag, client list or grant tracker, calls
 * refresh() on the pane, then reads the pane's rows, labels and buttons by identifier. Clicks come
 * back the other way, as strings in the context's calls, and a revoke first passes through a
 * callback that the fixture answers. The last two tests go further, from a window to its JSON
 * snapshot to drawn pixels. The language and the toolkit application are process-wide, so the
 * fixture sets them up and puts them back around each test.
 */
#include "app/settings/ClientsPane.h"
#include "core/l10n/HostLanguage.h"
#include "tests/app/settings/FakeHostContext.h"
#include "tests/support/TestSupport.h"
#include "tests/toolkit/PictureTestSupport.h"
#include "toolkit/Application.h"
#include "toolkit/Automation.h"
#include "toolkit/Window.h"
#include "toolkit/picture/WindowPicture.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

namespace tessary {
namespace {

using nlohmann::json;
using toolkit::picture::Color;
using toolkit::test::place;
using Strings = std::vector<std::string>;

// Depth-first search that returns the first match in document order, the element itself included,
// or null. The pointer refers into the JSON passed in, so that document must outlive it. The const
// operator[] does not insert a missing key, so each element visited has to carry "children".
const json* findElement(const json& element, const std::string& identifier) {
    if (element.value("identifier", "") == identifier)
        return &element;
    for (const json& child : element["children"])
        if (const json* found = findElement(child, identifier))
            return found;
    return nullptr;
}

// A client with a local profile, which gets a card of its own straight away. The three flags are
// all apps, browser and foreground, in that order, so with all of them false the client is limited
// to the listed apps and can still be offered a grant.
ClientRecord configured(const std::string& id, std::int64_t lastUsedAt, Strings apps = {"com.a", "com.b"}) {
    return ClientRecord(id, "Agent " + id, apps, false, false, false, Strings{"profile-" + id}, lastUsedAt);
}
// The empty profile list is what puts this client behind the disclosure row. It differs from
// leaving the argument out, as the older record in TheCardShowsItsPresentation does: that one is
// listed without opening the row.
ClientRecord unconfiguredClient(const std::string& id) {
    return ClientRecord(id, "Agent " + id, Strings{"com.a"}, false, false, false, Strings{});
}

// Builds the service's reply to a grant request. Both ids are copied from the request, so the
// reply belongs to that request and only the ok flag separates a saved grant from a refused one.
ClientGrantOperation answer(const ClientGrantRequest& request, bool ok) {
    ClientGrantOperation operation;
    operation.command = "grant_all_apps";
    operation.requestId = request.requestID;
    operation.clientId = request.clientID;
    operation.ok = ok;
    return operation;
}

class ClientsPaneTest : public ::testing::Test {
protected:
    // The current language is saved in the initializer list, before the body switches to English;
    // the expected texts below are English. The callback captures the fixture and reads confirm at
    // the time of the question, so a test can change its answer between two clicks.
    ClientsPaneTest() : savedLanguage_(HostLanguage::current()) {
        HostLanguage::setCurrent(HostLanguage::english);
        toolkit::Application::shared().reset();
        pane = std::make_shared<ClientsPane>(context, [this](const ClientRecord& client) {
            asked.push_back(client.id);
            return confirm;
        });
    }
    // Tears down from the outside in: the window that shows the pane, the pane, then the shared
    // application. The language is restored last, so the next test starts from the one found here.
    ~ClientsPaneTest() override {
        window.reset();
        pane.reset();
        toolkit::Application::shared().reset();
        HostLanguage::setCurrent(savedLanguage_);
    }

    // Shows the pane with `clients` of a running service.
    void show(std::vector<ClientRecord> clients) {
        context.isRunning = true;
        context.clientList = std::move(clients);
        // Loads the view first, because a refresh before that does nothing, as the first test
        // shows.
        pane->view();
        pane->refresh();
    }
    // A view that is missing or of another type fails the test with its identifier in the message
    // and yields null. The expectation does not stop the test. The search starts at the pane's
    // root view, so it finds only views of the cards now in place.
    template <typename View> std::shared_ptr<View> find(const std::string& identifier) {
        auto view = std::dynamic_pointer_cast<View>(pane->view()->findView(identifier));
        EXPECT_TRUE(view) << identifier;
        return view;
    }
    std::shared_ptr<toolkit::Label> label(const std::string& identifier) { return find<toolkit::Label>(identifier); }
    std::shared_ptr<toolkit::Button> button(const std::string& identifier) { return find<toolkit::Button>(identifier); }
    // False both for a view that does not exist and for one that is hidden itself or through an
    // ancestor, so EXPECT_FALSE on it does not tell these cases apart.
    bool shown(const std::string& identifier) {
        auto view = pane->view()->findView(identifier);
        return view && !view->isHiddenOrHasHiddenAncestor();
    }
    // The pane refreshed in a window of its own, as the automation snapshot reports that window.
    json windowSnapshot() {
        pane->refresh();
        // The window is made once and reused by later calls in the same test; only its size is
        // fitted again, since an outcome that appears on a card can change the height the pane
        // needs.
        if (!window) {
            window = toolkit::Window::make(pane->view()->fittingSize());
            window->title = "Clients";
            window->setContentViewController(pane);
            window->makeKeyAndOrderFront();
        }
        window->setContentSize(pane->view()->fittingSize());
        window->layoutIfNeeded();
        const json snapshot = json::parse(toolkit::Automation::snapshot());
        const json* front = toolkit::picture::frontWindow(snapshot, "Clients");
        // Returned by value because the pointer refers into the local snapshot. Without a window
        // titled "Clients" the result is a null JSON value, which callers can detect with
        // is_object().
        return front ? *front : json();
    }

    test::TempDir root;
    test::FakeHostContext context{root.path()};
    std::shared_ptr<ClientsPane> pane;
    std::vector<std::string> asked;
    bool confirm = true;
    std::shared_ptr<toolkit::Window> window;

private:
    HostLanguage savedLanguage_;
};

TEST_F(ClientsPaneTest, NothingHappensBeforeTheViewIsLoaded) {
    context.isRunning = true;
    context.clientList = {configured("a", 1)};
    pane->refresh();
    EXPECT_FALSE(pane->isViewLoaded());
    EXPECT_TRUE(pane->rows().empty());
}

TEST_F(ClientsPaneTest, AStoppedServiceShowsNoClientsAndNoSearch) {
    show({configured("a", 1)});
    // The context's list still holds the client here, so the empty display comes from the stopped
    // service and not from an empty list.
    context.isRunning = false;
    pane->refresh();
    EXPECT_TRUE(pane->displayedClientIDs().empty());
    EXPECT_EQ(pane->placeholder->text, "The service is not running, so the client list is unavailable.");
    EXPECT_FALSE(pane->placeholder->hidden);
    EXPECT_TRUE(pane->scroll->hidden);
    EXPECT_FALSE(pane->searchField->enabled);
    EXPECT_EQ(pane->table->numberOfRows(), 0);
}

TEST_F(ClientsPaneTest, PlaceholderForNoClientsAndForNoMatches) {
    show({});
    EXPECT_EQ(pane->placeholder->text, "No clients are paired yet. Open Connect to connect your agent.");
    EXPECT_FALSE(pane->searchField->enabled);
    context.clientList = {configured("a", 1)};
    pane->refresh();
    EXPECT_TRUE(pane->placeholder->hidden);
    EXPECT_FALSE(pane->scroll->hidden);
    EXPECT_TRUE(pane->searchField->enabled);
    // Typing updates the pane by itself, with no refresh() from the test. The client is called
    // "Agent a", so "nobody" leaves no row, and the placeholder takes the place of the list.
    pane->searchField->typeText("nobody");
    EXPECT_EQ(pane->placeholder->text, "No clients match.");
    EXPECT_TRUE(pane->scroll->hidden);
    EXPECT_EQ(pane->hint->text, "Your agent reuses its connection. The app asks you when a task needs more desktop "
                                "access. Open Advanced to review or revoke access.");
}

TEST_F(ClientsPaneTest, ListsByLastUseWithTheDisclosureRowLast) {
    // Last use sorts in descending order: b with 9 comes before a with 5, although a is given
    // first. The two clients without a profile collapse into a single row, which makes three rows
    // in all.
    show({unconfiguredClient("u1"), configured("a", 5), configured("b", 9), unconfiguredClient("u2")});
    EXPECT_EQ(pane->displayedClientIDs(), (Strings{"b", "a"}));
    ASSERT_EQ(pane->table->numberOfRows(), 3);
    EXPECT_EQ(pane->table->viewAtRow(0), pane->view()->findView("clients-card-b"));
    EXPECT_EQ(pane->table->viewAtRow(2), pane->unconfiguredButton);
    EXPECT_EQ(pane->unconfiguredButton->title, "Clients without a local profile (2)");
    EXPECT_EQ(pane->unconfiguredButton->accessibilityExpanded, false);
    EXPECT_EQ(pane->unconfiguredButton->image->name, "chevron.right");
    EXPECT_EQ(pane->table->heightOfRow(2), 28.0);

    EXPECT_TRUE(pane->unconfiguredButton->performClick());
    EXPECT_TRUE(pane->showsUnconfigured());
    // Opening the disclosure row appends the clients without a profile after the others; their
    // order does not mix with that of the configured ones.
    EXPECT_EQ(pane->displayedClientIDs(), (Strings{"b", "a", "u1", "u2"}));
    EXPECT_EQ(pane->unconfiguredButton->accessibilityExpanded, true);
    EXPECT_EQ(pane->unconfiguredButton->image->name, "chevron.down");

    // A search lists a matching client without a profile directly.
    pane->searchField->typeText("  agent U2 ");
    EXPECT_EQ(pane->displayedClientIDs(), (Strings{"u2"}));
    EXPECT_EQ(pane->table->numberOfRows(), 1);
    // typeText replaces the field's text instead of adding to it. A query of spaces alone counts
    // as no query, and the disclosure is still open from before: four cards and the disclosure row
    // make five.
    pane->searchField->typeText(" ");
    EXPECT_EQ(pane->table->numberOfRows(), 5);
}

TEST_F(ClientsPaneTest, CardsAreRebuiltOnlyWhenTheRowsIdentitiesChange) {
    show({configured("a", 5), configured("b", 1)});
    // Taken after show(), whose own loading of the rows must not count. The numbers below are
    // relative to this one.
    const int reloads = pane->table->reloadCount();
    const auto card = pane->view()->findView("clients-card-a");

    // A new name and last use that keeps the order: the same cards, updated in place.
    context.clientList[0].name = "Renamed";
    context.clientList[0].lastUsedAt = 6;
    pane->refresh();
    EXPECT_EQ(pane->table->reloadCount(), reloads);
    EXPECT_EQ(pane->view()->findView("clients-card-a"), card);
    EXPECT_EQ(card->accessibilityLabel, "Renamed a");
    pane->refresh();
    EXPECT_EQ(pane->table->reloadCount(), reloads);

    // A new order is a new set of rows; the card of a client still shown is kept.
    context.clientList[1].lastUsedAt = 10;
    pane->refresh();
    EXPECT_EQ(pane->table->reloadCount(), reloads + 1);
    EXPECT_EQ(pane->displayedClientIDs(), (Strings{"b", "a"}));
    EXPECT_EQ(pane->view()->findView("clients-card-a"), card);
    EXPECT_EQ(pane->table->viewAtRow(1), card);

    // The context's list is not sorted by the pane, so its first element is still a, even though a
    // is displayed second.
    context.clientList.erase(context.clientList.begin());
    pane->refresh();
    EXPECT_EQ(pane->table->reloadCount(), reloads + 2);
    EXPECT_EQ(pane->view()->findView("clients-card-a"), nullptr);
}

TEST_F(ClientsPaneTest, TheCardShowsItsPresentation) {
    Strings apps;
    for (int index = 1; index <= 12; ++index)
        apps.push_back("com.app" + std::to_string(index));
    // Three kinds of access: a restricted client with 12 apps and browser use, an older record
    // with no app list but all apps and foreground, and a browser-only client with an empty app
    // list.
    show({ClientRecord("6f1b3c2a-9d4e", "Café", apps, false, true, false, Strings{"work", "home"}, 1),
          ClientRecord("old", "Older", std::nullopt, true, false, true),
          ClientRecord("web", "Browser", Strings{}, false, true, false, Strings{"p"})});
    const std::string x = "6f1b3c2a-9d4e";
    EXPECT_EQ(pane->view()->findView("clients-card-" + x)->accessibilityLabel, "Café 6f1b3c2a");
    EXPECT_EQ(label("clients-profiles-" + x)->text, "Local connection: work, home");
    EXPECT_EQ(label("clients-profiles-" + x)->toolTip, "Local connection: work, home");
    EXPECT_EQ(label("clients-badge-" + x)->text, "Restricted: 12 apps");
    // The summary names the first 8 of the 12 apps and ends in an ellipsis; the full list is in
    // the scope label's tooltip.
    EXPECT_EQ(label("clients-summary-" + x)->text,
              "com.app1, com.app2, com.app3, com.app4, com.app5, com.app6, com.app7, com.app8… · Browser");
    EXPECT_EQ(label("clients-scope-" + x)->toolTip, "com.app1, com.app2, com.app3, com.app4, com.app5, com.app6, "
                                                    "com.app7, com.app8, com.app9, com.app10, com.app11, com.app12");
    // Compares the first 21 characters, exactly the length of "Desktop apps: 12 apps", and leaves
    // the rest of the label open.
    EXPECT_EQ(label("clients-scope-" + x)->text.substr(0, 21), "Desktop apps: 12 apps");
    auto grant = button("clients-grant-" + x);
    EXPECT_TRUE(shown("clients-grant-" + x));
    EXPECT_EQ(grant->title, "Allow all apps…");
    EXPECT_TRUE(grant->enabled);
    EXPECT_EQ(grant->accessibilityLabel, "Allow all apps… Café 6f1b3c2a");
    EXPECT_FALSE(shown("clients-status-" + x));
    EXPECT_FALSE(shown("clients-feedback-" + x));
    EXPECT_FALSE(shown("clients-advanced-panel-" + x));
    EXPECT_EQ(button("clients-advanced-toggle-" + x)->accessibilityLabel, "Advanced Café 6f1b3c2a");
    EXPECT_EQ(button("clients-revoke-" + x)->toolTip, "Revoke…");

    // The older record: all apps with foreground, its status in place of the button, the three-part summary.
    EXPECT_EQ(label("clients-badge-old")->text, "All apps");
    EXPECT_EQ(label("clients-summary-old")->text, "Desktop: All apps · Browser: — · Foreground: Allowed");
    EXPECT_FALSE(shown("clients-grant-old"));
    EXPECT_TRUE(shown("clients-status-old"));
    EXPECT_EQ(label("clients-status-old")->text, "All apps authorized");
    EXPECT_FALSE(shown("clients-profiles-old"));
    // Only the first client has a last use, so it leads. The other two have none, and they do not
    // keep the order they were given in: "Browser" comes before "Older" although it was passed
    // after it.
    EXPECT_EQ(pane->displayedClientIDs(), (Strings{x, "web", "old"}));
    EXPECT_EQ(pane->rowHeights().at(2), 124.0);

    // Browser only: no grant, the explanation instead.
    EXPECT_EQ(label("clients-badge-web")->text, "Controlled browser only");
    EXPECT_FALSE(shown("clients-grant-web"));
    EXPECT_EQ(label("clients-status-web")->text,
              "Browser-only clients cannot gain desktop access here. Start a new pairing for desktop access.");
    EXPECT_FALSE(shown("clients-summary-web"));
}

TEST_F(ClientsPaneTest, AdvancedPanelOpensClosesAndSurvivesASearchButNotTheClientsDeparture) {
    show({configured("a", 2), configured("b", 1)});
    // Kept to check that closing the panel brings back exactly this height, not merely a smaller
    // one.
    const double collapsed = pane->table->heightOfRow(0);
    EXPECT_GE(collapsed, 80.0);
    auto toggle = button("clients-advanced-toggle-a");
    EXPECT_TRUE(toggle->performClick());
    EXPECT_EQ(pane->expanded(), std::set<std::string>{"a"});
    EXPECT_TRUE(shown("clients-advanced-panel-a"));
    EXPECT_EQ(toggle->state, toolkit::ControlState::on);
    EXPECT_EQ(toggle->image->name, "chevron.down");
    EXPECT_GE(pane->table->heightOfRow(0), 300.0);
    EXPECT_EQ(pane->table->heightOfRow(0), pane->rowHeights().at(0));

    pane->searchField->typeText("agent b");
    EXPECT_EQ(pane->expanded(), std::set<std::string>{"a"});
    // The card of a client hidden by the search is gone; a button kept from it does nothing.
    EXPECT_TRUE(toggle->performClick());
    EXPECT_EQ(pane->expanded(), std::set<std::string>{"a"});
    pane->searchField->typeText("");
    EXPECT_TRUE(shown("clients-advanced-panel-a"));
    // Fetched again because clearing the search made a new card; the earlier button belongs to the
    // one that is gone.
    toggle = button("clients-advanced-toggle-a");
    EXPECT_EQ(toggle->state, toolkit::ControlState::on);

    EXPECT_TRUE(toggle->performClick());
    EXPECT_TRUE(pane->expanded().empty());
    EXPECT_EQ(toggle->state, toolkit::ControlState::off);
    EXPECT_EQ(pane->table->heightOfRow(0), collapsed);

    // Opened once more so that there is something to forget. A search merely hides a client and
    // keeps its id in the expanded set, while a client that leaves the list loses its id at the
    // next refresh.
    EXPECT_TRUE(toggle->performClick());
    context.clientList.erase(context.clientList.begin());
    pane->refresh();
    EXPECT_TRUE(pane->expanded().empty());
}

TEST_F(ClientsPaneTest, RowsAreAsTallAsTheirCardsAtTheColumnsWidth) {
    ClientRecord wordy = configured("a", 1);
    wordy.name = "A";
    show({wordy});
    EXPECT_TRUE(button("clients-advanced-toggle-a")->performClick());
    // The feedback wraps at the card's width: a long outcome makes the row taller than its base.
    ClientGrantTracker& grants = context.grants;
    // Begins a grant straight on the tracker and lets it time out, which gives the card a feedback
    // text without any reply from a service.
    const auto request = grants.begin(wordy, platform::UUID());
    ASSERT_TRUE(request);
    grants.timeout(*request);
    pane->refresh();
    const auto card = std::dynamic_pointer_cast<ClientCardView>(pane->view()->findView("clients-card-a"));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->contentWidth(), 500.0);
    // An open row is at least 300 high, and otherwise the content's height rounded up plus 20.
    // Content of 250 gives 270 and so stays at 300; content of 290.4 gives 291 + 20 = 311.
    EXPECT_EQ(pane->rowHeights().at(0), std::max(300.0, std::ceil(card->content()->fittingSize().height) + 20));
}

TEST_F(ClientsPaneTest, GrantGoesToTheSupervisorAndAPendingGrantDisablesEveryButton) {
    show({configured("a", 2), configured("b", 1)});
    EXPECT_TRUE(button("clients-grant-a")->performClick());
    // The click only leaves a record in the fake's calls. The pending state is therefore started
    // by hand on the tracker below.
    EXPECT_EQ(context.calls, Strings{"grantAllApps a"});

    const auto request = context.grants.begin(context.clientList[0], platform::UUID());
    ASSERT_TRUE(request);
    pane->refresh();
    EXPECT_FALSE(button("clients-grant-a")->enabled);
    // One pending grant blocks the button of b too, though only a shows the waiting text.
    EXPECT_FALSE(button("clients-grant-b")->enabled);
    EXPECT_EQ(label("clients-feedback-a")->text, "Saving authorization; waiting for the service to confirm…");
    EXPECT_EQ(label("clients-feedback-a")->textColor, toolkit::NamedColor::secondaryLabel);
    EXPECT_FALSE(shown("clients-feedback-b"));

    // Confirmed: the list shows all apps, the card says so in green and offers nothing more.
    context.clientList[0].allApps = true;
    context.clientList[0].foreground = true;
    // The list is changed before the reply is received, because the tracker is handed that list
    // along with the reply. The generation comes from the request, so the reply counts as
    // belonging to the same run of the service.
    ASSERT_TRUE(context.grants.receive(answer(*request, true), context.clientList, request->generation));
    pane->refresh();
    EXPECT_EQ(label("clients-feedback-a")->text,
              "All apps and foreground access saved. Existing credentials keep working.");
    EXPECT_EQ(label("clients-feedback-a")->textColor, toolkit::NamedColor::systemGreen);
    // A grant confirmed in this session reads "All apps authorized" on the badge, whereas the
    // older record with the same access, in TheCardShowsItsPresentation, reads just "All apps".
    EXPECT_EQ(label("clients-badge-a")->text, "All apps authorized");
    EXPECT_FALSE(shown("clients-grant-a"));
    EXPECT_TRUE(button("clients-grant-b")->enabled);

    // Not running: nothing can be granted or revoked.
    context.isRunning = false;
    context.calls.clear();
    pane->refresh();
    EXPECT_TRUE(pane->displayedClientIDs().empty());
}

TEST_F(ClientsPaneTest, RefusalsAreShownInTheirColours) {
    show({configured("a", 1)});
    auto request = context.grants.begin(context.clientList[0], platform::UUID());
    ASSERT_TRUE(context.grants.receive(answer(*request, false), context.clientList, request->generation));
    pane->refresh();
    EXPECT_EQ(label("clients-feedback-a")->text,
              "Authorization was not saved. Check service status and retry. Existing access stays unchanged.");
    EXPECT_EQ(label("clients-feedback-a")->textColor, toolkit::NamedColor::systemRed);
    // A refusal ends the request, so a second grant for the same client can begin at once. This
    // one times out instead, and its orange outcome replaces the red one.
    request = context.grants.begin(context.clientList[0], platform::UUID());
    context.grants.timeout(*request);
    pane->refresh();
    EXPECT_EQ(label("clients-feedback-a")->textColor, toolkit::NamedColor::systemOrange);
    // The client is still listed, so its card carries the outcome and the label below the list
    // stays hidden.
    EXPECT_TRUE(pane->fallbackFeedback->hidden);
}

TEST_F(ClientsPaneTest, RevokeAsksFirstAndForgetsTheOpenPanel) {
    show({configured("a", 2), configured("b", 1)});
    EXPECT_TRUE(button("clients-advanced-toggle-a")->performClick());
    auto revoke = button("clients-revoke-a");
    EXPECT_TRUE(revoke->enabled);

    // A declined question must leave everything as it was: the client was asked about, but nothing
    // reached the context and the panel is still open.
    confirm = false;
    EXPECT_TRUE(revoke->performClick());
    EXPECT_EQ(asked, Strings{"a"});
    EXPECT_TRUE(context.calls.empty());
    EXPECT_EQ(pane->expanded(), std::set<std::string>{"a"});

    confirm = true;
    EXPECT_TRUE(revoke->performClick());
    EXPECT_EQ(context.calls, Strings{"revokeClient a"});
    // The panel is forgotten on the confirmed click itself, without a refresh() from the test.
    EXPECT_TRUE(pane->expanded().empty());
}

TEST_F(ClientsPaneTest, AClientRevokedWhileItsGrantWasPendingLeavesItsOutcomeBelowTheList) {
    show({configured("a", 2), configured("b", 1)});
    ASSERT_TRUE(context.grants.begin(context.clientList[0], platform::UUID()));
    // What the supervisor does on a revoke.
    context.grants.revoke("a");
    // Has to follow the revoke, since the tracker then filters out the client it was told about.
    // With its card gone, the outcome can only appear in the label below the list.
    context.clientList = context.grants.visibleClients(context.clientList);
    pane->refresh();
    EXPECT_EQ(pane->displayedClientIDs(), Strings{"b"});
    EXPECT_FALSE(pane->fallbackFeedback->hidden);
    EXPECT_EQ(pane->fallbackFeedback->text, "This client is no longer available. Check the client list.");
}

TEST_F(ClientsPaneTest, ANewQueryScrollsToTheTop) {
    std::vector<ClientRecord> many;
    // Last use falls from 100 to 89, so c0 is at the top and the displayed order matches the order
    // of creation.
    for (int index = 0; index < 12; ++index)
        many.push_back(configured("c" + std::to_string(index), 100 - index));
    show(many);
    // No window sizes the pane here, so the test gives it a frame and lays it out before it
    // scrolls.
    pane->view()->frame.size = pane->view()->fittingSize();
    pane->view()->layout();
    pane->scroll->scrollTo(400);
    // Stops the test if the list was too short to reach 400, as the checks after it would then
    // mean little.
    ASSERT_EQ(pane->scroll->scrollOffset(), 400);
    // Rows that change in place keep the position.
    context.clientList[0].name = "First";
    pane->refresh();
    EXPECT_EQ(pane->scroll->scrollOffset(), 400);
    // The clients c1 to c11 still match by name, so the return to the top comes from the new query
    // and not from an empty list.
    pane->searchField->typeText("agent");
    EXPECT_EQ(pane->scroll->scrollOffset(), 0);
}

// A card is one element for assistive technology, on a rounded panel of its own, in the snapshot and the picture.
TEST_F(ClientsPaneTest, ACardIsOneGroupOnARoundedPanelWithAnEdge) {
    show({configured("a", 1)});
    const json drawn = windowSnapshot();
    ASSERT_TRUE(drawn.is_object());
    const json* card = findElement(drawn["content"], "clients-card-a");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ((*card)["role"], "group");
    EXPECT_EQ((*card)["accessibilityLabel"], "Agent a " + context.clientList[0].shortID());
    EXPECT_EQ((*card)["background"], (json{{"color", "controlBackgroundColor"},
                                           {"cornerRadius", 8},
                                           {"borderColor", "separatorColor"},
                                           {"borderWidth", 1}}));

    // In the picture: the panel is white inside with a darker edge, and around it is the window's grey, not a
    // list's white.
    const auto canvas = toolkit::picture::drawWindow(drawn, 2);
    const auto placed = place(drawn, "clients-card-a");
    ASSERT_TRUE(placed);
    // Positions are in points and the picture has two pixels to a point, hence the factor 2.
    // Halfway down, the left edge is straight, away from the rounded corners. For a card at x = 20
    // the samples are pixel 48 inside, 40 on the edge and 36 outside.
    const int middle = int((placed->y + placed->height / 2) * 2);
    const Color inside = canvas->pixel(int((placed->x + 4) * 2), middle);
    const Color edge = canvas->pixel(int(placed->x * 2), middle);
    const Color outside = canvas->pixel(int((placed->x - 2) * 2), middle);
    EXPECT_EQ(inside, (Color{255, 255, 255}));
    EXPECT_LT(int(edge.red), 240);
    EXPECT_NE(edge, outside);
    EXPECT_NE(outside, inside);
}

// The outcome of a grant is drawn in the colour of its tone: the names the card sets are names the picture knows.
TEST_F(ClientsPaneTest, AGrantsOutcomeReachesThePictureInTheColourOfItsTone) {
    // One window and one client go through three outcomes in turn. Each case begins a new grant,
    // which works because the one before it has ended.
    show({configured("a", 1)});
    struct Case {
        const char* tone;
        // Drives the tracker to the outcome; the pane shows it only once windowSnapshot()
        // refreshes. An ASSERT inside leaves just this function, not the test.
        std::function<void()> outcome;
        // Whether a pixel is of the tone's hue: grey text, antialiased or not, never is.
        std::function<bool(const Color&)> inTone;
    };
    // Each test compares channel differences. Grey has equal channels and gives 0, while blending
    // with white shrinks the differences of a coloured pixel but keeps their sign. The success
    // case comes last, as it leaves the client with all apps.
    const Case cases[] = {
        {"error (a refusal)",
         [&] {
             const auto request = context.grants.begin(context.clientList[0], platform::UUID());
             ASSERT_TRUE(context.grants.receive(answer(*request, false), context.clientList, request->generation));
         },
         [](const Color& pixel) { return pixel.red - std::max(pixel.green, pixel.blue) > 60; }},
        {"warning (no confirmation)",
         [&] { context.grants.timeout(*context.grants.begin(context.clientList[0], platform::UUID())); },
         [](const Color& pixel) {
             // A pixel of 255, 149, 0 gives 255, 149 and 106 and passes all three limits. The
             // middle one rules out a pure red, whose green is no higher than its blue.
             return pixel.red - pixel.blue > 100 && pixel.green - pixel.blue > 20 && pixel.red - pixel.green > 40;
         }},
        {"success (saved, and the list shows it)",
         [&] {
             const auto request = context.grants.begin(context.clientList[0], platform::UUID());
             context.clientList[0].allApps = true;
             context.clientList[0].foreground = true;
             ASSERT_TRUE(context.grants.receive(answer(*request, true), context.clientList, request->generation));
         },
         [](const Color& pixel) { return pixel.green - std::max(pixel.red, pixel.blue) > 30; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tone);
        c.outcome();
        const json drawn = windowSnapshot();
        // Points into drawn, which therefore has to stay alive through the rest of the loop body.
        // The name hides the fixture's label() here.
        const json* label = findElement(drawn["content"], "clients-feedback-a");
        const auto feedback = place(drawn, "clients-feedback-a");
        ASSERT_TRUE(label && feedback);
        ASSERT_FALSE((*label)["hidden"].get<bool>());
        const auto canvas = toolkit::picture::drawWindow(drawn, 2);
        int coloured = 0;
        // Walks the label's box in pixels, two to a point, with the right and bottom ends
        // excluded.
        for (int y = int(feedback->y * 2); y < int((feedback->y + feedback->height) * 2); ++y)
            for (int x = int(feedback->x * 2); x < int((feedback->x + feedback->width) * 2); ++x)
                coloured += c.inTone(canvas->pixel(x, y)) ? 1 : 0;
        // Asks for more than 20 pixels, so a few stray ones do not pass for coloured text. On
        // failure it prints the label's text and the colour name from the snapshot.
        EXPECT_GT(coloured, 20) << (*label)["text"] << " in " << label->value("textColor", "");
    }
}

} // namespace
} // namespace tessary
