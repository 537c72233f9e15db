// What the run before a restart still delivers once the new run has begun: the old runtime's last event lines and
// the exits of the old workers reach the host's main thread only after the restart's stop has finished and the next
// run has started (they are read and reaped while the stop ends the old workers), so only the run's token tells them
// apart from the new run's own. None of them may touch the new run.

#include "tests/e2e/host/HostTestSupport.h"

namespace tessary::e2e {
namespace {

// A runtime that winds down slowly and says, as it is ended, everything that would change a run it belonged to: a
// status line, a pairing request (an alert) and a fatal error (a failure).
const Json lastWords = {
    R"({"event":"status","message":"A status line of the old run"})",
    R"({"event":"pair_request","clientId":"stale-client","name":"Old agent","appIds":[],"browser":false})",
    R"({"event":"fatal","message":"A fatal error of the old run"})",
};

std::vector<pid_t> workerPids(const Json& state) {
    std::vector<pid_t> pids;
    for (const Json& worker : state.value("workers", Json::array()))
        pids.push_back(worker["pid"].get<pid_t>());
    return pids;
}

// The state file once it says ready with workers other than `old`.
std::optional<Json> waitForFreshReady(const TestUser& user, const std::vector<pid_t>& old) {
    std::optional<Json> found;
    test::waitUntil(
        [&] {
            auto state = readState(user);
            if (state && state->value("state", "") == "ready" && state->contains("workers") &&
                (*state)["workers"].size() == 2 && workerPids(*state) != old)
                found = std::move(state);
            return found.has_value();
        },
        defaultDeadline);
    return found;
}

// The new run is ready and nothing of the old one shows: the status line, no alert, the state file, and a control
// log whose last line is the new runtime's features (no answer to the old request, no stop).
class HostGenerations : public HostTest {
protected:
    void expectCleanReadyRun(const Json& state) {
        EXPECT_EQ(statusLine(), toolTip(readyStatus));
        EXPECT_TRUE(ui->snapshot()["alert"].is_null()) << "no approval of the old run";
        for (const pid_t pid : workerPids(state))
            EXPECT_FALSE(processGone(pid)) << "the new workers run on";
        ControlLog log(user);
        ASSERT_FALSE(log.entries().empty());
        EXPECT_EQ(log.entries().back(), hostFeaturesLine()) << log.lines().back();
        EXPECT_EQ(log.commandsStartingWith("pair_").size(), 0u);
        EXPECT_EQ(readState(user).value_or(Json()), state) << "the state file has not moved since";
    }
};

TEST_F(HostGenerations, TheOldRunsLastEventsAndWorkerExitsDoNotReachTheRunAfterARestart) {
    user.writeScenario({{"runtime", {{"emitAtEnd", lastWords}}}});
    startReady();
    const auto before = waitForPhase(user, "ready");
    ASSERT_TRUE(before);
    const auto oldWorkers = workerPids(*before);
    ASSERT_EQ(oldWorkers.size(), 2u);

    ui->chooseMenuItem("Restart Service");
    // By the time the new runtime has said "ready", everything the old run left for the main thread has run: it was
    // posted while the stop ended the old workers, before the new run started.
    const auto after = waitForFreshReady(user, oldWorkers);
    ASSERT_TRUE(after) << readState(user).value_or(Json()).dump() << host->output();
    for (const pid_t pid : oldWorkers)
        EXPECT_TRUE(test::waitUntil([&] { return processGone(pid); })) << pid;
    expectCleanReadyRun(*after);
}

// A failure ends the run without starting another: the old runtime's last words arrive when the stop is over and
// nothing but the run's token stands in their way. The failure keeps its own text until the person restarts the
// service, and the new run starts clean.
TEST_F(HostGenerations, TheFailedRunsLastEventsChangeNeitherTheFailureNorTheNextRun) {
    const std::string driverExited = "The desktop driver exited; the service stopped and no action will be replayed.";
    user.writeScenario({{"runtime", {{"emitAtEnd", lastWords}}}, {"driver", {{"exitAfterSeconds", 3.0}}}});
    start();
    const auto before = waitForPhase(user, "ready");
    ASSERT_TRUE(before);
    const auto oldWorkers = workerPids(*before);
    ASSERT_TRUE(ui->waitForToolTip(toolTip(driverExited))) << host->output();
    // The runtime said its last words as the stop ended it, and is gone.
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
    ASSERT_TRUE(waitForPhase(user, "failed"));
    EXPECT_EQ(statusLine(), toolTip(driverExited));
    EXPECT_TRUE(ui->snapshot()["alert"].is_null()) << "no approval of the old run";
    const auto stopped = ControlLog(user).entries();
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back().value("command", ""), "stop");

    // The person's way back: a fresh run, which the old run's words do not reach either.
    user.writeScenario({{"runtime", {{"emitAtEnd", lastWords}}}});
    ui->chooseMenuItem("Restart Service");
    const auto after = waitForFreshReady(user, oldWorkers);
    ASSERT_TRUE(after) << readState(user).value_or(Json()).dump() << host->output();
    expectCleanReadyRun(*after);
}

// A restart while the driver is still starting: the old run's driver poll and its watch of the driver's folder must
// not start a runtime of their own once the new driver's socket appears, which is the same path. One run of workers
// results, with one runtime that heard its features once.
TEST_F(HostGenerations, ARestartWhileTheDriverStartsLeavesOneRunOfWorkers) {
    // Each driver listens once this file exists. (Rewriting the scenario instead raced the first driver, which could
    // read the new one if it started slowly, and so listen and start a run before the restart.)
    const std::filesystem::path go = user.root() / "driver-may-listen";
    user.writeScenario({{"driver", {{"socketWhenFileExists", go.string()}}}});
    start();
    ASSERT_TRUE(ui->waitForToolTip(toolTip("Starting the desktop driver…"))) << host->output();
    const std::vector<pid_t> firstDriver = user.leftoverProcesses();
    ASSERT_EQ(firstDriver.size(), 1u);
    ui->chooseMenuItem("Restart Service");
    // The new driver's socket appears once the first driver is gone, as after any restart.
    EXPECT_TRUE(test::waitUntil([&] { return processGone(firstDriver[0]); }));
    test::writeFile(go, "");
    const auto after = waitForFreshReady(user, {});
    ASSERT_TRUE(after) << readState(user).value_or(Json()).dump() << host->output();
    EXPECT_EQ(ControlLog(user).count("host_features"), 1u);
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().size() == 2; }))
        << user.leftoverProcesses().size() << " processes";
    expectCleanReadyRun(*after);
}

} // namespace
} // namespace tessary::e2e
