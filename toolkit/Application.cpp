/*
 * Keeps the application's state on one shared object and drives it through the platform run loop:
 * launch and termination, the key window, nested modal sessions and the delivery of key events.
 * Opening a modal window pushes a session, runs the loop nested in the modal-panel mode and
 * returns the response stored in that session. Ending a session or the application takes two
 * steps, setting a flag and then stopping the loop, and the surrounding code reads the flags once
 * the loop returns. Windows are held strongly while on screen and weakly otherwise.
 */
#include "toolkit/Application.h"

#include "platform/RunLoop.h"
#include "toolkit/Alert.h"
#include "toolkit/FrontEnd.h"
#include "toolkit/Window.h"

#include <algorithm>
#include <utility>

namespace tessary::toolkit {

// The object's identity is what counts: removeMonitor compares pointers, so two monitors with
// equal masks and handlers can still be removed one by one.
class EventMonitor {
public:
    EventMonitor(EventMask eventMask, Application::MonitorHandler eventHandler)
        : mask(eventMask), handler(std::move(eventHandler)) {}
    EventMask mask;
    Application::MonitorHandler handler;
};

Application& Application::shared() {
    // Never destroyed: work posted to the main loop may still reach it while the process exits.
    static Application* application = new Application();
    return *application;
}

Application::Application() {
    setActionHandler(StandardAction::terminate, [this](MenuItem&) { terminate(); });
}

bool Application::setActivationPolicy(ActivationPolicy policy) {
    activationPolicy_ = policy;
    return true;
}

// The argument is unnamed because it changes nothing here. The count rises on each call, even when
// the application is already active.
void Application::activate(bool) {
    active_ = true;
    ++activationCount_;
}

// The launch is announced once, and a second run() skips it unless reset() came between.
// terminated_ is cleared before the delegate is told, so a terminate() made while launching still
// counts and the loop is then never entered.
void Application::run() {
    running_ = true;
    terminated_ = false;
    if (!launched_) {
        launched_ = true;
        if (auto appDelegate = delegate.lock())
            appDelegate->applicationDidFinishLaunching(*this);
    }
    // Only termination ends the application's run; a stop meant for a nested run must not end it early.
    while (!terminated_)
        platform::RunLoop::main().run();
    running_ = false;
}

// While a delayed answer is pending, or after the end, further calls are dropped, so the delegate
// is not asked twice about one attempt. Without a delegate the application ends at once.
void Application::terminate() {
    if (terminationPending_ || terminated_)
        return;
    TerminateReply reply = TerminateReply::terminateNow;
    if (auto appDelegate = delegate.lock())
        reply = appDelegate->applicationShouldTerminate(*this);
    switch (reply) {
    case TerminateReply::terminateNow:
        finishTermination();
        break;
    case TerminateReply::terminateLater:
        terminationPending_ = true;
        break;
    case TerminateReply::terminateCancel:
        break;
    }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!terminationPending_)
        return;
    // Cleared for a refusal too, so that a later terminate() can ask the delegate again.
    terminationPending_ = false;
    if (shouldTerminate)
        finishTermination();
}

// The delegate is told while the sessions are still open. The flags must be set before the loop is
// stopped, because run() and runModalSession read terminated_ as soon as the loop returns to them.
void Application::finishTermination() {
    if (auto appDelegate = delegate.lock())
        appDelegate->applicationWillTerminate(*this);
    terminated_ = true;
    // Every modal session ends; each nested run hands the stop on to the run around it.
    for (auto& session : sessions_) {
        session->ended = true;
        session->response = ModalResponses::abort;
    }
    platform::RunLoop::main().stop();
}

// Alert panels do not count as visible windows: with nothing but an alert on screen the delegate
// is told false.
bool Application::reopen() {
    bool hasVisibleWindows = std::any_of(onScreen_.begin(), onScreen_.end(), [](const auto& window) {
        return window->isVisible() && window->alert() == nullptr;
    });
    if (auto appDelegate = delegate.lock())
        return appDelegate->applicationShouldHandleReopen(*this, hasVisibleWindows);
    return true;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
    std::vector<std::shared_ptr<Window>> live;
    for (const auto& weak : windows_)
        if (auto window = weak.lock())
            live.push_back(std::move(window));
    return live;
}

void Application::registerWindow(const std::shared_ptr<Window>& window) {
    std::erase_if(windows_, [](const auto& weak) { return weak.expired(); });
    windows_.push_back(window);
}

// Erasing first moves a window that is already listed to the end, the front, instead of listing it
// twice.
void Application::windowOrderedFront(const std::shared_ptr<Window>& window) {
    std::erase(onScreen_, window);
    onScreen_.push_back(window);
}

void Application::windowOrderedOut(Window& window) {
    // onScreen_ may hold the last strong reference, so without this one the erase could destroy
    // the window before resignKey is called on it.
    std::shared_ptr<Window> keepAlive = window.shared_from_this();
    std::erase_if(onScreen_, [&](const auto& candidate) { return candidate.get() == &window; });
    if (keyWindow_.lock().get() == &window) {
        // Cleared before the callback, so the window is no longer key while it resigns, and
        // makeKey below finds no previous window to resign a second time.
        keyWindow_.reset();
        window.resignKey();
        // The front-most remaining window takes over, as the window server would do.
        for (auto it = onScreen_.rbegin(); it != onScreen_.rend(); ++it)
            if ((*it)->isVisible()) {
                makeKey(*it);
                break;
            }
    }
}

void Application::forgetWindow(Window& window) {
    std::erase_if(windows_, [&](const auto& weak) {
        auto candidate = weak.lock();
        return !candidate || candidate.get() == &window;
    });
}

// keyWindow_ changes before either callback, so code run by resignKey or becomeKey already sees
// the new key window. A null window leaves the application without one.
void Application::makeKey(const std::shared_ptr<Window>& window) {
    auto previous = keyWindow_.lock();
    if (previous == window)
        return;
    keyWindow_ = window;
    if (previous)
        previous->resignKey();
    if (window)
        window->becomeKey();
}

ModalResponse Application::runModal(const std::shared_ptr<Window>& window) {
    return runModalSession(window, nullptr);
}

// A null window or a terminated application gives abort at once, with no session registered and
// the front-end not told.
ModalResponse Application::runModalSession(const std::shared_ptr<Window>& window, const std::shared_ptr<Alert>& alert) {
    if (!window || terminated_)
        return ModalResponses::abort;
    // Read before the modal window takes the key status, so that it can be handed back afterwards.
    auto previousKey = keyWindow_.lock();
    auto session = std::make_shared<ModalSession>();
    session->window = window;
    session->alert = alert;
    sessions_.push_back(session);
    // Work run inside the nested run may throw out of it; the session must not stay registered then, or every later
    // stopModal would end a session nobody runs.
    struct Unregister {
        std::vector<std::shared_ptr<ModalSession>>& sessions;
        const std::shared_ptr<ModalSession>& session;
        ~Unregister() { std::erase(sessions, session); }
    } unregister{sessions_, session};
    window->makeKeyAndOrderFront();
    // The front-end shows the alert for exactly as long as its session runs, whichever way the session ends.
    std::unique_ptr<AlertPresentation> presentation;
    std::shared_ptr<FrontEnd> frontEnd = alert ? frontEnd_ : nullptr;
    // Refers to the two locals above and so must be declared after them: destruction runs in
    // reverse, and alertDidEnd needs both alive. If no presentation was made, the front-end hears
    // of no end.
    struct Withdraw {
        std::shared_ptr<FrontEnd>& frontEnd;
        std::unique_ptr<AlertPresentation>& presentation;
        ~Withdraw() {
            if (frontEnd && presentation)
                frontEnd->alertDidEnd(*presentation);
        }
    } withdraw{frontEnd, presentation};
    if (frontEnd) {
        presentation = presentationOf(alert);
        frontEnd->alertDidBegin(*presentation);
    }
    // Runs over a copy because an observer may add or remove observers while it is called.
    for (const auto& observer : std::vector(modalObservers_))
        observer.second();
    // The front-end or an observer may have ended the session already. stopModal ignores an ended
    // session, so a nested run entered now would have no answer left to stop it.
    if (!session->ended)
        platform::RunLoop::main().runInMode(platform::RunLoop::modalPanelMode);
    // Removed before the key status moves back, so callbacks of makeKey see the outer session as
    // current. The guard above then finds nothing to erase.
    std::erase(sessions_, session);
    if (terminated_)
        platform::RunLoop::main().stop();
    else if (previousKey && previousKey != window && previousKey->isVisible())
        makeKey(previousKey);
    return session->response;
}

// The first answer wins. An ended session stays on the stack until its nested run returns, and a
// second call in that time neither changes the response nor reaches the session below.
void Application::stopModal(ModalResponse response) {
    if (sessions_.empty() || sessions_.back()->ended)
        return;
    sessions_.back()->ended = true;
    sessions_.back()->response = response;
    platform::RunLoop::main().stop();
}

std::shared_ptr<Window> Application::modalWindow() const {
    return sessions_.empty() ? nullptr : sessions_.back()->window.lock();
}

// Passes over sessions that run a plain window, so the alert found may lie behind the window that
// modalWindow() reports.
std::shared_ptr<Alert> Application::currentAlert() const {
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
        if (auto alert = (*it)->alert.lock())
            return alert;
    return nullptr;
}

std::uint64_t Application::addModalSessionObserver(std::function<void()> observer) {
    const std::uint64_t token = nextObserver_++;
    modalObservers_.emplace_back(token, std::move(observer));
    return token;
}

void Application::removeModalSessionObserver(std::uint64_t token) {
    std::erase_if(modalObservers_, [token](const auto& entry) { return entry.first == token; });
}

std::shared_ptr<EventMonitor> Application::addLocalMonitorForEvents(EventMask mask, MonitorHandler handler) {
    auto monitor = std::make_shared<EventMonitor>(mask, std::move(handler));
    monitors_.push_back(monitor);
    return monitor;
}

void Application::removeMonitor(const std::shared_ptr<EventMonitor>& monitor) {
    std::erase(monitors_, monitor);
}

bool Application::sendEvent(Event event) {
    // Taken once, before the monitors run: a monitor that opens or ends a session does not change
    // how this event is routed.
    auto modal = modalWindow();
    auto target = event.window.lock();
    if (!target)
        target = modal ? modal : keyWindow();
    // Written back so that monitors see the window the event will go to, even when the sender
    // named none.
    event.window = target;
    for (const auto& monitor : std::vector(monitors_)) {
        if ((monitor->mask & eventMaskFor(event.type)) == 0)
            continue;
        // A monitor removed by an earlier one in this pass sees nothing more.
        if (std::find(monitors_.begin(), monitors_.end(), monitor) == monitors_.end())
            continue;
        std::optional<Event> passed = monitor->handler(event);
        if (!passed)
            return true;
        event = std::move(*passed);
    }
    // Other kinds of event go no further than the monitors and count as not handled.
    if (event.type != EventType::keyDown)
        return false;
    // Read again because a monitor may have passed on an event for another window.
    target = event.window.lock();
    // A modal session takes every key press: events for other windows are dropped.
    if (modal && target != modal)
        return false;
    if (target && target->keyDown(event))
        return true;
    if (!modal && mainMenu)
        return mainMenu->performKeyEquivalent(event.characters, event.modifierFlags);
    return false;
}

Responder* Application::targetForAction(const std::string& action) {
    if (auto key = keyWindow()) {
        std::shared_ptr<View> focused = key->firstResponder();
        for (Responder* responder = focused.get(); responder != nullptr; responder = responder->nextResponder())
            if (responder->respondsToAction(action))
                return responder;
        if (key->respondsToAction(action))
            return key.get();
        if (auto* windowDelegate = dynamic_cast<Responder*>(key->delegate.lock().get()))
            if (windowDelegate->respondsToAction(action))
                return windowDelegate;
    }
    if (respondsToAction(action))
        return this;
    if (auto* appDelegate = dynamic_cast<Responder*>(delegate.lock().get()))
        if (appDelegate->respondsToAction(action))
            return appDelegate;
    return nullptr;
}

// The old front-end is detached before the new one is attached, so the two never share the model.
// Setting the same one again does nothing.
void Application::setFrontEnd(std::shared_ptr<FrontEnd> frontEnd) {
    if (frontEnd_ == frontEnd)
        return;
    if (auto previous = std::exchange(frontEnd_, std::move(frontEnd)))
        previous->attach(nullptr);
    if (frontEnd_)
        frontEnd_->attach(&applicationModel());
}

void Application::reset() {
    delegate.reset();
    mainMenu.reset();
    windows_.clear();
    onScreen_.clear();
    keyWindow_.reset();
    sessions_.clear();
    modalObservers_.clear();
    monitors_.clear();
    // Goes through the setter so that the front-end is detached. nextObserver_ is left counting,
    // so a token from before the reset cannot remove a later observer.
    setFrontEnd(nullptr);
    activationPolicy_ = ActivationPolicy::regular;
    active_ = false;
    activationCount_ = 0;
    launched_ = false;
    terminationPending_ = false;
    terminated_ = false;
}

} // namespace tessary::toolkit
