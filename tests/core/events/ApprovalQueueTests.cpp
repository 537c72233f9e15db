/*
 * Checks how requests wait, are shown one at a time and are withdrawn. Activation moves the oldest
 * waiting request into the shown slot, which keeps its identifier and a withdrawn mark apart from
 * the waiting list. Finishing an identifier drops matching waiting requests and marks a matching
 * shown one, and the slot empties only on deactivation.
 */
#include "core/events/ApprovalQueue.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

HostEvent pairRequest(const std::string& clientID) {
    return HostEvent{.event = "pair_request", .clientId = clientID};
}
HostEvent foregroundRequest(const std::string& sessionID) {
    return HostEvent{.event = "foreground_request", .clientId = "owner", .sessionId = sessionID};
}
HostEvent grantRequest(const std::string& requestID) {
    return HostEvent{.event = "grant_request", .clientId = "owner", .sessionId = "session", .requestId = requestID};
}

TEST(ApprovalQueue, RequestIdentifierDependsOnTheEvent) {
    EXPECT_EQ(ApprovalQueue::requestID(pairRequest("a")), "a");
    EXPECT_EQ(ApprovalQueue::requestID(foregroundRequest("s")), "s");
    EXPECT_EQ(ApprovalQueue::requestID(grantRequest("r")), "r");
    // A pair request is identified by its client alone, so a session identifier is no substitute
    // and the result is empty.
    EXPECT_EQ(ApprovalQueue::requestID(HostEvent{.event = "pair_request", .sessionId = "s"}), std::nullopt);
}

TEST(ApprovalQueue, ShowsRequestsInArrivalOrder) {
    ApprovalQueue queue;
    queue.enqueue(pairRequest("a"));
    queue.enqueue(foregroundRequest("s"));
    queue.enqueue(grantRequest("r"));
    for (const char* expected : {"a", "s", "r"}) {
        // Activating again without deactivating replaces the shown request, so the identifier
        // moves from a to s to r.
        const std::optional<HostEvent> next = queue.activateNext();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(ApprovalQueue::requestID(*next), expected);
        EXPECT_EQ(queue.activeID(), expected);
        EXPECT_FALSE(queue.activeWithdrawn());
    }
    EXPECT_TRUE(queue.pending().empty());
}

TEST(ApprovalQueue, FinishWithdrawsWaitingAndShownRequests) {
    ApprovalQueue queue;
    queue.enqueue(pairRequest("a"));
    queue.enqueue(pairRequest("b"));
    queue.enqueue(pairRequest("c"));
    // The repeated b stands behind c, so one finish has to clear b on both sides of c and leave c
    // waiting.
    queue.enqueue(pairRequest("b"));
    queue.activateNext();

    EXPECT_TRUE(queue.finish("b"));
    ASSERT_EQ(queue.pending().size(), 1u);
    EXPECT_EQ(queue.pending().front().clientId, "c");
    EXPECT_EQ(queue.activeID(), "a");
    EXPECT_FALSE(queue.activeWithdrawn());

    EXPECT_TRUE(queue.finish("a"));
    EXPECT_TRUE(queue.activeWithdrawn());
    // An identifier that is neither waiting nor shown gives false and leaves c in place.
    EXPECT_FALSE(queue.finish("zzz"));
    EXPECT_EQ(queue.pending().size(), 1u);
}

TEST(ApprovalQueue, OneFinishMatchesAnyKindOfRequestWithThatText) {
    ApprovalQueue queue;
    queue.enqueue(pairRequest("same"));
    queue.enqueue(grantRequest("other"));
    queue.enqueue(foregroundRequest("same"));
    EXPECT_TRUE(queue.finish("same"));
    ASSERT_EQ(queue.pending().size(), 1u);
    EXPECT_EQ(queue.pending().front().event, "grant_request");
}

TEST(ApprovalQueue, MarksOfTheShownRequestStayUntilDeactivated) {
    ApprovalQueue queue;
    queue.enqueue(pairRequest("a"));
    queue.enqueue(pairRequest("b"));
    queue.activateNext();
    queue.finish("a");
    queue.removeAll();
    EXPECT_TRUE(queue.pending().empty());

    // With nothing waiting, activation returns empty and leaves the shown request and its mark as
    // they were.
    EXPECT_EQ(queue.activateNext(), std::nullopt);
    EXPECT_EQ(queue.activeID(), "a");
    EXPECT_TRUE(queue.activeWithdrawn());

    queue.deactivate();
    EXPECT_EQ(queue.activeID(), std::nullopt);
    EXPECT_FALSE(queue.activeWithdrawn());

    queue.enqueue(pairRequest("c"));
    // Deactivating with nothing shown must not touch c, which is still waiting.
    queue.deactivate();
    EXPECT_EQ(queue.pending().size(), 1u);
}

} // namespace
} // namespace tessary
