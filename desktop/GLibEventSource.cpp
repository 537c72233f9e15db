#include "desktop/GLibEventSource.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <glib.h>
#include <stdexcept>
#include <vector>

namespace tessary::desktop {

GLibEventSource::GLibEventSource() : context_(g_main_context_default()) {
    if (!g_main_context_acquire(context_))
        throw std::runtime_error("another thread owns GLib's main context");
    g_main_context_ref(context_);
}

GLibEventSource::~GLibEventSource() {
    g_main_context_release(context_);
    g_main_context_unref(context_);
}

void GLibEventSource::waitAndDispatch(double timeout) {
    if (beforeWaiting_)
        beforeWaiting_();
    gint priority = 0;
    g_main_context_prepare(context_, &priority);
    // A local array: what is dispatched below may run the loop again, nested, and turn this context meanwhile.
    std::vector<GPollFD> fds(8);
    gint glibTimeout = -1;
    gint count = 0;
    while ((count = g_main_context_query(context_, priority, &glibTimeout, fds.data(), gint(fds.size()))) >
           gint(fds.size()))
        fds.resize(std::size_t(count));
    int milliseconds = glibTimeout;
    if (timeout >= 0) {
        // Rounded up, so that the loop never wakes just before its timer is due and spins until it is.
        const double wanted = std::ceil(timeout * 1000);
        const int ours = wanted >= double(INT_MAX) ? INT_MAX : int(wanted);
        milliseconds = milliseconds < 0 ? ours : std::min(milliseconds, ours);
    }
    // The context's own wake-up descriptor is among the queried ones, so wake() ends this wait.
    g_main_context_get_poll_func(context_)(fds.data(), guint(count), milliseconds);
    if (g_main_context_check(context_, priority, fds.data(), count))
        g_main_context_dispatch(context_);
}

void GLibEventSource::wake() {
    g_main_context_wakeup(context_);
}

} // namespace tessary::desktop
