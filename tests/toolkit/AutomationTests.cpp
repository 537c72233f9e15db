/*
 * Drives an AutomationServer over its Unix socket with newline-terminated JSON requests and checks
 * the replies against what happens to a small live interface. The fixture builds that interface
 * and the server on the test's thread; a test then hands its client code to whileServing, which
 * runs it on a second thread while the main loop carries out the requests on the first. Callbacks
 * of the controls append to one shared event list, which is compared after whileServing has
 * returned and the client thread has been joined. Some later tests swap in a server with tighter
 * limits, or fork a child under another user id, to reach the refusals.
 */
#include "platform/Clock.h"
#include "platform/UnixSocket.h"
#include "tests/toolkit/ToolkitTestSupport.h"
#include "toolkit/Alert.h"
#include "toolkit/AutomationServer.h"
#include "toolkit/GridView.h"
#include "toolkit/StackView.h"
#include "toolkit/TabViewController.h"
#include "toolkit/Window.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessary::toolkit::test {
namespace {

using nlohmann::json;
using platform::RunLoop;

// Runs the main loop on this (the test's) thread while `body` talks to the socket from another one.
void whileServing(const std::function<void()>& body) {
    // A fatal assertion inside `body` returns from that lambda alone, so the stop below is still
    // posted and a failed check does not leave the loop running to its deadline.
    std::thread client([&] {
        body();
        // Posted to the main loop instead of called from here, so that the loop is stopped on its
        // own thread.
        RunLoop::main().dispatch([] { RunLoop::main().stop(); });
    });
    // The deadline is a point in uptime, 120 seconds from now. It bounds the loop only: the join
    // after it still waits for `body` to return, and makes what `body` wrote visible to the
    // caller.
    RunLoop::main().runUntil(platform::uptime() + 120);
    client.join();
}

// Serves the fixture's menu both as its delegate and as the target of its actions. The fields are
// plain, not atomic: callbacks write them on the main loop, and the client thread looks at
// `menuUpdates` only once a reply has come back.
class Recorder : public MenuDelegate, public Responder {
public:
    // Tells a snapshot, which must leave this at 0, from openMenu, which raises it to 1.
    int menuUpdates = 0;
    // One list for all controls, so that a test can check the order of callbacks across them and
    // see that a refused request added nothing.
    std::vector<std::string> events;
    void menuNeedsUpdate(Menu& menu) override {
        ++menuUpdates;
        // Needs a menu with at least one item; SetUp adds the status line first. The new title
        // lets a client see that the update ran.
        menu.items().front()->title = "Ready · Background mode";
    }
};

// A small interface: a status item with a menu, and a window with tabs, a form and an alert behind a button.
class AutomationSocket : public ToolkitTest {
protected:
    // Builds the interface first and the server last, so that the tree is complete when the socket
    // appears. Tests address things by position, so the order of the items, rows and tabs added
    // here matters: the menu is 0 status, 1 separator, 2 pause, 3 hidden.
    void SetUp() override {
        ToolkitTest::SetUp();
        recorder = std::make_shared<Recorder>();
        item = StatusBar::system().statusItem();
        item->button()->image = Image::systemSymbol("cursorarrow.rays", "Tessary: Ready");
        item->button()->image->isTemplate = true;
        item->button()->toolTip = "Tessary: Ready";
        item->button()->accessibilityLabel = "Tessary: Ready";
        item->menu = Menu::make();
        item->menu->delegate = recorder;
        // The enabled flags set by hand are meant to stand: the tests expect the first item to be
        // disabled even after the delegate has retitled it.
        item->menu->autoenablesItems = false;
        auto status = MenuItem::make("Not started");
        status->enabled = false;
        item->menu->addItem(status);
        item->menu->addItem(MenuItem::separator());
        auto pause = MenuItem::make("Pause New Actions", "togglePause");
        pause->target = recorder;
        item->menu->addItem(pause);
        // Shares its action with the pause item, so choosing it by mistake would show up as a
        // second "pause" event.
        auto hidden = MenuItem::make("Version 2.0 Available…", "togglePause");
        hidden->hidden = true;
        item->menu->addItem(hidden);
        // Registered under the action's name, which is how items that have the recorder as their
        // target reach it.
        recorder->setActionHandler("togglePause", [this](MenuItem&) { recorder->events.push_back("pause"); });

        name = Label::field();
        name->identifier = "demo-name";
        name->onTextChange = [this](Label& field) { recorder->events.push_back("typed " + field.text); };
        name->onEndEditing = [this](Label& field) { recorder->events.push_back("committed " + field.text); };
        profile = ComboBox::make();
        profile->identifier = "connect-profile";
        profile->items = {"a", "b"};
        profile->onSelectionChange = [this](ComboBox& box) { recorder->events.push_back("chose " + box.text); };
        // A snapshot lists the cells row by row in one flat list: 0 "Name:", 1 the name field, 2
        // "Profile:", 3 the combo box, 4 the hidden button.
        auto grid = GridView::make(2);
        grid->addRow({Label::make("Name:"), name});
        grid->addRow({Label::make("Profile:"), profile});
        auto secret = Button::make("Hidden");
        secret->identifier = "demo-hidden";
        // The null cell takes no place among the grid's children, which makes the button number 4
        // and not 5. The row is hidden, not the button itself, so the tests also cover hiding that
        // comes from a container.
        grid->addRow({nullptr, secret})->hidden = true;
        auto disabled = Button::make("Disabled");
        disabled->identifier = "demo-disabled";
        disabled->enabled = false;
        auto remove = Button::make("Delete…", [this](Button&) {
            auto alert = Alert::make();
            alert->messageText = "Delete it?";
            alert->informativeText = "This cannot be undone.";
            alert->addButton("Delete")->hasDestructiveAction = true;
            alert->addButton("Cancel", Alert::ButtonRole::cancel);
            // Blocks this handler until the alert is answered, while requests are still served.
            // The event is therefore recorded after the answer; the second button gives 1001.
            const ModalResponse response = alert->runModal();
            recorder->events.push_back("alert " + std::to_string(response));
        });
        remove->identifier = "demo-delete";
        auto page = StackView::make(UserInterfaceLayoutOrientation::vertical, {grid, disabled, remove});
        page->identifier = "demo-page";
        auto first = std::make_shared<ViewController>();
        first->setView(page);
        auto second = std::make_shared<ViewController>();
        second->title = "Second";
        tabs = std::make_shared<TabViewController>();
        tabs->addTabViewItem({"First", Image::systemSymbol("gearshape"), "", "", first});
        tabs->addTabViewItem({"Second", std::nullopt, "", "", second});
        // Attached after both items are in, so that nothing that happens while they are added can
        // reach the event list.
        tabs->onSelection = [this](TabViewController&, int index) {
            recorder->events.push_back("tab " + std::to_string(index));
        };
        // This is the size of the content; the snapshot reports the window's frame as 400 by 228,
        // 28 higher.
        window = Window::make({400, 200});
        window->title = "Demo";
        window->setContentViewController(tabs);
        window->makeKeyAndOrderFront();
        server = std::make_unique<AutomationServer>((dir / "ui.sock").string());
    }
    // The server goes before the base class tears the toolkit down, since its requests reach into
    // the interface. A test that has already reset it leaves a null pointer, for which this does
    // nothing.
    void TearDown() override {
        server.reset();
        ToolkitTest::TearDown();
    }

    // Declared first and so destroyed last: the server keeps its socket file in this directory.
    tessary::test::TempDir dir;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<StatusItem> item;
    std::shared_ptr<Label> name;
    std::shared_ptr<ComboBox> profile;
    std::shared_ptr<TabViewController> tabs;
    std::shared_ptr<Window> window;
    std::unique_ptr<AutomationServer> server;
};

// Compares one snapshot with what SetUp built. The status item, the first menu item and the first
// tab are compared as whole objects, so an extra or missing key fails too; the rest is checked
// field by field.
TEST_F(AutomationSocket, SnapshotDescribesStatusItemMenuWindowsAndAlert) {
    whileServing([&] {
        Client client(server->path());
        ASSERT_TRUE(client.connected());
        const json reply = client.request({{"op", "snapshot"}});
        // On an object without the key, value() gives the fallback, whereas [] on a const json
        // requires the key to exist.
        ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
        EXPECT_EQ(reply["statusItem"], (json{{"title", ""},
                                             {"image", "cursorarrow.rays"},
                                             {"template", true},
                                             {"toolTip", "Tessary: Ready"},
                                             {"accessibilityLabel", "Tessary: Ready"}}));
        // Separators and hidden items are listed as well, so a position in this list is the same
        // index that chooseMenuItem takes.
        ASSERT_EQ(reply["menu"].size(), 4u);
        EXPECT_EQ(reply["menu"][0], (json{{"title", "Not started"},
                                          {"enabled", false},
                                          {"hidden", false},
                                          {"separator", false},
                                          {"keyEquivalent", ""}}));
        EXPECT_TRUE(reply["menu"][1]["separator"]);
        EXPECT_TRUE(reply["menu"][3]["hidden"]);
        EXPECT_EQ(recorder->menuUpdates, 0) << "a snapshot does not open the menu";
        ASSERT_EQ(reply["windows"].size(), 1u);
        const json& demo = reply["windows"][0];
        EXPECT_EQ(demo["title"], "Demo");
        EXPECT_EQ(demo["key"], true);
        EXPECT_EQ(demo["frame"], (json{0, 0, 400, 228}));
        EXPECT_EQ(demo["content"]["role"], "tabView");
        EXPECT_EQ(demo["content"]["tabs"][0], (json{{"label", "First"}, {"image", "gearshape"}}));
        const json& page = demo["content"]["children"][0];
        EXPECT_EQ(page["identifier"], "demo-page");
        const json& grid = page["children"][0];
        EXPECT_EQ(grid["children"][1]["identifier"], "demo-name");
        EXPECT_EQ(grid["children"][1]["role"], "textField");
        EXPECT_EQ(grid["children"][3]["items"], (json{"a", "b"}));
        EXPECT_EQ(grid["children"][4]["hidden"], true) << "its grid row is hidden";
        // The key has to be present with a null value when no alert is open; clients can read it
        // without testing for it first.
        EXPECT_EQ(reply["alert"], nullptr);
    });
}

// The requests form one script: later steps rely on the state that earlier ones left, such as the
// field that was edited last, so they cannot be reordered freely.
TEST_F(AutomationSocket, ActionsRunOnTheMainLoopAndAnAlertIsAnsweredThroughTheSocket) {
    whileServing([&] {
        Client client(server->path());
        // The delegate runs before the menu is described, so the new title is already in this same
        // reply.
        const json menu = client.request({{"op", "openMenu"}});
        EXPECT_EQ(menu["menu"][0]["title"], "Ready · Background mode");
        EXPECT_EQ(recorder->menuUpdates, 1);
        EXPECT_EQ(client.request({{"op", "chooseMenuItem"}, {"title", "Pause New Actions"}})["ok"], true);
        EXPECT_EQ(client.request({{"op", "chooseMenuItem"}, {"title", "Version 2.0 Available…"}})["ok"], false)
            << "hidden items cannot be chosen";
        // Sent without "commit", this records "typed Ada" and leaves the edit open.
        EXPECT_EQ(client.request({{"op", "setText"}, {"identifier", "demo-name"}, {"text", "Ada"}})["ok"], true);
        // The path starts at the content of window 0, the tab view, and goes down by child index:
        // 0 the page, 0 the grid, 1 the name field. With "commit" the request records both "typed
        // Ada L" and "committed Ada L".
        EXPECT_EQ(client.request({{"op", "setText"}, {"path", "w0/0/0/1"}, {"text", "Ada L"}, {"commit", true}})["ok"],
                  true);
        EXPECT_EQ(client.request({{"op", "selectItem"}, {"identifier", "connect-profile"}, {"index", 1}})["ok"], true);
        EXPECT_EQ(client.request({{"op", "press"}, {"identifier", "demo-disabled"}})["error"],
                  "the button \"demo-disabled\" is disabled");
        EXPECT_EQ(client.request({{"op", "press"}, {"identifier", "demo-hidden"}})["error"],
                  "the button \"demo-hidden\" is hidden");

        // The press opens a modal alert: the reply comes as the session begins, and the alert is answered
        // through the same connection while the press is still running on the main thread.
        const json pressed = client.request({{"op", "press"}, {"title", "Delete…"}});
        EXPECT_EQ(pressed, (json{{"ok", true}, {"modal", true}}));
        const json during = client.request({{"op", "snapshot"}});
        EXPECT_EQ(during["modal"], true);
        EXPECT_EQ(during["alert"]["messageText"], "Delete it?");
        // SetUp gave neither button a key: the first one added answers to Return, and the one with
        // the cancel role to Escape.
        EXPECT_EQ(during["alert"]["buttons"][0],
                  (json{{"title", "Delete"}, {"keyEquivalent", "return"}, {"destructive", true}, {"enabled", true}}));
        EXPECT_EQ(during["alert"]["buttons"][1]["keyEquivalent"], "escape");
        EXPECT_EQ(client.request({{"op", "press"}, {"identifier", "demo-delete"}})["error"],
                  "no button \"demo-delete\" on screen")
            << "the window behind the alert cannot be reached";
        EXPECT_EQ(client.request({{"op", "chooseMenuItem"}, {"title", "Pause New Actions"}})["error"],
                  "a modal session is running; answer it first");
        // Buttons count from 0, so with two of them 2 is the first index out of range. The refusal
        // leaves the alert open for the next request, which picks Cancel.
        EXPECT_EQ(client.request({{"op", "respond"}, {"button", 2}})["error"], "the alert has no button 2");
        EXPECT_EQ(client.request({{"op", "respond"}, {"button", 1}})["ok"], true);
        EXPECT_EQ(client.request({{"op", "snapshot"}})["alert"], nullptr);

        // Return on the key window ends the edit of the field typed into last; Escape on an alert cancels it.
        EXPECT_EQ(client.request({{"op", "key"}, {"key", "return"}}), (json{{"ok", true}, {"handled", true}}));
        EXPECT_EQ(client.request({{"op", "press"}, {"identifier", "demo-delete"}})["modal"], true);
        EXPECT_EQ(client.request({{"op", "key"}, {"key", "escape"}}), (json{{"ok", true}, {"handled", true}}));

        EXPECT_EQ(client.request({{"op", "selectTab"}, {"index", 1}})["ok"], true);
        EXPECT_EQ(client.request({{"op", "selectTab"}, {"index", 5}})["error"], "there is no tab 5");
        EXPECT_EQ(client.request({{"op", "closeWindow"}}), (json{{"ok", true}, {"closed", true}}));
        // Closing with nothing left to close is an error, not a success with "closed" false.
        EXPECT_EQ(client.request({{"op", "closeWindow"}})["error"], "no window is open");
        const json after = client.request({{"op", "snapshot"}});
        EXPECT_EQ(after["windows"].size(), 0u) << "a released window leaves the list";
    });
    // The first "committed Ada L" comes from the request with "commit", the second from the Return
    // key. The first "alert 1001" is the answer by button index, the second is Escape. The refused
    // requests left no trace.
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"pause", "typed Ada", "typed Ada L", "committed Ada L", "chose b", "alert 1001",
                                        "committed Ada L", "alert 1001", "tab 1"}));
}

// Two items may share a title; their positions tell them apart, submenu by submenu, and a title given with the
// position makes the model refuse an item that changed since the menu was shown.
TEST_F(AutomationSocket, AMenuItemIsChosenExactlyByItsIndexes) {
    // Built before the loop starts, while no request can be looking at the menu. The two items
    // differ in their action only.
    auto submenu = Menu::make("More");
    for (const char* which : {"first", "second"}) {
        auto twin = MenuItem::make("Open", std::string("open-") + which);
        twin->target = recorder;
        // `which` is captured by value because the handler outlives the loop iteration; the
        // pointer stays good since it refers to a string literal.
        recorder->setActionHandler(twin->action, [this, which](MenuItem&) {
            recorder->events.push_back(std::string("open ") + which);
        });
        submenu->addItem(twin);
    }
    auto holder = MenuItem::make("More");
    holder->setSubmenu(submenu);
    // Becomes item 4, after the four from SetUp, so the indexes {4, 1} mean the second "Open" and
    // {4, 0} the first.
    item->menu->addItem(holder);
    whileServing([&] {
        Client client(server->path());
        EXPECT_EQ(client.request({{"op", "chooseMenuItem"}, {"indexes", {4, 1}}})["ok"], true);
        EXPECT_EQ(client.request({{"op", "chooseMenuItem"}, {"indexes", {4, 0}}, {"title", "Open"}})["ok"], true);
        EXPECT_EQ(client.request({{"op", "chooseMenuItem"}, {"indexes", {2}}, {"title", "Resume"}})["error"],
                  "the menu item at \"indexes\" is now titled \"Pause New Actions\"");
        // json{0} is a list holding one index, not the number 0. No openMenu is sent in this test,
        // so the title in the first error, which is the delegate's, shows that choosing an item
        // updates the menu too.
        const std::pair<json, std::string> refused[] = {
            {json{0}, "the menu item \"Ready · Background mode\" is disabled"},
            {json{1}, "the menu item at \"indexes\" is hidden or a separator"},
            {json{3}, "the menu item at \"indexes\" is hidden or a separator"},
            {json{4}, "the menu item at \"indexes\" opens a submenu"},
            {json{2, 0}, "the menu item at \"indexes\" has no submenu"},
            {json{5}, "the menu has no item 5"},
            {json::array(), "\"indexes\" must be a list of at least one index"},
            {json{-1}, "\"indexes\" must hold non-negative integers"},
            {json{"2"}, "\"indexes\" must hold non-negative integers"},
        };
        for (const auto& [indexes, error] : refused)
            EXPECT_EQ(client.request({{"op", "chooseMenuItem"}, {"indexes", indexes}})["error"], error) << indexes;
    });
    // The order is that of the requests, {4, 1} before {4, 0}, and nothing that was refused ran an
    // action.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"open second", "open first"}));
}

// A window of its own whose first pane holds another tab view: a request that names a tab view reaches that one,
// one that names none the first of the key window, as before.
TEST_F(AutomationSocket, ATabSelectionReachesTheTabViewItNames) {
    const auto pane = [](const char* text) {
        auto controller = std::make_shared<ViewController>();
        controller->setView(Label::make(text));
        return controller;
    };
    auto inner = std::make_shared<TabViewController>();
    inner->addTabViewItem({"One", std::nullopt, "", "", pane("one")});
    inner->addTabViewItem({"Two", std::nullopt, "", "", pane("two")});
    auto outer = std::make_shared<TabViewController>();
    // A tab view controller is itself a view controller, so it can stand as the pane of another
    // one.
    outer->addTabViewItem({"Inner", std::nullopt, "", "", inner});
    outer->addTabViewItem({"Plain", std::nullopt, "", "", pane("plain")});
    inner->view()->identifier = "inner-tabs";
    auto other = Window::make({300, 200});
    other->title = "Other";
    other->setContentViewController(outer);
    other->makeKeyAndOrderFront();
    // Ordered to the front once more so that it, and not the window just made, is the key window.
    // That puts it first in the snapshot, with the other at index 1, and makes it the target of
    // requests that name no tab view.
    window->makeKeyAndOrderFront();
    whileServing([&] {
        Client client(server->path());
        const json windows = client.request({{"op", "snapshot"}})["windows"];
        ASSERT_EQ(windows.size(), 2u);
        // A path found in a snapshot can be sent back as it is to name that element.
        const std::string outerPath = windows[1]["content"]["path"];

        EXPECT_EQ(client.request({{"op", "selectTab"}, {"index", 1}, {"identifier", "inner-tabs"}})["ok"], true);
        EXPECT_EQ(client.request({{"op", "selectTab"}, {"index", 1}})["ok"], true);
        EXPECT_EQ(client.request({{"op", "selectTab"}, {"index", 5}, {"path", outerPath}})["error"],
                  "there is no tab 5");
        // This identifier belongs to a stack view, whose pane was also left by the selection of
        // tab 1 above.
        EXPECT_EQ(client.request({{"op", "selectTab"}, {"index", 0}, {"identifier", "demo-page"}})["error"],
                  "no tab view \"demo-page\" on screen");
        EXPECT_EQ(client.request({{"op", "selectTab"}, {"index", 1}, {"path", outerPath}})["ok"], true);
        // The inner tab view went with the pane that held it.
        EXPECT_EQ(client.request({{"op", "selectTab"}, {"index", 0}, {"identifier", "inner-tabs"}})["error"],
                  "no tab view \"inner-tabs\" on screen");
    });
    // The inner tab view keeps its selection after its pane has gone; had the last request reached
    // it, this would be 0.
    EXPECT_EQ(inner->selectedTabViewItemIndex(), 1);
    EXPECT_EQ(outer->selectedTabViewItemIndex(), 1);
    EXPECT_EQ(tabs->selectedTabViewItemIndex(), 1);
    // Only the fixture's tab view has a selection handler, so the one event is that of the request
    // that named none.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"tab 1"}));
}

TEST_F(AutomationSocket, MalformedRequestsAreAnsweredWithErrorsAndTheConnectionStaysUsable) {
    // Pairs of a raw line and its exact error, sent as text because some of them are not valid
    // JSON or UTF-8. A button of 0 passes the type and sign checks and fails only for want of an
    // alert. The bracket entries nest 30000 deep in some 60000 bytes, still short enough to be
    // read as a request; the second is a well-formed object and so gets as far as the missing
    // element name.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "the request is not valid JSON"},
        {"[1,2]", "a request is one JSON object"},
        {"{}", "missing \"op\""},
        {"{\"op\":5}", "\"op\" must be a string"},
        {"{\"op\":\"launchRockets\"}", "unknown \"op\": \"launchRockets\""},
        {"{\"op\":\"respond\",\"button\":\"1\"}", "\"button\" must be an integer"},
        {"{\"op\":\"respond\",\"button\":1.5}", "\"button\" must be an integer"},
        {"{\"op\":\"respond\",\"button\":-1}", "\"button\" must not be negative"},
        {"{\"op\":\"respond\",\"button\":0}", "no alert is open"},
        {"{\"op\":\"setText\",\"identifier\":\"demo-name\",\"text\":\"x\",\"commit\":\"yes\"}",
         "\"commit\" must be true or false"},
        {"{\"op\":\"setText\",\"identifier\":\"demo-page\",\"text\":\"x\"}",
         "the element is not an editable text field"},
        {"{\"op\":\"press\"}", "name the element with \"identifier\" or \"path\""},
        {"{\"op\":\"press\",\"path\":\"w0/../../etc\"}", "malformed \"path\""},
        {"{\"op\":\"press\",\"path\":\"w9/0\"}", "no element at \"w9/0\""},
        {"{\"op\":\"key\",\"key\":\"hyperspace\"}",
         "\"key\" must be \"return\", \"escape\", \"tab\", \"space\" or one character"},
        {"{\"op\":\"snapshot\",\"bad\":\"\xff\xfe\"}", "the request is not valid JSON"},
        {"{\"op\":\"snapshot\"", "the request is not valid JSON"},
        {std::string(30000, '[') + std::string(30000, ']'), "a request is one JSON object"},
        {"{\"op\":\"press\",\"x\":" + std::string(30000, '[') + std::string(30000, ']') + "}",
         "name the element with \"identifier\" or \"path\""},
    };
    whileServing([&] {
        Client client(server->path());
        for (const auto& [line, error] : cases) {
            // Cut to 80 characters, since the longest lines would swamp a failure message.
            SCOPED_TRACE(line.substr(0, 80));
            client.sendRaw(line + "\n");
            // With exceptions turned off, a bad reply becomes a discarded value that fails the
            // comparison. An exception leaving the client thread would end the whole test process.
            const json reply = json::parse(client.readLine(), nullptr, false);
            EXPECT_EQ(reply, (json{{"ok", false}, {"error", error}}));
        }
        // Blank lines are skipped; the connection still answers, and a request split over writes is reassembled.
        client.sendRaw("\n  \n{\"op\":");
        // This line ends in a carriage return and a newline; the extra character must not spoil
        // the request.
        client.sendRaw("\"snapshot\"}\r\n");
        EXPECT_EQ(json::parse(client.readLine())["ok"], true);
    });
}

TEST_F(AutomationSocket, OversizedRequestIsRefusedAndTheConnectionClosed) {
    whileServing([&] {
        Client client(server->path());
        // There is no newline in these bytes, so the refusal has to come from the size alone,
        // without waiting for the end of the request.
        client.sendRaw(std::string(70000, 'x'));
        EXPECT_EQ(json::parse(client.readLine()), (json{{"ok", false}, {"error", "request too large"}}));
        EXPECT_EQ(client.readLine(), "") << "end of stream";
        Client another(server->path());
        EXPECT_EQ(another.request({{"op", "snapshot"}})["ok"], true);
    });
}

TEST_F(AutomationSocket, ClientsThatMisbehaveCannotHoldUpTheApplication) {
    // Two clients fill the server, so a third is turned away, and the low backlog gets a client
    // that does not read its replies dropped.
    AutomationServer::Limits limits;
    limits.maxClients = 2;
    limits.maxReplyBacklog = 4096;
    // The old server must be gone before the new one is built: assigning directly would construct
    // the new one first, and a live socket at the same path is not taken over.
    server.reset();
    server = std::make_unique<AutomationServer>((dir / "ui.sock").string(), limits);
    // Counted on the main loop, read by the client thread.
    std::atomic<int> ticks{0};
    // The callback refers to the local counter, so the timer is invalidated at the end of the test
    // before the counter goes out of scope.
    auto timer = RunLoop::main().scheduleTimer(0.001, true, [&](RunLoop::Timer&) { ++ticks; });
    whileServing([&] {
        Client polite(server->path());
        Client greedy(server->path());
        // The two replies prove that the server has taken both connections; only then is the next
        // one sure to be the one over the limit.
        EXPECT_EQ(polite.request({{"op", "snapshot"}})["ok"], true);
        EXPECT_EQ(greedy.request({{"op", "snapshot"}})["ok"], true);
        Client third(server->path());
        EXPECT_EQ(json::parse(third.readLine()), (json{{"ok", false}, {"error", "too many connections"}}));

        // A client that sends and never reads: its replies pile up until it is dropped; others are served.
        std::string burst;
        for (int i = 0; i < 400; ++i)
            burst += "{\"op\":\"snapshot\"}\n";
        greedy.sendRaw(burst);
        // Ticks counted before the burst prove nothing about it: the loop must turn again after it was sent.
        const int ticksAtBurst = ticks.load();
        EXPECT_EQ(polite.request({{"op", "snapshot"}})["ok"], true) << "served meanwhile";
        EXPECT_TRUE(tessary::test::waitUntil([&] {
            // Drain what the kernel still holds for the greedy client: the stream ends, it was dropped.
            return greedy.readLine().empty();
        }));
        // The greedy client is still open on this side and the polite one holds the other place,
        // so room for this one can only come from the server having dropped the greedy one.
        Client later(server->path());
        EXPECT_EQ(later.request({{"op", "snapshot"}})["ok"], true) << "its place is free again";
        // The main loop keeps its timers going after the burst: a loaded machine may only get to them now.
        EXPECT_TRUE(tessary::test::waitUntil([&] { return ticks.load() >= ticksAtBurst + 3; }))
            << "ticks before the burst " << ticksAtBurst << ", now " << ticks.load();
    });
    timer->invalidate();
}

TEST_F(AutomationSocket, AClientFarBehindOnItsRepliesGetsEveryOneInOrderPastThePendingLimit) {
    AutomationServer::Limits limits;
    limits.maxPendingRequests = 2;
    server.reset();
    server = std::make_unique<AutomationServer>((dir / "ui.sock").string(), limits);
    // Far more requests than may be pending, with replies (snapshots) that overflow the socket's buffers: the
    // server must stop reading and hold what the client has not read yet, neither dropping nor reordering.
    constexpr int rounds = 300;
    whileServing([&] {
        Client late(server->path());
        std::string burst;
        // Each round asks for a bulky snapshot and then for an element that does not exist, whose
        // error repeats the round's number: round 0 names w100, round 299 w399. A reply that is
        // lost or out of turn therefore shows at once.
        for (int i = 0; i < rounds; ++i)
            burst += "{\"op\":\"snapshot\"}\n{\"op\":\"press\",\"path\":\"w" + std::to_string(100 + i) + "/0\"}\n";
        // Sent from a thread of its own because the server stops reading while it is behind. If
        // this thread sent the whole burst before reading, each side could end up waiting for the
        // other.
        std::thread writer([&] { late.sendRaw(burst); });
        for (int i = 0; i < rounds; ++i) {
            const json snapshot = json::parse(late.readLine(), nullptr, false);
            ASSERT_EQ(snapshot.value("ok", false), true) << "round " << i;
            const json refused = json::parse(late.readLine(), nullptr, false);
            ASSERT_EQ(refused, (json{{"ok", false}, {"error", "no element at \"w" + std::to_string(100 + i) + "/0\""}}))
                << "round " << i;
        }
        // The burst has to be out completely before this thread writes to the same connection, or
        // the two could mix.
        writer.join();
        EXPECT_EQ(late.request({{"op", "snapshot"}})["ok"], true) << "still connected";
    });
}

TEST_F(AutomationSocket, SocketIsPrivateReplacesOnlyAStaleSocketAndGoesAway) {
    // lstat looks at the path itself, so a symbolic link to a socket would not pass.
    struct stat info {};
    ASSERT_EQ(lstat(server->path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A live socket is not taken over; a path too long for a socket address is refused.
    EXPECT_THROW(AutomationServer another(server->path()), std::system_error);
    // A Unix socket address holds 108 bytes of path on Linux, and the file name alone has 120.
    EXPECT_THROW(AutomationServer tooLong((dir / std::string(120, 'a')).string()), std::system_error);
    // Copied now, because the server that owns the path is destroyed on the next line.
    const std::string path = server->path();
    server.reset();
    EXPECT_NE(lstat(path.c_str(), &info), 0) << "removed on stop";

    // A socket left behind by a dead process is replaced; a regular file is never removed.
    {
        // Binding creates the file and closing the descriptor does not remove it, which leaves a
        // socket that nobody listens on.
        const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(stale);
    }
    // This server lives only for the statement and takes its socket away with it, so the path is
    // free for the regular file written next.
    EXPECT_NO_THROW(AutomationServer replaced(path));
    tessary::test::writeFile(path, "keep me");
    EXPECT_THROW(AutomationServer refused(path), std::system_error);
    EXPECT_EQ(tessary::test::readFile(path), "keep me");
}

// Out of descriptors, a pending connection keeps the listener readable: the server sheds it with a word of why
// instead of spinning on it, and serves again once descriptors are free.
TEST_F(AutomationSocket, RunningOutOfDescriptorsShedsConnectionsAndRecovers) {
    Client shed(server->path() + ".unused"); // a socket made while descriptors remain, connected below
    const auto address = platform::UnixSocket::addressOf(server->path());
    // The client thread starts before the descriptors run out: the undefined-behaviour sanitizer needs a descriptor
    // the first time it checks a thread's type, and would report a false fault without one.
    int filled = 0, connected = -1, error = 0;
    std::string line;
    whileServing([&] {
        std::vector<int> filler;
        // The client and the server share one process and so one descriptor table; using it up
        // here starves the server's side as well.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        // Saved before another call can overwrite it. errno also belongs to one thread, and the
        // checks on these values run on the test's thread.
        filled = errno;
        connected = connect(shed.descriptor(), address.get(), address.length);
        error = errno;
        // Reads only if the set-up worked; otherwise no line can be expected.
        if (filled == EMFILE && connected == 0)
            line = shed.readLine();
        // Comes before any fatal check: returning early with these open would leave the tests that
        // follow without descriptors.
        for (const int fd : filler)
            close(fd);
    });
    ASSERT_EQ(filled, EMFILE);
    ASSERT_EQ(connected, 0) << std::strerror(error);
    EXPECT_EQ(line, R"({"ok":false,"error":"server busy"})");

    // The kernel completes a connection to a listening Unix socket through its backlog, so this
    // needs no running main loop; the request below does.
    Client client(server->path());
    ASSERT_TRUE(client.connected());
    nlohmann::json reply;
    whileServing([&] { reply = client.request({{"op", "snapshot"}}); });
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
}

// A server whose thread cannot start (the user is at its thread limit) leaves nothing behind: no descriptor, no
// socket file.
TEST_F(AutomationSocket, AServerThatCannotStartLeavesNothingBehind) {
    TESSARY_REQUIRE_ROOT(); // to become a user of its own under a thread limit; root has none
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in a child forked from threads";
#endif
    char pattern[] = "/tmp/tessary-limit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string shared = pattern;
    const uid_t other = tessary::test::otherUserID();
    // Gives the directory to the other user so that the child can create its socket there; a group
    // of -1 leaves the group unchanged.
    ASSERT_EQ(chown(shared.c_str(), other, static_cast<gid_t>(-1)), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it runs neither the fixture's destructors
    // nor the rest of the test program. Its exit status is its whole report, as a gtest failure
    // recorded here would not reach the parent.
    if (child == 0) {
        // The user id changes last: once root is given up, the process may no longer change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0)
            _exit(10);
        // Already at the limit: no further thread may start.
        const rlimit none{0, 0};
        // The limit counts the processes and threads of the user, so at 0 the child itself already
        // exceeds it. It has to follow the change of user, because root is exempt.
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(11);
        // The listing holds a descriptor of its own while it counts, but it does so both times, so
        // the comparison still works.
        const auto descriptors = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
        const auto before = descriptors();
        try {
            AutomationServer starved(shared + "/ui.sock");
            _exit(12);
        } catch (const std::system_error& error) {
            // EAGAIN is how starting a thread fails at the limit; another code would mean that the
            // server stopped earlier for a different reason.
            if (error.code().value() != EAGAIN)
                _exit(13);
        }
        if (descriptors() != before)
            _exit(14);
        _exit(std::filesystem::exists(shared + "/ui.sock") ? 15 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::filesystem::remove_all(shared);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "12: started, 13: another error, 14: descriptors leaked, 15: socket left";
}

TEST_F(AutomationSocket, PeerOfAnotherUserIsRefused) {
    TESSARY_REQUIRE_ROOT();
    // Open the directory and the socket to everybody, so that only the peer check stands in the way.
    char pattern[] = "/tmp/tessary-peer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string shared = pattern;
    // mkdtemp makes the directory with mode 0700, which would keep the other user from reaching
    // the socket at all.
    chmod(shared.c_str(), 0755);
    // Here the fixture's server is still alive while the new one is built, which works because the
    // two paths differ.
    server = std::make_unique<AutomationServer>(shared + "/ui.sock");
    // Connecting to a Unix socket takes write permission on its file, which the server's own mode
    // 0600 withholds from others.
    chmod(server->path().c_str(), 0666);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Filled in before the fork, so that the child has no string to build.
    std::strncpy(address.sun_path, server->path().c_str(), sizeof(address.sun_path) - 1);
    const uid_t other = tessary::test::otherUserID();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (setgid(other) != 0 || setuid(other) != 0)
            _exit(10);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(11);
        const char request[] = "{\"op\":\"snapshot\"}\n";
        [[maybe_unused]] ssize_t sent = write(fd, request, sizeof(request) - 1);
        char reply[512];
        std::size_t total = 0;
        ssize_t count = 0;
        // Reads up to the end of the stream, so the server must also close the connection for the
        // child to finish. One byte stays free for the terminator: at most 511 are stored in the
        // 512.
        while ((count = read(fd, reply + total, sizeof(reply) - 1 - total)) > 0)
            total += std::size_t(count);
        reply[total] = 0;
        const char expected[] = "{\"ok\":false,\"error\":\"permission denied\"}\n";
        _exit(std::strcmp(reply, expected) == 0 ? 0 : 12);
    }
    int status = 0;
    // The wait happens on the client thread so that the main loop keeps turning for the server
    // meanwhile; `status` is read after the join.
    whileServing([&] { waitpid(child, &status, 0); });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot change user, 11: cannot connect, 12: not refused";
    // The server removes its socket as it stops, and rmdir succeeds only on an empty directory.
    server.reset();
    rmdir(shared.c_str());
}

} // namespace
} // namespace tessary::toolkit::test
