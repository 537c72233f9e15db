#pragma once

#include "platform/RunLoop.h"
#include "toolkit/Alert.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary::toolkit {

// One alert as a front-end shows it, read from the model each time it is asked, and the ways the person answers it.
// The model decides what every answer means: a front-end only passes on which button or key the person chose.
class AlertPresentation {
public:
    struct ButtonDescription {
        std::string title;
        std::string keyEquivalent; // "\r" for Return, "\x1b" for Escape, as on the model's button
        bool enabled = true;
        bool destructive = false;
        Alert::ButtonRole role = Alert::ButtonRole::regular;
    };

    virtual ~AlertPresentation() = default;
    virtual std::string messageText() const = 0;
    virtual std::string informativeText() const = 0;
    virtual Alert::Style style() const = 0;
    virtual std::vector<ButtonDescription> buttons() const = 0;
    // Clicks button `index` as the person would; false when the model did not take it (no such button, a disabled
    // one, an alert that is no longer the modal session in front).
    virtual bool respond(std::size_t index) = 0;
    // Escape, or closing the alert's window: false when the alert has no way back out and stays.
    virtual bool cancel() = 0;
};

// The whole model as the automation socket shows and drives it (docs/automation.md), for a front-end's windows, tray
// and menus. A front-end reads what to show from snapshots and sends the person's input as the same requests a
// client of the socket sends, so that both reach exactly what a person could reach, and nothing else.
class ModelAccess {
public:
    using Reply = std::function<void(const std::string& json)>;
    virtual ~ModelAccess() = default;
    // The snapshot reply as the model stands now.
    virtual std::string snapshot() = 0;
    // One request line; `reply` runs exactly once on the main thread, as for a client of the socket (for an action
    // that opens a modal session, as the session begins).
    virtual void perform(const std::string& request, Reply reply) = 0;
};

// A view of the model in the desktop's own windows. The application tells it what appears and goes; it keeps no
// state of the model's, and reaches the model only through what it is handed.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // An alert's modal session begins: show it in front of every other window until alertDidEnd.
    virtual void alertDidBegin(AlertPresentation& alert) = 0;
    // The session of `alert` ended (answered, aborted or the application quit); the presentation is gone after this.
    virtual void alertDidEnd(AlertPresentation& alert) = 0;
    // The model to show, from when the application takes the front-end until it lets it go (null then). The
    // front-end reads it again whenever the model may have changed; it must not keep what it read as its own state.
    virtual void attach(ModelAccess* model) { (void)model; }
};

// What a desktop front-end module gives the host: the view, and the window system's events, which the main run
// loop waits for and dispatches in every mode (RunLoop::setEventSource).
class DesktopFrontEnd : public FrontEnd {
public:
    virtual platform::RunLoop::EventSource& events() = 0;
    // Whether a person launched the host just now (no --background, not at login): such a launch, on a desktop
    // without a tray, opens the Settings window so that the host is seen at all. Told before the application runs.
    virtual void setInteractiveLaunch(bool interactive) { (void)interactive; }

    // The few words a front-end says of its own, beside what the model shows, in the host's language (the module
    // has no catalogue of its own). Told before the application runs.
    struct Wording {
        std::string runningTitle; // the notice of a launch on a desktop without a tray
        std::string runningBody;
    };
    virtual void setWording(const Wording& wording) { (void)wording; }

    // Starts the window system's side. Until then the front-end only takes what it is told: the host starts its
    // workers first, so that they start while the window system's libraries do, and calls this on the loop's first
    // turn. The front-end starts itself sooner when it has something to show (an alert of a launch that failed).
    virtual void start() {}
};

// The desktop front-end module, beside the executable, and its one exported symbol:
// extern "C" DesktopFrontEnd* tessary_desktop_front_end_v1(const platform::DisplayServer*, std::string* problem)
// gives a new front-end owned by the caller, or null with the reason in `problem`.
inline constexpr const char* desktopFrontEndModuleName = "TessaryDesktop.so";
inline constexpr const char* desktopFrontEndEntryPoint = "tessary_desktop_front_end_v1";

// The presentation of a model alert, for the application and for tests of a front-end.
std::unique_ptr<AlertPresentation> presentationOf(const std::shared_ptr<Alert>& alert);

// The model of the shared application, reached through the automation protocol's handler.
ModelAccess& applicationModel();

} // namespace tessary::toolkit
