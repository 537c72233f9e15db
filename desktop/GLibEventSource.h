#pragma once

#include "platform/RunLoop.h"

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

private:
    GMainContext* context_;
};

} // namespace tessary::desktop
