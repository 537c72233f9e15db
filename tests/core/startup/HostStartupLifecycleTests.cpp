/*
 * Checks the rules by which a host moves between startup phases and may restart, and the limiter
 * for fault recoveries. A HostStartupLifecycle is built from the new host's identity and the
 * previous host's state, of which only the block reason counts. While a reason is set, it holds
 * back readiness and restarts until resume clears it. A restart is requested first and taken
 * later, in one step that clears the request. The tests pass in identities and times as plain
 * values, so they need no real processes or clock.
 */
#include "core/startup/HostFaultRecoveryLimiter.h"
#include "core/startup/HostStartupLifecycle.h"
#include "tests/core/StartupTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

using test::sampleIdentity;
using test::sampleState;

HostStartupLifecycle lifecycleAfter(std::optional<HostStartupState> previous) {
    return HostStartupLifecycle(sampleIdentity(900, "/new/host"), 42, previous);
}

TEST(HostStartupLifecycle, OnlyTheBlockReasonSurvivesARestart) {
    struct Case {
        std::optional<HostStartupState> previous;
        StartupPhase phase;
        std::optional<StartupBlock> reason;
    };
    // The phase follows from the reason, not from the saved phase: the last row was saved as
    // failed with the reason stopped, and comes back as stopped. A failure without a reason is
    // forgotten and starts afresh.
    const std::vector<Case> cases = {
        {std::nullopt, StartupPhase::starting, std::nullopt},
        {sampleState(StartupPhase::failed), StartupPhase::starting, std::nullopt},
        {sampleState(StartupPhase::paused, StartupBlock::paused), StartupPhase::paused, StartupBlock::paused},
        {sampleState(StartupPhase::failed, StartupBlock::stopped), StartupPhase::stopped, StartupBlock::stopped},
    };
    for (const auto& item : cases) {
        const auto lifecycle = lifecycleAfter(item.previous);
        HostStartupState expected(sampleIdentity(900, "/new/host"), 42, item.phase, item.reason);
        EXPECT_EQ(lifecycle.state(), expected) << lifecycle.state().encode();
        EXPECT_FALSE(lifecycle.state().workers) << "workers of the earlier host are not carried over";
        EXPECT_FALSE(lifecycle.restartRequested());
    }
}

TEST(HostStartupLifecycle, ABlockedHostLeavesItsPhasesOnlyThroughResume) {
    auto lifecycle = lifecycleAfter(std::nullopt);
    lifecycle.requestRestart();
    // Drops the restart already requested; requests made while the block lasts are ignored without
    // an error.
    lifecycle.block(StartupBlock::paused);
    EXPECT_FALSE(lifecycle.restartRequested());
    EXPECT_EQ(lifecycle.state().state, StartupPhase::paused);
    EXPECT_FALSE(lifecycle.transition(StartupPhase::ready));
    EXPECT_FALSE(lifecycle.transition(StartupPhase::starting));
    EXPECT_EQ(lifecycle.state().state, StartupPhase::paused);
    lifecycle.requestRestart();
    EXPECT_FALSE(lifecycle.restartRequested());
    EXPECT_FALSE(lifecycle.requestFaultRecovery());

    // failed is accepted while blocked, but the reason stays. Recovery must therefore look at
    // blockedReason as well as the phase, or this host would restart despite the block.
    EXPECT_TRUE(lifecycle.transition(StartupPhase::failed));
    EXPECT_EQ(lifecycle.state().state, StartupPhase::failed);
    EXPECT_EQ(lifecycle.state().blockedReason, StartupBlock::paused);
    EXPECT_FALSE(lifecycle.requestFaultRecovery()) << "blocked";

    lifecycle.block(StartupBlock::stopped);
    EXPECT_EQ(lifecycle.state().state, StartupPhase::stopped);
    EXPECT_EQ(lifecycle.state().blockedReason, StartupBlock::stopped);
    lifecycle.resume();
    EXPECT_EQ(lifecycle.state(), HostStartupState(sampleIdentity(900, "/new/host"), 42, StartupPhase::starting));
    EXPECT_TRUE(lifecycle.transition(StartupPhase::ready));
    EXPECT_NO_THROW(lifecycle.state().validate());
}

TEST(HostStartupLifecycle, RestartsAreTakenOnceAndOnlyWhenTheWorkersHaveExited) {
    auto lifecycle = lifecycleAfter(std::nullopt);
    EXPECT_FALSE(lifecycle.takeRestart(true));
    lifecycle.requestRestart();
    EXPECT_FALSE(lifecycle.takeRestart(false));
    EXPECT_FALSE(lifecycle.restartRequested()) << "a refused take still clears the request";
    lifecycle.requestRestart();
    EXPECT_TRUE(lifecycle.takeRestart(true));
    EXPECT_FALSE(lifecycle.takeRestart(true));

    lifecycle.requestRestart();
    lifecycle.cancelRestart();
    EXPECT_FALSE(lifecycle.restartRequested());
    lifecycle.requestRestart();
    EXPECT_TRUE(lifecycle.transition(StartupPhase::exited));
    EXPECT_FALSE(lifecycle.restartRequested());

    lifecycle.trackWorkers({sampleIdentity(901, "/w/driver")});
    EXPECT_EQ(lifecycle.state().workers, std::vector<HostProcessIdentity>{sampleIdentity(901, "/w/driver")});
    // An empty list is stored as a value, which differs from the missing value a new lifecycle
    // starts with.
    lifecycle.trackWorkers({});
    EXPECT_EQ(lifecycle.state().workers, std::vector<HostProcessIdentity>{});
}

TEST(HostStartupLifecycle, FaultRecoveryOnlyFromAnUnblockedFailure) {
    for (auto phase : {StartupPhase::starting, StartupPhase::ready, StartupPhase::stopped,
                       StartupPhase::permissionsRequired, StartupPhase::paused, StartupPhase::exited}) {
        auto lifecycle = lifecycleAfter(std::nullopt);
        lifecycle.transition(phase);
        // Taken after the transition, so the comparison below shows that a refused recovery
        // changes nothing.
        const auto before = lifecycle.state();
        EXPECT_FALSE(lifecycle.requestFaultRecovery()) << rawValue(phase);
        EXPECT_EQ(lifecycle.state(), before);
        EXPECT_FALSE(lifecycle.restartRequested());
    }
    auto lifecycle = lifecycleAfter(std::nullopt);
    lifecycle.transition(StartupPhase::failed);
    EXPECT_TRUE(lifecycle.requestFaultRecovery());
    EXPECT_EQ(lifecycle.state().state, StartupPhase::starting);
    EXPECT_TRUE(lifecycle.restartRequested());
}

TEST(HostFaultRecoveryLimiter, AdmitsThreeInAnySixtySeconds) {
    HostFaultRecoveryLimiter limiter;
    // At most three admissions may be less than 60 seconds old. At 60 the one from 0 has just
    // expired, leaving 1 and 2, so it is admitted; at 60.5 the window holds 1, 2 and 60, so it is
    // refused. The refusals at 3 and 59.9 are not counted, or 60 would fail too. At 121.5 the
    // oldest, 62, is 59.5 seconds old and still counts.
    const std::vector<std::pair<double, bool>> steps = {
        {0, true},     {1, true},  {2, true},  {3, false},    {59.9, false}, {60, true},
        {60.5, false}, {61, true}, {62, true}, {120.9, true}, {121, true},   {121.5, false},
    };
    for (const auto& [now, admitted] : steps)
        EXPECT_EQ(limiter.admit(now), admitted) << "at " << now;
}

} // namespace
} // namespace tessary
