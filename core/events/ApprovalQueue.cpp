/*
 * Waiting requests sit in a deque; activating one hands the event to the caller and keeps just its
 * identifier and a withdrawn flag here.
 */
#include "core/events/ApprovalQueue.h"

#include <algorithm>

namespace tessary {

std::optional<std::string> ApprovalQueue::requestID(const HostEvent& event) {
    if (event.event == "pair_request")
        return event.clientId;
    if (event.event == "grant_request")
        return event.requestId;
    return event.sessionId;
}

void ApprovalQueue::enqueue(HostEvent event) {
    pending_.push_back(std::move(event));
}

std::optional<HostEvent> ApprovalQueue::activateNext() {
    if (pending_.empty())
        return std::nullopt;
    HostEvent next = std::move(pending_.front());
    pending_.pop_front();
    activeID_ = requestID(next);
    // A withdrawal of the previous request must not carry over to this one.
    activeWithdrawn_ = false;
    return next;
}

void ApprovalQueue::deactivate() {
    activeID_.reset();
    activeWithdrawn_ = false;
}

bool ApprovalQueue::finish(const std::string& id) {
    const std::size_t before = pending_.size();
    std::erase_if(pending_, [&](const HostEvent& event) { return requestID(event) == id; });
    const bool removed = pending_.size() != before;
    // An empty `activeID_` equals no string, so with nothing shown the result depends on the
    // waiting requests alone.
    if (activeID_ == id) {
        activeWithdrawn_ = true;
        return true;
    }
    return removed;
}

void ApprovalQueue::removeAll() {
    pending_.clear();
}

} // namespace tessary
