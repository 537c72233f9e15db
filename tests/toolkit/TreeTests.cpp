/*
 * Tests how menus, windows, view controllers and the application hand control to one another. Menu
 * actions without a target travel from the focused view through its controller and window to the
 * application's delegate, and the tests place handlers at several of these stops to see which one
 * answers. A recording delegate collects callbacks in one list, so that their order is checked as
 * well as their arrival. The tests work on the shared application object, which the base fixture
 * resets before and after them.
 */
#include "tests/toolkit/ToolkitTestSupport.h"
#include "toolkit/Menu.h"
#include "toolkit/TabViewController.h"
#include "toolkit/Window.h"

namespace tessary::toolkit::test {
namespace {

class Tree : public ToolkitTest {};

// Serves as delegate of the application, of menus and of windows at once, so callbacks from
// different senders land in one list in the order they came. Being a Responder too, it can hold
// action handlers at the end of the chain.
class RecordingDelegate : public ApplicationDelegate, public Responder, public MenuDelegate, public WindowDelegate {
public:
    std::vector<std::string> calls;
    TerminateReply reply = TerminateReply::terminateNow;
    bool allowClose = true;

    void applicationDidFinishLaunching(Application&) override { calls.push_back("didFinishLaunching"); }
    TerminateReply applicationShouldTerminate(Application&) override {
        calls.push_back("shouldTerminate");
        return reply;
    }
    void applicationWillTerminate(Application&) override { calls.push_back("willTerminate"); }
    bool applicationShouldHandleReopen(Application&, bool visible) override {
        calls.push_back(visible ? "reopen visible" : "reopen hidden");
        return false;
    }
    void menuNeedsUpdate(Menu& menu) override {
        calls.push_back("menuNeedsUpdate");
        // Needs a menu with at least one item, as front() of an empty list is undefined.
        menu.items().front()->title = "Updated";
    }
    // Leaves no entry in calls, so a refused close does not show in the recorded list.
    bool windowShouldClose(Window&) override { return allowClose; }
    void windowWillClose(Window& window) override { calls.push_back("willClose " + window.title); }
    void windowDidBecomeKey(Window& window) override { calls.push_back("becameKey " + window.title); }
    void windowDidResignKey(Window& window) override { calls.push_back("resignedKey " + window.title); }
};

TEST_F(Tree, TargetlessMenuItemsFollowTheResponderChain) {
    auto appDelegate = std::make_shared<RecordingDelegate>();
    Application::shared().delegate = appDelegate;
    std::vector<std::string> performed;
    // The three handlers of this test sit at different depths: on the delegate, on the pane's
    // controller and on the focused field. The order in performed then shows how far each action
    // had to travel.
    appDelegate->setActionHandler("openSettings", [&](MenuItem&) { performed.push_back("delegate openSettings"); });

    auto window = Window::make({200, 100});
    window->title = "Settings";
    auto field = Label::field();
    auto pane = std::make_shared<ViewController>();
    pane->setView(View::make());
    pane->view()->addSubview(field);
    pane->setActionHandler("refresh", [&](MenuItem&) { performed.push_back("pane refresh"); });
    window->setContentViewController(pane);
    field->setActionHandler("copy:", [&](MenuItem&) { performed.push_back("field copy"); });
    window->makeKeyAndOrderFront();
    // The search for a targetless action begins at the key window's first responder, so without
    // this line the field's own "copy:" handler would not be asked first.
    window->makeFirstResponder(field);

    auto menu = Menu::make();
    auto copy = MenuItem::make("Copy", "copy:", "c");
    auto close = MenuItem::make("Close", "performClose:", "w");
    auto settings = MenuItem::make("Settings…", "openSettings", ",");
    auto unknown = MenuItem::make("Nothing", "noSuchAction:");
    auto refresh = MenuItem::make("Refresh", "refresh");
    for (auto& item : {copy, close, settings, unknown, refresh})
        menu->addItem(item);
    menu->update();
    EXPECT_TRUE(copy->enabled);
    EXPECT_FALSE(unknown->enabled) << "automatic enabling finds no responder";

    EXPECT_TRUE(copy->perform());
    EXPECT_TRUE(refresh->perform()) << "a view's controller follows the view";
    EXPECT_TRUE(settings->perform());
    EXPECT_FALSE(unknown->perform());
    // No handler is registered for this action in the test; the window carries it out itself. It
    // comes after the other items because they need the key window to reach the field and the
    // pane.
    EXPECT_TRUE(close->perform());
    EXPECT_EQ(performed, (std::vector<std::string>{"field copy", "pane refresh", "delegate openSettings"}));
    EXPECT_FALSE(window->isVisible());
    // With no key window left, "copy:" finds nobody and automatic enabling turns the item off.
    menu->update();
    EXPECT_FALSE(copy->enabled);

    // An explicit target wins over the chain, and a disabled item does nothing.
    auto target = std::make_shared<Responder>();
    int targeted = 0;
    // Uses the same action name as the delegate's handler, so the count shows which of the two was
    // called. It stays at 1 because the second perform is refused while the item is disabled.
    target->setActionHandler("openSettings", [&](MenuItem&) { ++targeted; });
    settings->target = target;
    EXPECT_TRUE(settings->perform());
    settings->enabled = false;
    EXPECT_FALSE(settings->perform());
    EXPECT_EQ(targeted, 1);
}

TEST_F(Tree, MenuUpdateCallsTheDelegateAndKeepsManualEnablingWhenAutomaticIsOff) {
    auto menuDelegate = std::make_shared<RecordingDelegate>();
    auto menu = Menu::make();
    menu->delegate = menuDelegate;
    // With this off, update() still calls the delegate but leaves the enabled flags alone, so the
    // false set on status by hand survives although its title is changed.
    menu->autoenablesItems = false;
    auto status = MenuItem::make("Not started");
    status->enabled = false;
    auto quit = MenuItem::make("Quit Tessary", "terminate:", "q");
    menu->addItem(status);
    menu->addItem(MenuItem::separator());
    menu->addItem(quit);
    menu->update();
    EXPECT_EQ(menuDelegate->calls, std::vector<std::string>{"menuNeedsUpdate"});
    EXPECT_EQ(status->title, "Updated");
    EXPECT_FALSE(status->enabled);
    EXPECT_TRUE(menu->items()[1]->isSeparatorItem());
    EXPECT_FALSE(menu->items()[1]->perform());
    quit->hidden = true;
    EXPECT_FALSE(quit->perform()) << "a hidden item cannot be chosen";
}

TEST_F(Tree, MainMenuKeyEquivalentsReachTheApplicationOutsideModalSessions) {
    auto appDelegate = std::make_shared<RecordingDelegate>();
    Application::shared().delegate = appDelegate;
    auto mainMenu = Menu::make();
    auto appItem = MenuItem::make("");
    auto appMenu = Menu::make();
    appMenu->addItem(MenuItem::make("Quit Tessary", "terminate:", "q"));
    appItem->setSubmenu(appMenu);
    mainMenu->addItem(appItem);
    Application::shared().mainMenu = mainMenu;

    // The same key is sent twice, and only the Command modifier makes it match the item. The match
    // is found inside a submenu, as the main menu itself holds just the untitled item.
    EXPECT_FALSE(Application::shared().sendEvent(Event::keyDown(12, "q"))) << "no Command modifier";
    // The delegate's default reply is terminateNow, so termination is complete by the time
    // sendEvent returns.
    EXPECT_TRUE(Application::shared().sendEvent(Event::keyDown(12, "q", ModifierFlag::command)));
    EXPECT_TRUE(Application::shared().hasTerminated());
    EXPECT_EQ(appDelegate->calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
}

TEST_F(Tree, TerminationAnswersNowLaterOrCancel) {
    auto appDelegate = std::make_shared<RecordingDelegate>();
    Application::shared().delegate = appDelegate;
    auto& app = Application::shared();

    // A cancelled request leaves the application as it was, so the same object can be asked again
    // below.
    appDelegate->reply = TerminateReply::terminateCancel;
    app.terminate();
    EXPECT_FALSE(app.hasTerminated());
    EXPECT_FALSE(app.isTerminating());

    appDelegate->reply = TerminateReply::terminateLater;
    // Posted before run(), which blocks until termination is done. The block calls terminate()
    // from inside the loop, and the answer is still open when that call returns.
    platform::RunLoop::main().dispatch([&] {
        app.terminate();
        EXPECT_TRUE(app.isTerminating());
        // The later answer comes from a timer of the default mode: the loop keeps running meanwhile.
        platform::RunLoop::main().after(0.01, [&] { app.replyToApplicationShouldTerminate(true); });
    });
    app.run();
    EXPECT_TRUE(app.hasTerminated());
    // The first "shouldTerminate" is the cancelled request made before the loop started, which is
    // why it precedes "didFinishLaunching". The second belongs to the delayed request, and
    // "willTerminate" follows only after the positive reply.
    EXPECT_EQ(appDelegate->calls,
              (std::vector<std::string>{"shouldTerminate", "didFinishLaunching", "shouldTerminate", "willTerminate"}));
    EXPECT_FALSE(app.isRunning());
}

TEST_F(Tree, WindowsBecomeKeyCloseAndAreReleasedOrKept) {
    auto delegate = std::make_shared<RecordingDelegate>();
    Application::shared().delegate = delegate;
    auto settings = Window::make({580, 320});
    settings->title = "Settings";
    settings->releasedWhenClosed = false;
    settings->tabbingMode = Window::TabbingMode::disallowed;
    settings->delegate = delegate;
    auto other = Window::make({100, 100});
    other->title = "Other";
    other->delegate = delegate;

    settings->makeKeyAndOrderFront();
    other->makeKeyAndOrderFront();
    EXPECT_TRUE(other->isKeyWindow());
    EXPECT_FALSE(settings->isKeyWindow());
    // Passes on the delegate's false; "reopen visible" is recorded because windows are on screen
    // at this point.
    EXPECT_TRUE(Application::shared().reopen() == false);

    delegate->allowClose = false;
    EXPECT_FALSE(other->performClose());
    delegate->allowClose = true;
    EXPECT_TRUE(other->performClose());
    EXPECT_TRUE(settings->isKeyWindow()) << "the remaining window takes over";
    settings->close();
    // A window resigns before the next one becomes key, and a closing window reports willClose
    // before it resigns. The refused close of "Other" adds nothing, so its "willClose" appears
    // once.
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"becameKey Settings", "resignedKey Settings", "becameKey Other",
                                        "reopen visible", "willClose Other", "resignedKey Other", "becameKey Settings",
                                        "willClose Settings", "resignedKey Settings"}));
    // The kept window can be shown again; the released one left the application's list.
    auto windows = Application::shared().windows();
    EXPECT_NE(std::find(windows.begin(), windows.end(), settings), windows.end());
    EXPECT_EQ(std::find(windows.begin(), windows.end(), other), windows.end());

    // The style names titled alone, without closable, so performClose() refuses even though no
    // delegate is there to object.
    auto panel = Window::make({100, 100}, Window::titled);
    panel->makeKeyAndOrderFront();
    EXPECT_FALSE(panel->performClose()) << "not closable";
}

// Makes the number of loads visible in the view's size: the first load gives a height of 100 + 50
// * 1 = 150, a second would give 200.
class Pane : public ViewController {
public:
    explicit Pane(std::string name) { title = std::move(name); }
    int loads = 0;

protected:
    void loadView() override {
        ++loads;
        auto view = View::make();
        view->fixedWidth = 580;
        view->fixedHeight = 100.0 + 50.0 * loads;
        setView(view);
    }
};

TEST_F(Tree, ViewControllersLoadOnFirstUseAndTabsReportSelection) {
    auto tabs = std::make_shared<TabViewController>();
    tabs->tabStyle = TabViewController::TabStyle::toolbar;
    tabs->canPropagateSelectedChildViewControllerTitle = false;
    tabs->title = "Settings";
    auto general = std::make_shared<Pane>("General");
    auto status = std::make_shared<Pane>("Status");
    tabs->addTabViewItem({"General", Image::systemSymbol("gearshape", "General"), "", "", general});
    tabs->addTabViewItem({"Status", Image::systemSymbol("checkmark.shield", "Status"), "", "", status});
    std::vector<int> selections;
    // Set after the tabs were added, so only later changes are collected. The check inside shows
    // that the controller already holds the new index when it calls back.
    tabs->onSelection = [&](TabViewController& controller, int index) {
        selections.push_back(index);
        EXPECT_EQ(controller.selectedTabViewItemIndex(), index);
    };
    // The first tab is selected as soon as there are tabs, but its view is not built until the
    // controller is put in a window.
    EXPECT_EQ(tabs->selectedTabViewItemIndex(), 0);
    EXPECT_FALSE(general->isViewLoaded());

    auto window = Window::make({580, 320});
    window->setContentViewController(tabs);
    EXPECT_TRUE(general->isViewLoaded());
    EXPECT_FALSE(status->isViewLoaded()) << "a tab loads when first shown";
    EXPECT_EQ(tabs->view()->fittingSize(), (Size{580, 150}));

    tabs->setSelectedTabViewItemIndex(1);
    tabs->setSelectedTabViewItemIndex(1);
    tabs->setSelectedTabViewItemIndex(7);
    // Three calls give one report: choosing the tab already selected and choosing index 7, where
    // only 0 and 1 exist, both change nothing.
    EXPECT_EQ(selections, std::vector<int>{1});
    EXPECT_TRUE(status->isViewLoaded());
    EXPECT_EQ(status->view()->window(), window.get());
    // The view of the tab left behind is taken out of the window but stays loaded, so coming back
    // to it below does not load it again.
    EXPECT_EQ(general->view()->window(), nullptr);
    tabs->setSelectedTabViewItemIndex(0);
    EXPECT_EQ(general->loads, 1);
    EXPECT_EQ(tabs->title, "Settings");
}

} // namespace
} // namespace tessary::toolkit::test
