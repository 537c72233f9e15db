/*
 * Checks the state machine that follows a request to grant a client all apps. A tracker goes from
 * idle to pending with begin, and leaves pending through an answer, a time-out or a revocation;
 * reset returns it to idle and forgets revoked clients. An answer or a time-out counts only if it
 * belongs to the pending request, which is told by request identifier, client and the generation
 * of the current run. The helpers build client records and matching answers, and the tests then
 * alter one detail at a time.
 */
#include "core/clients/ClientGrantTracker.h"
#include "tests/support/TestSupport.h"

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace tessary {

// Readable failures: the state's case and payload instead of its bytes.
inline void PrintTo(const ClientGrantState& state, std::ostream* out) {
    // There is one overload for each case of the variant, as std::visit needs. A case added to the
    // state will not compile here until it has an overload too.
    struct Printer {
        std::ostream* out;
        void operator()(const ClientGrantState::Idle&) const { *out << "idle"; }
        void operator()(const ClientGrantState::Pending& state) const {
            *out << "pending(" << state.request.clientID << ", " << state.request.requestID << ", "
                 << state.request.generation.string() << ")";
        }
        void operator()(const ClientGrantState::Succeeded& state) const {
            *out << "succeeded(" << state.clientID << ")";
        }
        void operator()(const ClientGrantState::Failed& state) const {
            *out << "failed(" << state.clientID << ", " << state.code << ")";
        }
        void operator()(const ClientGrantState::Unconfirmed& state) const {
            *out << "unconfirmed(" << state.clientID << ")";
        }
    };
    std::visit(Printer{out}, state.value());
}

namespace {

using Strings = std::vector<std::string>;
using State = ClientGrantState;

// No value at all, which is distinct from false: the client's record does not say whether
// foreground use is allowed.
const std::optional<bool> unknown;

// A client restricted to one app: the kind that can be granted all apps.
ClientRecord restricted(const std::string& id) {
    return ClientRecord(id, "Agent " + id, Strings{"com.example.editor"}, false, true, false);
}

// The app list is nullopt here, not an empty list. An empty list stands for a client without any
// apps in the refusal table below.
ClientRecord withAllApps(const std::string& id, std::optional<bool> foreground) {
    return ClientRecord(id, "Agent " + id, std::nullopt, true, true, foreground);
}

// Copies both identifiers from the request, so the result matches it unless a test changes a field
// afterwards. The generation is not part of an answer; the caller hands it to receive separately.
ClientGrantOperation answer(const ClientGrantRequest& request, bool ok,
                            std::optional<ClientGrantOperation::Failure> error = std::nullopt) {
    return ClientGrantOperation{"grant_all_apps", request.requestID, request.clientID, ok, std::move(error)};
}

TEST(ClientGrantState, CasesCarryTheirClient) {
    // One request is shared by the table and the last check, so that the pending state can be
    // compared with exactly what went into it.
    const ClientGrantRequest request{"c1", "6F1B3C2A-9D4E-4C1B-8A7F-0E2D3C4B5A69", platform::UUID()};
    const struct {
        State state;
        std::optional<std::string> clientID;
        bool pending;
    } cases[] = {
        {State(), std::nullopt, false},
        {State::idle(), std::nullopt, false},
        {State::pending(request), "c1", true},
        {State::succeeded("c2"), "c2", false},
        {State::failed("c3", "not_found"), "c3", false},
        {State::unconfirmed("c4"), "c4", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(testing::PrintToString(item.state));
        EXPECT_EQ(item.state.clientID(), item.clientID);
        EXPECT_EQ(item.state.isPending(), item.pending);
        // The pointer must be null outside the pending case, and callers can use it as the test
        // for pending. The last line of this test dereferences it only for a state built as
        // pending.
        EXPECT_EQ(item.state.pendingRequest() != nullptr, item.pending);
    }
    EXPECT_EQ(*State::pending(request).pendingRequest(), request);
}

TEST(ClientGrantState, EqualityComparesTheCaseAndEveryPayloadField) {
    const platform::UUID generation;
    const ClientGrantRequest request{"c1", "6F1B3C2A-9D4E-4C1B-8A7F-0E2D3C4B5A69", generation};
    // The copies differ from the original in one field each, so an equality that skipped the
    // generation or the request identifier would fail one of the comparisons below.
    ClientGrantRequest otherRun = request;
    otherRun.generation = platform::UUID();
    ClientGrantRequest otherRequest = request;
    otherRequest.requestID = "0A1B3C2A-9D4E-4C1B-8A7F-0E2D3C4B5A69";

    // The second state is built from a copy of the request, so equality has to come from the
    // values and not from sharing an object.
    EXPECT_EQ(State::pending(request), State::pending(ClientGrantRequest{request}));
    EXPECT_NE(State::pending(request), State::pending(otherRun));
    EXPECT_NE(State::pending(request), State::pending(otherRequest));
    EXPECT_EQ(State::failed("c1", "not_found"), State::failed("c1", "not_found"));
    EXPECT_NE(State::failed("c1", "not_found"), State::failed("c1", "unauthorized"));
    EXPECT_NE(State::succeeded("c1"), State::unconfirmed("c1"));
    EXPECT_NE(State::succeeded("c1"), State::succeeded("c2"));
    EXPECT_EQ(State(), State::idle());
}

TEST(ClientGrantTracker, BeginMakesAFreshRequestForTheRun) {
    ClientGrantTracker tracker;
    const platform::UUID generation;
    // The generation is supplied by the caller and the request identifier is made by the tracker,
    // so the test can predict the first but has to inspect the second.
    const auto request = tracker.begin(restricted("c1"), generation);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->clientID, "c1");
    EXPECT_EQ(request->generation, generation);
    // The runtime echoes the identifier as sent: the platform's upper-case text.
    const auto parsed = platform::UUID::parse(request->requestID);
    ASSERT_TRUE(parsed);
    // Parsing and printing again gives the platform's own spelling. Equality therefore proves that
    // the identifier was already in that form, which matters because answers are matched by exact
    // text.
    EXPECT_EQ(parsed->string(), request->requestID);
    EXPECT_EQ(tracker.state(), State::pending(*request));

    // The time-out is needed to leave the pending state; otherwise the second begin would be
    // refused and there would be no new identifier to compare.
    ASSERT_TRUE(tracker.timeout(*request));
    const auto next = tracker.begin(restricted("c1"), generation);
    ASSERT_TRUE(next);
    EXPECT_NE(next->requestID, request->requestID);
}

TEST(ClientGrantTracker, BeginRefusesWhatCannotBeGranted) {
    const platform::UUID generation;
    // Acceptance depends on there being something left to grant. All apps with foreground unknown
    // is still accepted, as only an explicit true means that nothing is missing. A client with an
    // empty app list is refused even though its foreground value is true.
    const struct {
        const char* name;
        ClientRecord client;
        bool accepted;
    } cases[] = {
        {"restricted to apps", restricted("c1"), true},
        {"all apps without foreground", withAllApps("c1", false), true},
        {"all apps, foreground unknown", withAllApps("c1", unknown), true},
        {"already all apps with foreground", withAllApps("c1", true), false},
        {"browser only", ClientRecord("c1", "n", Strings{}, false, true, true), false},
        {"identity only", ClientRecord("c1", "n"), false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // A fresh tracker for each row, because an accepted request would stay pending and make
        // the next row fail for the wrong reason.
        ClientGrantTracker tracker;
        EXPECT_EQ(tracker.begin(item.client, generation).has_value(), item.accepted);
        // A refused begin has to leave the tracker without a pending request, or the next valid
        // grant would be blocked.
        EXPECT_EQ(tracker.state().isPending(), item.accepted);
    }
}

TEST(ClientGrantTracker, OneGrantAtATimeForAllClients) {
    ClientGrantTracker tracker;
    const platform::UUID generation;
    const auto first = tracker.begin(restricted("c1"), generation);
    ASSERT_TRUE(first);
    EXPECT_FALSE(tracker.begin(restricted("c1"), generation));
    // Neither another client nor another generation gets past a pending request; the slot belongs
    // to the tracker as a whole.
    EXPECT_FALSE(tracker.begin(restricted("c2"), platform::UUID()));
    EXPECT_EQ(tracker.state(), State::pending(*first));
}

TEST(ClientGrantTracker, ReceiveAppliesOnlyTheAnswerToThePendingRequest) {
    const platform::UUID generation;
    // The code ends up in the failed state; the message beside it has no place there, so the
    // expected states carry "not_found" alone.
    const ClientGrantOperation::Failure notFound{"not_found", "no such client"};
    // Says which single detail of the answer, or of the run it arrives in, differs from what the
    // tracker is waiting for.
    enum Answer { matching, otherRun, otherRequest, lowerCaseRequest, otherClient };
    // A positive answer is not enough for success: the client list that comes with it must also
    // show that client with all apps and foreground true. Otherwise the result is unconfirmed, as
    // with withAllApps("c1", false). A refusal ignores the list, and one without a code is stored
    // as "unavailable".
    const struct {
        const char* name;
        Answer answer;
        bool ok;
        std::optional<ClientGrantOperation::Failure> error;
        std::vector<ClientRecord> clients;
        bool changed;
        State expected; // the pending state when empty
    } cases[] = {
        {"confirmed and shown",
         matching,
         true,
         std::nullopt,
         {restricted("c0"), withAllApps("c1", true)},
         true,
         State::succeeded("c1")},
        {"foreground not shown",
         matching,
         true,
         std::nullopt,
         {withAllApps("c1", false)},
         true,
         State::unconfirmed("c1")},
        {"foreground unknown",
         matching,
         true,
         std::nullopt,
         {withAllApps("c1", unknown)},
         true,
         State::unconfirmed("c1")},
        // A stale record with the same id does not end the search.
        {"shown by a later record",
         matching,
         true,
         std::nullopt,
         {restricted("c1"), withAllApps("c1", true)},
         true,
         State::succeeded("c1")},
        {"another client shown",
         matching,
         true,
         std::nullopt,
         {withAllApps("c2", true)},
         true,
         State::unconfirmed("c1")},
        {"client missing", matching, true, std::nullopt, {}, true, State::unconfirmed("c1")},
        {"refused with a code", matching, false, notFound, {restricted("c1")}, true, State::failed("c1", "not_found")},
        // A refusal is a refusal even when the list claims otherwise.
        {"refused, list shows all apps",
         matching,
         false,
         notFound,
         {withAllApps("c1", true)},
         true,
         State::failed("c1", "not_found")},
        {"refused without a code", matching, false, std::nullopt, {}, true, State::failed("c1", "unavailable")},
        {"answer from another run", otherRun, true, std::nullopt, {withAllApps("c1", true)}, false, State()},
        {"answer to another request", otherRequest, true, std::nullopt, {withAllApps("c1", true)}, false, State()},
        // Identifiers are compared exactly as sent.
        {"request id in lower case", lowerCaseRequest, true, std::nullopt, {withAllApps("c1", true)}, false, State()},
        {"answer for another client", otherClient, false, notFound, {}, false, State()},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        ClientGrantTracker tracker;
        const auto request = tracker.begin(restricted("c1"), generation);
        ASSERT_TRUE(request);
        // Starts as a correct answer, and the switch below then spoils at most one part. A
        // rejected row can therefore be blamed on that part.
        ClientGrantOperation operation = answer(*request, item.ok, item.error);
        // The run the tracker is told it is in when the answer arrives. It equals the request's
        // generation except in the row about another run.
        platform::UUID current = generation;
        switch (item.answer) {
        case matching:
            break;
        case otherRun:
            current = platform::UUID();
            break;
        case otherRequest:
            operation.requestId = platform::UUID().string();
            break;
        case lowerCaseRequest:
            // tolower needs a value in the range of unsigned char, hence the cast. The digits and
            // hyphens stay as they are.
            for (char& c : operation.requestId)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            break;
        case otherClient:
            operation.clientId = "c2";
            break;
        }
        EXPECT_EQ(tracker.receive(operation, item.clients, current), item.changed);
        // For an ignored answer the whole pending state is compared, so the original request has
        // to survive intact and can still be answered later.
        EXPECT_EQ(tracker.state(), item.changed ? item.expected : State::pending(*request));
    }
}

TEST(ClientGrantTracker, AnAnswerAppliesOnce) {
    ClientGrantTracker tracker;
    const platform::UUID generation;
    const std::vector<ClientRecord> clients{withAllApps("c1", true)};
    // The answer is well formed and the list shows the grant, but nothing was begun, so it must
    // not create a result out of nothing.
    EXPECT_FALSE(tracker.receive(answer({"c1", platform::UUID().string(), generation}, true), clients, generation));
    EXPECT_EQ(tracker.state(), State::idle());

    const auto request = tracker.begin(restricted("c1"), generation);
    ASSERT_TRUE(request);
    EXPECT_TRUE(tracker.receive(answer(*request, true), clients, generation));
    // The same "clients" event again: nothing is pending any more.
    EXPECT_FALSE(tracker.receive(answer(*request, false), {}, generation));
    // The repeated answer was a refusal without a code. Had it been applied, the state would now
    // be failed with "unavailable", so the earlier success shows it was ignored.
    EXPECT_EQ(tracker.state(), State::succeeded("c1"));
    // A late time-out of the answered request changes nothing either.
    EXPECT_FALSE(tracker.timeout(*request));
    EXPECT_EQ(tracker.state(), State::succeeded("c1"));
}

TEST(ClientGrantTracker, TimeoutTurnsOnlyThePendingRequestUnconfirmed) {
    const platform::UUID generation;
    // Both the generation and the request identifier have to agree. The two rejected rows change
    // one of them each, so neither check can stand in for the other.
    const struct {
        const char* name;
        bool sameRun;
        bool sameRequest;
        bool changed;
    } cases[] = {
        {"the pending request", true, true, true},
        {"a request of an earlier run", false, true, false},
        {"an earlier request", true, false, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        ClientGrantTracker tracker;
        const auto request = tracker.begin(restricted("c1"), generation);
        ASSERT_TRUE(request);
        ClientGrantRequest timedOut = *request;
        if (!item.sameRun)
            timedOut.generation = platform::UUID();
        if (!item.sameRequest)
            timedOut.requestID = platform::UUID().string();
        EXPECT_EQ(tracker.timeout(timedOut), item.changed);
        // A rejected time-out leaves the original request pending, not the altered copy that was
        // passed in.
        EXPECT_EQ(tracker.state(), item.changed ? State::unconfirmed("c1") : State::pending(*request));
    }
    ClientGrantTracker idle;
    EXPECT_FALSE(idle.timeout({"c1", platform::UUID().string(), generation}));
    EXPECT_EQ(idle.state(), State::idle());
}

// Drives a fresh tracker to a state about client "c1".
enum class Reached { idle, pending, succeeded, failed, unconfirmed };

// Reaches the states through the tracker's own calls and not by building them, so the tracker has
// the history a real one would have. The returned request can be used unchecked because a fresh
// tracker accepts a restricted client.
ClientGrantTracker trackerIn(Reached reached, const platform::UUID& generation) {
    ClientGrantTracker tracker;
    if (reached == Reached::idle)
        return tracker;
    const auto request = tracker.begin(restricted("c1"), generation);
    switch (reached) {
    case Reached::succeeded:
        // The list has to show the grant here. With an empty list the same answer would end as
        // unconfirmed.
        tracker.receive(answer(*request, true), {withAllApps("c1", true)}, generation);
        break;
    case Reached::failed:
        tracker.receive(answer(*request, false, ClientGrantOperation::Failure{"not_found", "gone"}), {}, generation);
        break;
    case Reached::unconfirmed:
        tracker.timeout(*request);
        break;
    // Pending needs no further step after begin; idle has already returned above.
    default:
        break;
    }
    return tracker;
}

TEST(ClientGrantTracker, RevokeFailsWhatIsShownForTheClientAndCancelsOnlyItsPendingGrant) {
    const platform::UUID generation;
    // The two flags are separate because the return value reports only a pending grant that was
    // cut off. Revoking "c1" after success returns false, yet the state still becomes failed with
    // "unauthorized". Revoking "c2" while "c1" is shown changes nothing.
    const struct {
        Reached from;
        const char* revoked;
        bool cancelled;
        bool becomesUnauthorized;
    } cases[] = {
        {Reached::idle, "c1", false, false},       {Reached::pending, "c1", true, true},
        {Reached::pending, "c2", false, false},    {Reached::succeeded, "c1", false, true},
        {Reached::succeeded, "c2", false, false},  {Reached::failed, "c1", false, true},
        {Reached::unconfirmed, "c1", false, true}, {Reached::unconfirmed, "c2", false, false},
    };
    for (const auto& item : cases) {
        ClientGrantTracker tracker = trackerIn(item.from, generation);
        // Kept as a copy because revoke may change the tracker, and the rows about another client
        // need the earlier state to compare with.
        const State before = tracker.state();
        SCOPED_TRACE(testing::PrintToString(before) + ", revoking " + item.revoked);
        EXPECT_EQ(tracker.revoke(item.revoked), item.cancelled);
        EXPECT_EQ(tracker.state(), item.becomesUnauthorized ? State::failed("c1", "unauthorized") : before);
    }
}

TEST(ClientGrantTracker, ARevokedClientStaysHiddenAndUngrantableUntilReset) {
    ClientGrantTracker tracker;
    const platform::UUID generation;
    const auto request = tracker.begin(restricted("c1"), generation);
    ASSERT_TRUE(request);
    EXPECT_TRUE(tracker.revoke("c1"));

    // The runtime still lists the client, even with the grant applied: it stays hidden and the late answer finds
    // nothing pending.
    const std::vector<ClientRecord> listed{restricted("c0"), withAllApps("c1", true), restricted("c2"),
                                           restricted("c1")};
    // Both records of "c1" disappear, whatever rights they show, and the remaining two keep their
    // order.
    const auto visible = tracker.visibleClients(listed);
    EXPECT_EQ(visible, (std::vector<ClientRecord>{restricted("c0"), restricted("c2")}));
    // The answer has the right identifiers and run. It is refused because the revocation ended the
    // pending request, so a late success cannot undo it.
    EXPECT_FALSE(tracker.receive(answer(*request, true), visible, generation));
    EXPECT_EQ(tracker.state(), State::failed("c1", "unauthorized"));
    EXPECT_FALSE(tracker.begin(restricted("c1"), generation));
    // Other clients can still be granted.
    const auto other = tracker.begin(restricted("c2"), generation);
    // This also moves the state away from the failure shown for "c1" and leaves a request pending,
    // so the reset that follows has both a request and a revocation to clear.
    ASSERT_TRUE(other);

    tracker.reset();
    EXPECT_EQ(tracker.state(), State::idle());
    // The list comes back whole, duplicate record included: hiding filters what is passed in and
    // removes nothing for good.
    EXPECT_EQ(tracker.visibleClients(listed), listed);
    EXPECT_TRUE(tracker.begin(restricted("c1"), platform::UUID()));
}

TEST(ClientGrantTracker, ResetForgetsAnEarlierRun) {
    const platform::UUID firstRun;
    ClientGrantTracker tracker;
    const auto request = tracker.begin(restricted("c1"), firstRun);
    ASSERT_TRUE(request);
    // Reset drops the request while it is still pending, without an answer or a time-out, so the
    // next run does not have to wait for it.
    tracker.reset();
    EXPECT_EQ(tracker.state(), State::idle());

    const platform::UUID secondRun;
    const auto next = tracker.begin(restricted("c1"), secondRun);
    // The new request is for the same client, which leaves the identifier and the generation to
    // tell it from the old one. The old answer is then delivered with the second run's generation,
    // so its request identifier alone has to give it away.
    ASSERT_TRUE(next);
    // The earlier run's time-out and answer both belong to a request that is no longer tracked.
    EXPECT_FALSE(tracker.timeout(*request));
    EXPECT_FALSE(tracker.receive(answer(*request, true), {withAllApps("c1", true)}, secondRun));
    // The current request is untouched by both leftovers and can still receive its own answer.
    EXPECT_EQ(tracker.state(), State::pending(*next));
}

} // namespace
} // namespace tessary
