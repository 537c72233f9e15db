#pragma once

#include "platform/RunLoop.h"

#include <functional>
#include <utility>

typedef struct _GMainContext GMainContext;

namespace tessary::desktop {

// The host's main run loop waits in GLib's default main context, the one Qt dispatches its events through on this
// system: window-system input, Qt's timers and posted events, socket notifiers. One turn is what
// g_main_context_iteration does (prepare, query, poll, check, dispatch), with the wait bounded by the run loop's own
// next timer. So there is one loop and one wait, our loop keeps its modes (its default-mode timers wait while a
// dialog runs in the modal-panel mode), and Qt's sources run in every mode, as the window system's input must for a
// dialog to paint and answer. Qt's own exec() is never used: it would run our posted work nowhere and its nested loop
// would know nothing of our modes.
class GLibEventSource final : public platform::RunLoop::EventSource {
public:
    // Takes ownership of the default context for the calling thread, which must be the loop's; throws
    // std::runtime_error when another thread owns it.
    GLibEventSource();
    ~GLibEventSource() override;
    GLibEventSource(const GLibEventSource&) = delete;
    GLibEventSource& operator=(const GLibEventSource&) = delete;

    void waitAndDispatch(double timeout) override;
    void wake() override;

    // Runs at the start of every wait, after the loop has run its due work and before it sleeps: the moment to bring
    // the windows up to date with what that work changed, once per turn however much it changed (as a window
    // system's "before waiting" observer does). What it dispatches or changes is seen by the wait that follows.
    void setBeforeWaiting(std::function<void()> observer) { beforeWaiting_ = std::move(observer); }

private:
    GMainContext* context_;
    std::function<void()> beforeWaiting_;
};

} // namespace tessary::desktop
