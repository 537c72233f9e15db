/*
 * Calls HostStartup::ensureRunning inside the test process, with the services it depends on
 * replaced by functions in services_. A test writes a state, holds a lock or changes the package,
 * then makes the call and compares the result. onLaunch_ and onRequest_ play the host's side: they
 * write states and schedule later steps on the main run loop, which runs them while ensureRunning
 * waits. launches_, requests_ and removals_ record what the call asked for, so a test can also
 * tell that nothing was started or asked.
 */
#include "app/startup/HostStartup.h"
#include "core/base/HostError.h"
#include "core/base/HostFailure.h"
#include "core/startup/HostLock.h"
#include "core/startup/HostStartupGate.h"
#include "core/startup/HostStartupStore.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "tests/app/startup/StartupPackage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tessary {
namespace {

// The caller's session and the states made by ownState share this number. A state with 4243
// therefore belongs to another session.
constexpr std::uint32_t sessionID = 4242;

// The invocation runs in this test process, which stands for the package's own executable: the package's
// TessaryHost is a link to the test binary, and a host "of the same executable" is this process itself. The
// services that would otherwise tie the outcome to the machine (session, user, package location) are fixed here.
class EnsureRunning : public ::testing::Test {
protected:
    EnsureRunning()
        : package_(root_.path(), std::filesystem::read_symlink("/proc/self/exe"), true),
          data_(test::dataFolder(home_.path())), store_(data_) {
        // This leaves ample room for hosts that become ready after a delay of 0.2. Tests that
        // expect a timeout set a short budget of their own.
        services_.budget = 20;
        services_.callerSession = [] {
            return platform::SecuritySessionInfo{sessionID, platform::SecuritySession::sessionHasGraphicAccess};
        };
        // Two equal values other than 0 pass the user check even when the tests themselves run as
        // root.
        services_.realUserID = [] { return 1000u; };
        services_.effectiveUserID = [] { return 1000u; };
        services_.currentIdentity = [] { return HostProcessIdentity::read(getpid()); };
        services_.mainBundle = [this] { return std::filesystem::canonical(package_.app()); };
        // The path is ignored, so what this service reports does not depend on the Info.plist
        // inside package_.
        services_.bundleInfo = [](const std::filesystem::path&) {
            platform::BundleInfo info;
            info.identifier = "com.veltrano.tessary";
            info.version = "1.0.0";
            return info;
        };
        services_.home = [this] { return home_.path(); };
        // onLaunch_ runs at once, so a state it writes is in place before the completion is
        // called. The completion goes through the run loop and thus comes after this function has
        // returned, as with a launch that finishes later. A null error means success.
        services_.openApplication = [this](const std::filesystem::path& app,
                                           const platform::Workspace::OpenConfiguration& configuration,
                                           std::function<void(std::exception_ptr)> completion) {
            launches_.push_back({app, configuration});
            std::exception_ptr error = onLaunch_ ? onLaunch_() : nullptr;
            platform::RunLoop::main().dispatch([completion, error] { completion(error); });
        };
        // Without onRequest_ the request is recorded and never answered. An answer is dispatched
        // rather than given in place, so the caller already holds the function returned below when
        // it arrives.
        services_.requestRecovery = [this](const HostProcessIdentity& sender, const HostProcessIdentity& target,
                                           std::function<void(const std::string&)> onResult) {
            requests_.push_back({sender, target});
            if (onRequest_) {
                const std::string reply = onRequest_();
                platform::RunLoop::main().dispatch([onResult, reply] { onResult(reply); });
            }
            // The caller has to run this function when it is done with the request, whether an
            // answer came or the budget ran out. The tests count the calls to see that it happens
            // exactly once.
            return std::function<void()>([this] { ++removals_; });
        };
    }

    // A state of this very process as the host.
    HostStartupState ownState(StartupPhase phase, std::optional<StartupBlock> reason = std::nullopt) const {
        // The identity is read again each time but does not change while the process lives, so
        // states made at different moments name the same host.
        return HostStartupState(*HostProcessIdentity::read(getpid()), sessionID, phase, reason);
    }
    // What a host does when it becomes ready: its runtime listens, then the state says so.
    void becomeReady() {
        // The socket is made only once, since binding a second one to the same path would fail. It
        // stays in runtime_ and keeps listening after this method returns.
        if (!runtime_)
            runtime_ = std::make_unique<test::ListeningSocket>(data_ / "runtime.sock");
        store_.write(ownState(StartupPhase::ready));
    }

    struct Launch {
        std::filesystem::path app;
        platform::Workspace::OpenConfiguration configuration;
    };

    // Folders come before what is made in them. Destruction runs the other way round, so runtime_
    // goes before home_, the folder that holds its socket.
    test::TempDir root_;
    test::TempDir home_;
    test::StartupPackage package_;
    std::filesystem::path data_;
    HostStartupStore store_;
    HostStartupServices services_;
    std::unique_ptr<test::ListeningSocket> runtime_;
    std::vector<Launch> launches_;
    // Left empty, a launch reports success although no host appears.
    std::function<std::exception_ptr()> onLaunch_;
    std::vector<std::pair<HostProcessIdentity, HostProcessIdentity>> requests_;
    std::function<std::string()> onRequest_;
    int removals_ = 0;
};

TEST_F(EnsureRunning, OnlyAnInteractiveUserOfAGraphicSessionMayStartTheHost) {
    struct Case {
        std::optional<platform::SecuritySessionInfo> session;
        uid_t real;
        uid_t effective;
    };
    const platform::SecuritySessionInfo graphic{sessionID, platform::SecuritySession::sessionHasGraphicAccess};
    const std::vector<Case> table{
        {std::nullopt, 1000, 1000},                                // the session cannot be told
        {platform::SecuritySessionInfo{sessionID, 0}, 1000, 1000}, // no graphic access
        {graphic, 0, 0},                                           // root
        {graphic, 1000, 0},                                        // set-user-id
        {graphic, 0, 1000},
    };
    for (const Case& entry : table) {
        // These functions refer to the loop's entry, so they are replaced in every round and must
        // not be called after it.
        services_.callerSession = [&] { return entry.session; };
        services_.realUserID = [&] { return entry.real; };
        services_.effectiveUserID = [&] { return entry.effective; };
        EXPECT_EQ(HostStartup::ensureRunning(false, services_), HostStartupResult::failure("non_interactive"));
    }
    EXPECT_TRUE(launches_.empty());
    EXPECT_FALSE(std::filesystem::exists(data_ / "startup.lock"));
}

TEST_F(EnsureRunning, FailuresBeforeTheStateNameTheirStage) {
    // The identity is asked for before the package, so the package is still intact here and the
    // answer names the identity stage.
    services_.currentIdentity = [] { return std::optional<HostProcessIdentity>(); };
    EXPECT_EQ(HostStartup::ensureRunning(false, services_).message,
              "Tessary could not be started. Open the installed app and check its status. [identity:unavailable]");

    services_.currentIdentity = [] { return HostProcessIdentity::read(getpid()); };
    // With the identity back in place the call gets as far as the package stage, where a missing
    // bundle counts as missing resources.
    services_.mainBundle = [] { return std::optional<std::filesystem::path>(); };
    EXPECT_EQ(HostStartup::ensureRunning(false, services_),
              HostStartupResult::launchFailure(
                  HostStartupStage::package, std::make_exception_ptr(HostFailure(HostFailure::resourcesUnavailable))));

    services_.mainBundle = [this] { return package_.app(); };
    // The bundle is found again but its receipt is gone: ENOENT is 2, which gives the suffix
    // NSPOSIXErrorDomain_2.
    std::filesystem::remove(package_.resources() / "build-receipt.json");
    EXPECT_EQ(*HostStartup::ensureRunning(false, services_).message,
              "Tessary could not be started. Open the installed app and check its status. "
              "[package:NSPOSIXErrorDomain_2]");
    EXPECT_TRUE(launches_.empty());
}

std::string launchFailureMessage(const std::string& suffix) {
    return "Tessary could not be started. Open the installed app and check its status. " + suffix;
}

TEST_F(EnsureRunning, ALoosenedStateFileIsRefusedBeforeTheGate) {
    store_.write(ownState(StartupPhase::ready));
    std::filesystem::permissions(data_ / HostStartupStore::fileName, std::filesystem::perms(0644));
    // With the gate held, a call that went on to the gate would use up its budget and answer with
    // timeout. The message below therefore shows that the mode of the file is checked earlier.
    const HostStartupGate held(data_, 0);
    EXPECT_EQ(HostStartup::ensureRunning(false, services_).message,
              launchFailureMessage("[initialState:unsafe_state]"));
    EXPECT_TRUE(launches_.empty());
}

// A host that is alive and blocked or failed is reported at once: the gate held here would otherwise make the
// invocation wait until its budget ran out.
TEST_F(EnsureRunning, ABlockedOrFailedLiveHostIsReportedWithoutTheGate) {
    const HostStartupGate held(data_, 0);
    // The last row has the paused phase without a reason and gives the same code as the first, so
    // the phase is enough.
    const std::vector<std::pair<HostStartupState, std::string>> table{
        {ownState(StartupPhase::paused, StartupBlock::paused), "paused"},
        {ownState(StartupPhase::stopped, StartupBlock::stopped), "stopped"},
        {ownState(StartupPhase::failed), "failed"},
        {ownState(StartupPhase::permissionsRequired), "permissions_required"},
        {ownState(StartupPhase::paused), "paused"},
    };
    for (const auto& [state, code] : table) {
        store_.write(state);
        EXPECT_EQ(HostStartup::ensureRunning(false, services_), HostStartupResult::failure(code)) << code;
    }
    EXPECT_TRUE(launches_.empty());
    EXPECT_TRUE(requests_.empty());
}

TEST_F(EnsureRunning, AHostOfAnotherExecutableOrSessionIsNotTakenForOurs) {
    test::IdleProcess other;
    // The session is the right one and the phase is not a blocked one, so only the executable can
    // be the ground for refusal.
    HostStartupState state(*HostProcessIdentity::read(other.pid()), sessionID, StartupPhase::starting);
    store_.write(state);
    EXPECT_EQ(HostStartup::ensureRunning(false, services_).message,
              launchFailureMessage("[existingIdentity:unavailable]"));

    // Now the executable is this process's own and the phase is ready, but the session is 4243
    // where the caller has 4242.
    HostStartupState otherSession = ownState(StartupPhase::ready);
    otherSession.sessionID = sessionID + 1;
    store_.write(otherSession);
    EXPECT_EQ(HostStartup::ensureRunning(false, services_).message,
              launchFailureMessage("[existingIdentity:unavailable]"));
    // A live host that is not ours is an error. It does not lead to a launch of a second one
    // beside it.
    EXPECT_TRUE(launches_.empty());
}

TEST_F(EnsureRunning, NoHostIsLaunchedOnceInTheBackgroundAndWaitedFor) {
    onLaunch_ = [this] {
        // The host writes "starting" first; the caller keeps waiting until it is ready and its runtime listens.
        store_.write(ownState(StartupPhase::starting));
        // This step can only run while ensureRunning itself drives the main loop. A wait that
        // blocked the thread would never see the host become ready.
        platform::RunLoop::main().after(0.2, [this] { becomeReady(); });
        return std::exception_ptr();
    };
    EXPECT_EQ(HostStartup::ensureRunning(false, services_), HostStartupResult::success());
    ASSERT_EQ(launches_.size(), 1u);
    EXPECT_EQ(launches_[0].app, std::filesystem::canonical(package_.app()));
    // The launch must not bring the app to the front, and must start this very package as a new
    // instance instead of settling for another copy that is already running.
    EXPECT_FALSE(launches_[0].configuration.activates);
    EXPECT_FALSE(launches_[0].configuration.allowsRunningApplicationSubstitution);
    EXPECT_TRUE(launches_[0].configuration.createsNewApplicationInstance);
    EXPECT_EQ(launches_[0].configuration.arguments, std::vector<std::string>{"--background"});
    // The caller's own streams do not leak into the host.
    EXPECT_NE(fcntl(1, F_GETFD) & FD_CLOEXEC, 0);

    // A second caller finds the ready host and launches nothing.
    EXPECT_EQ(HostStartup::ensureRunning(false, services_), HostStartupResult::success());
    EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(EnsureRunning, ALaunchThatFailsIsReportedWithItsError) {
    // The error travels through the completion into the message: ENOEXEC is 8, and the stage is
    // launch.
    onLaunch_ = [] { return std::make_exception_ptr(PosixError(ENOEXEC)); };
    EXPECT_EQ(HostStartup::ensureRunning(false, services_).message,
              launchFailureMessage("[launch:NSPOSIXErrorDomain_8]"));
    EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(EnsureRunning, AHostThatHoldsItsLockButNeverBecomesReadyRunsIntoTheBudget) {
    services_.budget = 0.5;
    // The held lock stands for a host that has not written a state yet. That is enough to hold
    // back a launch, so the call waits until its budget is spent.
    const HostLock host(data_);
    EXPECT_EQ(HostStartup::ensureRunning(false, services_), HostStartupResult::failure("timeout"));
    EXPECT_TRUE(launches_.empty());
}

TEST_F(EnsureRunning, AReadyStateWithoutARuntimeSocketIsNotReady) {
    services_.budget = 0.5;
    const HostLock host(data_);
    // The state alone would pass as ready. A missing socket is something to wait for, so the
    // result is a timeout and not a launch failure.
    store_.write(ownState(StartupPhase::ready));
    EXPECT_EQ(HostStartup::ensureRunning(false, services_), HostStartupResult::failure("timeout"));
}

TEST_F(EnsureRunning, ARuntimeSocketOfTheWrongModeIsUnsafe) {
    becomeReady();
    // Unlike a missing socket, one that every user may write to is not waited for: the call fails
    // and names the socket stage.
    std::filesystem::permissions(data_ / "runtime.sock", std::filesystem::perms(0666));
    EXPECT_EQ(HostStartup::ensureRunning(false, services_).message, launchFailureMessage("[socket:unsafe_state]"));
}

TEST_F(EnsureRunning, AStateThatBreaksInsideTheLoopNamesTheStateStage) {
    // The first read passes; the host then leaves a file that is not JSON.
    test::IdleProcess other;
    // The identity must be read while the process still runs. Once it has ended, the state is well
    // formed but names a dead host, so the first read has nothing to report.
    HostStartupState dead(*HostProcessIdentity::read(other.pid()), sessionID, StartupPhase::starting);
    other.end();
    store_.write(dead);
    // The lock keeps the call from launching, so it is still in its loop when the file changes.
    const HostLock host(data_);
    platform::RunLoop::main().after(0.1, [this] {
        // The new file has the proper mode and replaces the old one in a single rename. The loop
        // can then meet only the old state or the complete broken one, and the error is about the
        // JSON, not the mode.
        test::writeMode(data_ / "broken.json", "{", std::filesystem::perms(0600));
        std::filesystem::rename(data_ / "broken.json", data_ / HostStartupStore::fileName);
    });
    EXPECT_EQ(HostStartup::ensureRunning(false, services_).message,
              launchFailureMessage("[state:NSCocoaErrorDomain_4864]"));
}

TEST_F(EnsureRunning, WorkersOfADeadHostHoldTheLaunchBackUntilTheyExit) {
    test::IdleProcess oldHost;
    test::IdleProcess oldWorker;
    HostStartupState dead(*HostProcessIdentity::read(oldHost.pid()), sessionID, StartupPhase::ready);
    dead.workers = std::vector<HostProcessIdentity>{*HostProcessIdentity::read(oldWorker.pid())};
    // The worker's entry gets the same uid as the host's, so a difference between the two cannot
    // decide the outcome.
    dead.workers->front().uid = dead.process.uid;
    // Only the host ends here. The worker stays alive through the first call, which must therefore
    // time out without a launch.
    oldHost.end();
    store_.write(dead);

    services_.budget = 0.5;
    EXPECT_EQ(HostStartup::ensureRunning(false, services_), HostStartupResult::failure("timeout"));
    EXPECT_TRUE(launches_.empty());

    services_.budget = 20;
    onLaunch_ = [this] {
        becomeReady();
        return std::exception_ptr();
    };
    // The worker ends while the second call is waiting. Success depends on this step, so it has
    // run before the local objects it refers to go away.
    platform::RunLoop::main().after(0.3, [&] { oldWorker.end(); });
    EXPECT_EQ(HostStartup::ensureRunning(false, services_), HostStartupResult::success());
    EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(EnsureRunning, RecoveringAFailedHostSendsOneRequestAndWaitsForReady) {
    store_.write(ownState(StartupPhase::failed));
    // The host leaves the failed phase before its answer arrives. The answer "starting" does not
    // end the call, which goes on waiting for the ready state and the socket.
    onRequest_ = [this] {
        store_.write(ownState(StartupPhase::starting));
        platform::RunLoop::main().after(0.2, [this] { becomeReady(); });
        return std::string("starting");
    };
    EXPECT_EQ(HostStartup::ensureRunning(true, services_), HostStartupResult::success());
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].first, *HostProcessIdentity::read(getpid()));
    // The request is aimed at the process named in the failed state, which here is the same
    // process as the sender.
    EXPECT_EQ(requests_[0].second, ownState(StartupPhase::failed).process);
    EXPECT_EQ(removals_, 1);
    EXPECT_TRUE(launches_.empty());
}

TEST_F(EnsureRunning, ARecoveryRefusalIsTheAnswer) {
    // Each of these answers becomes the failure code of the result. The state says failed all the
    // while, so the host's answer counts for more than the phase, as "paused" shows.
    for (const std::string reply : {"recovery_limited", "recovery_failed", "paused"}) {
        store_.write(ownState(StartupPhase::failed));
        // The fixture is shared by all rounds, so the records start afresh for the counts of one
        // to hold in each.
        requests_.clear();
        removals_ = 0;
        onRequest_ = [reply] { return reply; };
        EXPECT_EQ(HostStartup::ensureRunning(true, services_), HostStartupResult::failure(reply));
        EXPECT_EQ(requests_.size(), 1u);
        EXPECT_EQ(removals_, 1);
    }
}

TEST_F(EnsureRunning, AnUnansweredRecoveryIsAskedOnceAndRemovedAtTheTimeout) {
    // onRequest_ is not set, so no answer comes and the state stays failed. The loop may meet that
    // state many times but must send a single request.
    services_.budget = 0.5;
    store_.write(ownState(StartupPhase::failed));
    EXPECT_EQ(HostStartup::ensureRunning(true, services_), HostStartupResult::failure("timeout"));
    EXPECT_EQ(requests_.size(), 1u);
    EXPECT_EQ(removals_, 1);
    // Without recovery the same host is reported as failed.
    EXPECT_EQ(HostStartup::ensureRunning(false, services_), HostStartupResult::failure("failed"));
    EXPECT_EQ(requests_.size(), 1u);
}

} // namespace
} // namespace tessary
