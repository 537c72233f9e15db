#pragma once

#include "core/events/HostEvent.h"

#include <deque>
#include <optional>
#include <string>

namespace tessary {

// The runtime may ask for several approvals at once while the host shows one alert at a time. The queue keeps the
// requests in arrival order, knows which one is on screen, and lets the runtime withdraw a request that is still
// waiting or already shown.
class ApprovalQueue {
public:
    ApprovalQueue() = default;

    // The identifier the runtime uses to withdraw a request: the client of a pairing, the request of a grant, the
    // session of anything else (a foreground request).
    static std::optional<std::string> requestID(const HostEvent& event);

    // Appends without looking for duplicates: two requests with the same identifier are both kept.
    void enqueue(HostEvent event);
    // Takes the oldest waiting request and marks it as shown. With nothing waiting, returns nothing and leaves the
    // marks of the request on screen as they are.
    std::optional<HostEvent> activateNext();
    // The alert on screen went away.
    void deactivate();
    // Withdraws every waiting request with this identifier and marks the shown one as withdrawn when it has it.
    // True when the shown request or at least one waiting request had it.
    bool finish(const std::string& requestID);
    // Drops every waiting request; the marks of the request on screen stay until `deactivate`.
    void removeAll();

    const std::deque<HostEvent>& pending() const { return pending_; }
    const std::optional<std::string>& activeID() const { return activeID_; }
    bool activeWithdrawn() const { return activeWithdrawn_; }

private:
    std::deque<HostEvent> pending_;
    std::optional<std::string> activeID_;
    bool activeWithdrawn_ = false;
};

} // namespace tessary
