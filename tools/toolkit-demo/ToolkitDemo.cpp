// A small application on the headless toolkit: a status item with a menu, a window with tabs and a few controls,
// and alerts. Everything in it can be reached through its automation socket, by tessary-panel or by a test.
//
//   toolkit-demo [--socket PATH]     (default: $XDG_RUNTIME_DIR/toolkit-demo.sock)

#include "platform/RunLoop.h"
#include "toolkit/Alert.h"
#include "toolkit/Application.h"
#include "toolkit/AutomationServer.h"
#include "toolkit/GridView.h"
#include "toolkit/StackView.h"
#include "toolkit/StatusBar.h"
#include "toolkit/TabViewController.h"
#include "toolkit/Window.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>

using namespace tessary::toolkit;
using tessary::platform::RunLoop;

namespace {

// Asks with the destructive button first and Cancel as the default: Return and Escape both cancel.
bool confirm(const std::string& title, const std::string& message, const std::string& confirmTitle) {
    // Runs the alert modally and gives true only for its first button, so the order in which the
    // buttons are added decides the meaning: confirm is index 0, Cancel index 1.
    auto alert = Alert::make();
    alert->messageText = title;
    alert->informativeText = message;
    auto confirmButton = alert->addButton(confirmTitle);
    confirmButton->hasDestructiveAction = true;
    // Leaves Return to Cancel alone; a key left on this button could compete with it.
    confirmButton->keyEquivalent.clear();
    auto cancel = alert->addButton("Cancel", Alert::ButtonRole::cancel);
    cancel->keyEquivalent = "\r";
    alert->window()->initialFirstResponder = cancel;
    auto& app = Application::shared();
    // The monitor is registered with the whole application, so its conditions limit it to this
    // alert while it is the modal window. It holds the alert weakly, so the registration does not
    // extend the alert's life.
    auto monitor = app.addLocalMonitorForEvents(
        keyDownMask, [weak = std::weak_ptr<Alert>(alert)](const Event& event) -> std::optional<Event> {
            auto current = weak.lock();
            // Only these four modifiers disqualify Escape; any other flag set in the event is
            // masked out below.
            const unsigned modifiers =
                ModifierFlag::shift | ModifierFlag::control | ModifierFlag::option | ModifierFlag::command;
            if (current && event.window.lock() == current->window() &&
                Application::shared().modalWindow() == current->window() && event.keyCode == KeyCode::escape &&
                (event.modifierFlags & modifiers) == 0) {
                // Index 1 is Cancel because it was added second. Adding a button before it would
                // make Escape click something else.
                current->buttons()[1]->performClick();
                return std::nullopt;
            }
            return event;
        });
    app.activate(true);
    const ModalResponse response = alert->runModal();
    // Each call adds its own monitor, so it must go again once the modal run ends, or they would
    // pile up.
    app.removeMonitor(monitor);
    return response == Alert::firstButtonReturn;
}

// Builds the greeting form and keeps its own count of greetings. A click on Greet runs greetNow,
// which updates the result and the bar, then passes the text to onGreet; Clear resets only what
// this pane holds.
class GreetingPane : public ViewController {
public:
    // Optional, and called last, after the pane already shows the new text.
    std::function<void(const std::string&)> onGreet;
    // Null until loadView has run, like the other controls of this pane.
    std::shared_ptr<Label> result;
    std::shared_ptr<ProgressIndicator> progress;

protected:
    // The button closures capture a bare `this`, so the pane has to outlive any click on the view
    // it builds here.
    void loadView() override {
        name_ = Label::field();
        name_->identifier = "demo-name";
        name_->placeholder = "Your name";
        name_->accessibilityLabel = "Name:";
        greeting_ = ComboBox::make();
        greeting_->identifier = "demo-greeting";
        greeting_->items = {"Hello", "Bonjour", "Hallo"};
        greeting_->text = "Hello";
        greeting_->placeholder = "Greeting";
        greeting_->fixedWidth = 160;
        shout_ = Button::checkbox("Shout");
        shout_->identifier = "demo-shout";
        auto greet = Button::make("Greet", [this](Button&) { greetNow(); });
        greet->identifier = "demo-greet";
        greet->keyEquivalent = "\r";
        // No modifiers: plain Return greets.
        greet->keyEquivalentModifierMask = 0;
        // confirm returns only once the alert is answered; any answer but its first button leaves
        // everything as it was. The delegate's own total of greetings is not touched here.
        auto clear = Button::make("Clear…", [this](Button&) {
            if (confirm("Clear the greeting?", "The greeting and the counter go back to the start.", "Clear")) {
                result->text.clear();
                count_ = 0;
                progress->doubleValue = 0;
                result->hidden = true;
            }
        });
        clear->identifier = "demo-clear";
        result = Label::wrapping("");
        result->identifier = "demo-result";
        result->preferredMaxLayoutWidth = 300;
        // Hidden until the first greeting, and again after Clear, so the row never shows an empty
        // result.
        result->hidden = true;
        progress = ProgressIndicator::make();
        progress->indeterminate = false;
        progress->minValue = 0;
        // Tied to the `% 6` in greetNow, whose largest remainder is 5. Change both together.
        progress->maxValue = 5;
        progress->fixedWidth = 240;
        progress->identifier = "demo-progress";

        auto buttons = StackView::make(UserInterfaceLayoutOrientation::horizontal, {greet, clear});
        auto grid = GridView::make(2);
        grid->rowSpacing = 10;
        grid->columnSpacing = 10;
        grid->column(0).xPlacement = GridPlacement::trailing;
        grid->addRow({Label::make("Name:"), name_});
        grid->addRow({Label::make("Greeting:"), greeting_});
        grid->addRow({Label::make("Options:"), shout_});
        // The empty first cell puts the buttons in the column of the fields.
        grid->addRow({nullptr, buttons})->topPadding = 8;
        grid->addRow({Label::make("Result:"), result});
        grid->addRow({Label::make("Count:"), progress});
        auto page = StackView::make(UserInterfaceLayoutOrientation::vertical, {grid});
        page->edgeInsets = {22, 28, 22, 28};
        page->alignment = StackView::Alignment::leading;
        setView(page);
    }

private:
    // Blank fields fall back to defaults: with both empty the text is "Hello, whoever you are.",
    // and with Shout on "HELLO, WHOEVER YOU ARE!".
    void greetNow() {
        std::string text = (greeting_->text.empty() ? "Hello" : greeting_->text) + ", " +
                           (name_->text.empty() ? "whoever you are" : name_->text);
        if (shout_->state == ControlState::on) {
            // std::toupper is undefined for negative values other than EOF, which a plain char may
            // hold for bytes beyond ASCII, hence the cast to unsigned char.
            for (char& c : text)
                c = char(std::toupper(static_cast<unsigned char>(c)));
            text += "!";
        } else {
            text += ".";
        }
        result->text = text;
        result->hidden = false;
        ++count_;
        // The bar wraps while count_ keeps growing: the fifth greeting fills it at 5, the sixth
        // shows 0, the seventh 1.
        progress->doubleValue = double(count_ % 6);
        if (onGreet)
            onGreet(text);
    }

    std::shared_ptr<Label> name_;
    std::shared_ptr<ComboBox> greeting_;
    std::shared_ptr<Button> shout_;
    int count_ = 0;
};

// Static text only. Its fitting size can differ from the greeting pane's, which is why a tab
// change refits the window.
class AboutPane : public ViewController {
protected:
    void loadView() override {
        auto heading = Label::make("Toolkit Demo");
        heading->font = Font::system(17, Font::Weight::bold);
        auto text = Label::wrapping("A window, a menu and alerts on the headless toolkit, driven through its "
                                    "automation socket.");
        text->preferredMaxLayoutWidth = 380;
        text->identifier = "demo-about";
        auto page = StackView::make(UserInterfaceLayoutOrientation::vertical, {heading, text});
        page->edgeInsets = {22, 28, 22, 28};
        setView(page);
    }
};

// Owns the status item, the menus and the window, and answers their callbacks. status_ and
// greetings_ are the state behind the status line; code that changes them calls refresh to show
// it. self_ must be set before launch finishes, because the menu and window take their delegate
// from it.
class DemoDelegate : public ApplicationDelegate, public MenuDelegate, public WindowDelegate, public Responder {
public:
    void applicationDidFinishLaunching(Application& app) override {
        app.setActivationPolicy(ActivationPolicy::accessory);
        buildMenu();
        buildWindow();
        // The handler names must match the action strings given to the menu items in buildMenu
        // exactly.
        setActionHandler("openWindow", [this](MenuItem&) { showWindow(); });
        setActionHandler("askQuestion", [this](MenuItem&) { askQuestion(); });
        showWindow();
    }

    TerminateReply applicationShouldTerminate(Application&) override { return TerminateReply::terminateNow; }

    // The window is brought up here, so the answer is false: nothing is left for the default
    // handling.
    bool applicationShouldHandleReopen(Application&, bool) override {
        showWindow();
        return false;
    }

    void menuNeedsUpdate(Menu&) override { refresh(); }

    void windowDidBecomeKey(Window&) override { refresh(); }

private:
    void buildMenu() {
        // refresh takes a set item_ as the sign that the menu exists, so statusLine_ has to be
        // created before refresh can run.
        item_ = StatusBar::system().statusItem(StatusBar::variableLength);
        auto menu = Menu::make();
        // Enabled states are set by hand, so the status line stays disabled as plain information.
        menu->autoenablesItems = false;
        // Responder and MenuDelegate are sibling bases, so only a dynamic cast leads from one to
        // the other. The result shares ownership with main's pointer, and is null if self_ was not
        // set.
        menu->delegate = std::dynamic_pointer_cast<MenuDelegate>(self());
        statusLine_ = MenuItem::make("");
        statusLine_->enabled = false;
        menu->addItem(statusLine_);
        menu->addItem(MenuItem::separator());
        menu->addItem(MenuItem::make("Open Window…", "openWindow", ","));
        menu->addItem(MenuItem::make("Ask a Question…", "askQuestion"));
        menu->addItem(MenuItem::separator());
        // Without a target: the application performs it, found along the responder chain.
        menu->addItem(MenuItem::make("Quit Toolkit Demo", StandardAction::terminate, "q"));
        item_->menu = menu;

        auto mainMenu = Menu::make();
        auto appItem = MenuItem::make("");
        auto appMenu = Menu::make();
        appMenu->addItem(MenuItem::make("Quit Toolkit Demo", StandardAction::terminate, "q"));
        appItem->setSubmenu(appMenu);
        mainMenu->addItem(appItem);
        auto windowItem = MenuItem::make("Window");
        auto windowMenu = Menu::make("Window");
        windowMenu->addItem(MenuItem::make("Close", StandardAction::performClose, "w"));
        windowItem->setSubmenu(windowMenu);
        mainMenu->addItem(windowItem);
        Application::shared().mainMenu = mainMenu;
        // Gives the icon its image and the line its first text, "Ready · Greetings: 0".
        refresh();
    }

    void buildWindow() {
        greeting_ = std::make_shared<GreetingPane>();
        greeting_->title = "Greeting";
        // Captures a bare `this`: this object owns the pane that stores the callback, and a shared
        // pointer here would form a cycle.
        greeting_->onGreet = [this](const std::string& text) {
            status_ = text;
            ++greetings_;
            refresh();
        };
        auto about = std::make_shared<AboutPane>();
        about->title = "About";
        tabs_ = std::make_shared<TabViewController>();
        tabs_->tabStyle = TabViewController::TabStyle::toolbar;
        tabs_->animatesTransitions = false;
        tabs_->canPropagateSelectedChildViewControllerTitle = false;
        tabs_->addTabViewItem({"Greeting", Image::systemSymbol("gearshape", "Greeting"), "", "", greeting_});
        tabs_->addTabViewItem({"About", Image::systemSymbol("info.circle", "About"), "", "", about});
        // Set after the tabs are added, so a selection made by adding them cannot reach fitWindow
        // while window_ is still null.
        tabs_->onSelection = [this](TabViewController&, int) { fitWindow(); };

        window_ = Window::make({580, 320}, Window::titled | Window::closable | Window::miniaturizable);
        window_->title = "Toolkit Demo";
        window_->toolbarStyle = Window::ToolbarStyle::preference;
        // showWindow uses the same window again after the person closes it.
        window_->releasedWhenClosed = false;
        window_->tabbingMode = Window::TabbingMode::disallowed;
        window_->setContentViewController(tabs_);
        window_->delegate = std::dynamic_pointer_cast<WindowDelegate>(self());
    }

    // The size is settled before centering, so the centre is worked out for the final frame. A
    // window already on screen keeps its place; one that was closed is centered again.
    void showWindow() {
        const bool wasVisible = window_->isVisible();
        fitWindow();
        if (!wasVisible)
            window_->center();
        window_->makeKeyAndOrderFront();
        Application::shared().activate(true);
    }

    // The window follows the selected tab's size; its top edge stays where it is.
    void fitWindow() {
        auto pane = tabs_->selectedViewController();
        if (!pane)
            return;
        const Size fitting = pane->view()->fittingSize();
        const Size content = window_->contentSize();
        // Differences of up to half a unit count as equal, so rounding does not cause a new frame.
        if (std::abs(fitting.width - content.width) <= 0.5 && std::abs(fitting.height - content.height) <= 0.5)
            return;
        Rect frame = window_->frame();
        // Adding the difference, not the fitting size itself, keeps whatever the frame has beyond
        // the content, such as the title bar.
        frame.size.width += fitting.width - content.width;
        frame.size.height += fitting.height - content.height;
        // y grows upwards from the bottom edge. With origin 200 and height 380 the top is at 580;
        // content growing by 80 gives origin 120 and height 460, again 580.
        frame.origin.y -= fitting.height - content.height;
        window_->setFrame(frame, true, window_->isVisible());
    }

    void askQuestion() {
        auto alert = Alert::make();
        alert->messageText = "Do you like the toolkit?";
        alert->informativeText = "Your answer goes to the status line.";
        alert->addButton("Yes");
        alert->addButton("No");
        alert->addButton("Cancel", Alert::ButtonRole::cancel);
        Application::shared().activate(true);
        // Responses follow the order of addButton: Yes first, No second. Cancel and any other
        // ending fall to the default.
        switch (alert->runModal()) {
        case Alert::firstButtonReturn:
            status_ = "You like it.";
            break;
        case Alert::secondButtonReturn:
            status_ = "You do not like it.";
            break;
        default:
            status_ = "No answer.";
            break;
        }
        refresh();
    }

    void refresh() {
        if (!item_)
            return;
        const std::string line = status_ + " · Greetings: " + std::to_string(greetings_);
        statusLine_->title = line;
        auto button = item_->button();
        button->image =
            Image::systemSymbol(greetings_ > 0 ? "cursorarrow.click.2" : "cursorarrow.rays", "Toolkit Demo: " + line);
        // Each refresh installs a new image, so the template flag has to be set anew each time.
        button->image->isTemplate = true;
        button->title = "";
        button->toolTip = "Toolkit Demo: " + line;
        button->accessibilityLabel = button->toolTip;
    }

    std::shared_ptr<Responder> self() { return self_.lock(); }

public:
    // Weak, because a shared pointer to itself would keep the object alive forever.
    std::weak_ptr<Responder> self_;

private:
    std::shared_ptr<StatusItem> item_;
    std::shared_ptr<MenuItem> statusLine_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<TabViewController> tabs_;
    std::shared_ptr<GreetingPane> greeting_;
    std::string status_ = "Ready";
    int greetings_ = 0;
};

std::string defaultSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path counts. "/run/user/1000" gives "/run/user/1000/toolkit-demo.sock";
    // anything else gives an empty string, which main reports unless --socket supplies a path.
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/toolkit-demo.sock";
    return {};
}

} // namespace

int main(int argc, char** argv) {
    std::string socketPath = defaultSocketPath();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A trailing --socket without a value falls through to the usage message; if the option is
        // repeated, the last path wins.
        if (argument == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: toolkit-demo [--socket PATH]\n");
            return 2;
        }
    }
    if (socketPath.empty()) {
        std::fprintf(stderr, "toolkit-demo: no XDG_RUNTIME_DIR; give the socket's path with --socket PATH\n");
        return 2;
    }

    // Interrupts and termination requests quit the application in order, so the socket is removed. The signals
    // are taken by one thread and handed to the main loop; every other thread (the socket's) never sees them.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGHUP);
    // Has to come before any thread is started here, since new threads inherit the mask of their
    // creator.
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
    // Writing to a peer that has closed its end then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // The thread has its own copy of the set and is detached, because it normally waits in sigwait
    // until the process ends and a join would hang.
    std::thread([quitSignals] {
        int signal = 0;
        while (sigwait(&quitSignals, &signal) == 0)
            RunLoop::main().dispatch([] { Application::shared().terminate(); });
    }).detach();

    auto delegate = std::make_shared<DemoDelegate>();
    // Must precede run, whose launch callback builds the menu and window through self().
    delegate->self_ = delegate;
    Application::shared().delegate = delegate;
    std::unique_ptr<AutomationServer> server;
    try {
        // Created before the application runs, so a failure to start serving ends with status 1
        // and no window appears.
        server = std::make_unique<AutomationServer>(socketPath);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "toolkit-demo: %s\n", error.what());
        return 1;
    }
    // std::endl flushes, so a test reading through a pipe gets this line before run blocks.
    std::cout << "toolkit-demo: serving " << socketPath << std::endl;
    Application::shared().run();
    // Ends the server before the quit line is printed, while the delegate still exists.
    server.reset();
    std::cout << "toolkit-demo: quit" << std::endl;
    return 0;
}
