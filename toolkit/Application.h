#pragma once

#include "toolkit/Event.h"
#include "toolkit/Menu.h"
#include "toolkit/Responder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::toolkit {

class Alert;
class Application;
class FrontEnd;
class Window;

using ModalResponse = long;
namespace ModalResponses {
inline constexpr ModalResponse cancel = 0;
inline constexpr ModalResponse ok = 1;
inline constexpr ModalResponse stop = -1000;
inline constexpr ModalResponse abort = -1001;
} // namespace ModalResponses

enum class TerminateReply { terminateCancel, terminateNow, terminateLater };
enum class ActivationPolicy { regular, accessory, prohibited };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(Application&) {}
    virtual TerminateReply applicationShouldTerminate(Application&) { return TerminateReply::terminateNow; }
    virtual void applicationWillTerminate(Application&) {}
    // The user opened the application again while it runs; true lets the application do its default.
    virtual bool applicationShouldHandleReopen(Application&, bool /*hasVisibleWindows*/) { return true; }
};

// A local event monitor, as returned by addLocalMonitorForEvents; hand it back to removeMonitor.
class EventMonitor;

// The application object: the main menu, the windows, modal sessions, event monitors and the run of the main
// RunLoop. Everything here belongs to the main thread; other threads post to RunLoop::main().
class Application : public Responder {
public:
    static Application& shared();

    std::weak_ptr<ApplicationDelegate> delegate;
    std::shared_ptr<Menu> mainMenu;

    ActivationPolicy activationPolicy() const { return activationPolicy_; }
    bool setActivationPolicy(ActivationPolicy policy);
    void activate(bool ignoringOtherApps = true);
    bool isActive() const { return active_; }
    int activationCount() const { return activationCount_; }

    // Launches (the delegate hears applicationDidFinishLaunching once, before the loop runs) and runs the main
    // RunLoop in the default mode until the application terminates; then returns.
    void run();
    bool isRunning() const { return running_; }
    // Asks the delegate. Now: applicationWillTerminate, then the run ends. Later: nothing more happens until
    // replyToApplicationShouldTerminate. Cancel: nothing happens.
    void terminate();
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool isTerminating() const { return terminationPending_; }
    bool hasTerminated() const { return terminated_; }
    // The user opened the application again (a click on its icon): asks the delegate.
    bool reopen();

    // Windows that exist and were not released by closing, in creation order.
    std::vector<std::shared_ptr<Window>> windows() const;
    std::shared_ptr<Window> keyWindow() const { return keyWindow_.lock(); }

    // Runs `window` modally: it becomes key and the main RunLoop runs nested in the modal-panel mode until
    // stopModal or abortModal ends this session. Sessions nest; the innermost one is current.
    ModalResponse runModal(const std::shared_ptr<Window>& window);
    // Ends the current modal session with `response`; does nothing without a session.
    void stopModal(ModalResponse response = ModalResponses::stop);
    void abortModal() { stopModal(ModalResponses::abort); }
    std::shared_ptr<Window> modalWindow() const;
    std::size_t modalDepth() const { return sessions_.size(); }
    // The alert of the innermost modal session that runs an alert.
    std::shared_ptr<Alert> currentAlert() const;
    // Called as a modal session begins, before its nested run (automation answers requests waiting on it).
    std::uint64_t addModalSessionObserver(std::function<void()> observer);
    void removeModalSessionObserver(std::uint64_t token);

    // The desktop front-end that shows the alerts of modal sessions as real dialogs; null (the default) shows
    // nothing. The application keeps it for as long as it is set.
    // The front-end is attached to the application's model as it is set, and detached as it is replaced.
    void setFrontEnd(std::shared_ptr<FrontEnd> frontEnd);
    const std::shared_ptr<FrontEnd>& frontEnd() const { return frontEnd_; }

    // Local monitors see events of this application before the windows do; a handler that answers no event
    // swallows it, otherwise the (possibly changed) event goes on.
    using MonitorHandler = std::function<std::optional<Event>(const Event&)>;
    std::shared_ptr<EventMonitor> addLocalMonitorForEvents(EventMask mask, MonitorHandler handler);
    void removeMonitor(const std::shared_ptr<EventMonitor>& monitor);
    // Delivers an event as the user's key press would: monitors, then the event's window (the modal window during
    // a modal session, else the key window), then, outside modal sessions, the main menu's key equivalents.
    // Returns whether something handled it.
    bool sendEvent(Event event);

    // The responder that performs `action` for an item without a target: the key window's first responder and its
    // superviews, the key window, its delegate, the application, the application's delegate.
    Responder* targetForAction(const std::string& action);

    // Forgets every window, monitor, status of the last run and the delegate. For tests, between cases.
    void reset();

private:
    friend class Alert;
    friend class Window;
    Application();

    struct ModalSession {
        std::weak_ptr<Window> window;
        std::weak_ptr<Alert> alert;
        ModalResponse response = ModalResponses::stop;
        bool ended = false;
    };

    ModalResponse runModalSession(const std::shared_ptr<Window>& window, const std::shared_ptr<Alert>& alert);
    void registerWindow(const std::shared_ptr<Window>& window);
    void windowOrderedFront(const std::shared_ptr<Window>& window);
    void windowOrderedOut(Window& window);
    void forgetWindow(Window& window);
    void makeKey(const std::shared_ptr<Window>& window);
    void finishTermination();

    ActivationPolicy activationPolicy_ = ActivationPolicy::regular;
    bool active_ = false;
    int activationCount_ = 0;
    bool running_ = false;
    bool launched_ = false;
    bool terminationPending_ = false;
    bool terminated_ = false;
    std::vector<std::weak_ptr<Window>> windows_;
    std::vector<std::shared_ptr<Window>> onScreen_; // what the window server would keep alive, back to front
    std::weak_ptr<Window> keyWindow_;
    std::vector<std::shared_ptr<ModalSession>> sessions_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> modalObservers_;
    std::uint64_t nextObserver_ = 1;
    std::vector<std::shared_ptr<EventMonitor>> monitors_;
    std::shared_ptr<FrontEnd> frontEnd_;
};

} // namespace tessary::toolkit
