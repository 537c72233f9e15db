#include "tests/e2e/host/HostTestSupport.h"

#include <csignal>
#include <map>

namespace tessary::e2e {
namespace {

using HostLifecycle = HostTest;

TEST_F(HostLifecycle, StartsBothWorkersAndRecordsThemAtEachPhase) {
    // The runtime stays short of ready until the test has seen the starting phase.
    const auto go = user.root() / "runtime-go";
    user.writeScenario({{"runtime", {{"readyWhenFileExists", go.string()}}}});
    start();
    // The runtime is up but not ready yet: both workers are recorded while the phase is still "starting".
    ASSERT_TRUE(ui->waitForToolTip(toolTip("Starting the runtime…"))) << host->output();
    const auto starting = readState(user);
    ASSERT_TRUE(starting);
    EXPECT_EQ((*starting)["state"], "starting");
    EXPECT_EQ((*starting)["workers"].size(), 2u);
    // An empty file is enough, since its existence is the signal. It must come after the checks
    // above, or the runtime could reach ready before they read the state.
    test::writeFile(go, "");

    ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus))) << host->output();
    const auto ready = waitForPhase(user, "ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["process"]["pid"], host->pid());
    EXPECT_EQ((*ready)["autoStartBlocked"], false);
    const Json& workers = (*ready)["workers"];
    ASSERT_EQ(workers.size(), 2u);
    // The order is part of the check: driver first, runtime second. The loop below then resolves
    // each pid through /proc, where a process that is gone gives an empty path and so fails the
    // comparison.
    EXPECT_EQ(workers[0]["executable"], Package::driver().string());
    EXPECT_EQ(workers[1]["executable"], Package::node().string());
    for (const Json& worker : workers)
        EXPECT_EQ(executableOf(worker["pid"].get<pid_t>()), worker["executable"].get<std::string>());

    // The runtime heard the features first.
    ControlLog log(user);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(Json::parse(log.lines().front()), hostFeaturesLine());

    const Json menu = ui->request(Json{{"op", "openMenu"}})["menu"];
    std::vector<std::string> titles;
    for (const Json& item : menu)
        titles.push_back(item["separator"] == true ? "-" : item["title"].get<std::string>());
    EXPECT_EQ(titles,
              (std::vector<std::string>{readyStatus, "-", "Settings…", "Pause New Actions", "Emergency Stop",
                                        "Restart Service", "-", "", "Check for Updates…", "-", "Quit Tessary"}));
    quit();
    EXPECT_EQ(readState(user).value_or(Json())["state"], "exited");
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
}

TEST_F(HostLifecycle, ASecondHostEndsWithAlreadyRunning) {
    startReady();
    HostProcess second(user, {});
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_NE(second.output().find("Tessary Cannot Start: Tessary is already running."), std::string::npos)
        << second.output();
    // In the background it ends just as well, without a word.
    HostProcess background(user, {"--background"});
    EXPECT_EQ(background.waitForExit(), 0);
    EXPECT_EQ(background.output(), "");
    // The first host still serves after both attempts.
    EXPECT_EQ(statusLine(), toolTip(readyStatus));
}

TEST_F(HostLifecycle, QuittingLeavesNoWorkerBehindEvenWhenTheyIgnoreSigterm) {
    const auto childPidFile = user.root() / "child.pid";
    // Neither closing their input nor SIGTERM ends these workers, and the runtime's child is a
    // further process that has to go too.
    user.writeScenario({{"driver", {{"ignoreSigterm", true}, {"ignoreEndOfInput", true}}},
                        {"runtime",
                         {{"ignoreSigterm", true},
                          {"ignoreEndOfInput", true},
                          {"child", {{"ignoreSigterm", true}, {"pidFile", childPidFile.string()}}}}}});
    startReady();
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(childPidFile); }));
    const pid_t child = std::stoi(test::readFile(childPidFile));
    // Signal 0 delivers nothing and only tests that the process exists, so the empty list after
    // quitting cannot come from a child that never ran.
    ASSERT_EQ(::kill(child, 0), 0);
    quit();
    // Checked without waiting: the workers must be gone by the time the host has exited.
    EXPECT_TRUE(user.leftoverProcesses().empty());
    EXPECT_EQ(readState(user).value_or(Json())["state"], "exited");
}

TEST_F(HostLifecycle, TerminationSignalsQuitInOrder) {
    // Each round reuses the same user, so the previous host must have ended before startReady()
    // makes the next, which would otherwise find Tessary already running.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        startReady();
        ASSERT_TRUE(host->signal(signal));
        EXPECT_EQ(host->waitForExit(), 0) << signal;
        EXPECT_EQ(readState(user).value_or(Json())["state"], "exited") << signal;
        EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); })) << signal;
    }
}

TEST_F(HostLifecycle, PauseAndEmergencyStopSurviveARelaunchAndAreLifted) {
    startReady();
    ControlLog log(user);
    ui->chooseMenuItem("Pause New Actions");
    ASSERT_TRUE(ui->waitForToolTip(toolTip("New actions paused")));
    EXPECT_TRUE(log.waitForCommand("pause"));
    auto state = readState(user);
    EXPECT_EQ((*state)["blockedReason"], "paused");
    EXPECT_EQ((*state)["state"], "paused");
    quit();

    start();
    // This text differs from the "New actions paused" of the live pause, so it shows that the new
    // host took up the block left by the previous run.
    ASSERT_TRUE(ui->waitForToolTip(toolTip("Actions are paused. Resume them in the app.")));
    EXPECT_FALSE(std::filesystem::exists(user.driverSocket())); // no worker was started
    ui->chooseMenuItem("Resume Actions");
    ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));
    EXPECT_FALSE(readState(user).value_or(Json()).contains("blockedReason"));

    // Unlike a pause, this ends the workers while the host keeps running, and after the next
    // launch it is "Restart Service" that lifts it.
    ui->chooseMenuItem("Emergency Stop");
    ASSERT_TRUE(ui->waitForToolTip(toolTip("Emergency stop; restart the service manually")));
    EXPECT_EQ(readState(user).value_or(Json())["blockedReason"], "stopped");
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
    quit();

    start();
    ASSERT_TRUE(ui->waitForToolTip(toolTip("Services are stopped. Restart services in the app.")));
    ui->chooseMenuItem("Restart Service");
    ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));
    const auto restarted = readState(user);
    EXPECT_EQ((*restarted)["state"], "ready");
    EXPECT_EQ((*restarted)["autoStartBlocked"], false);
}

TEST_F(HostLifecycle, RestartStartsFreshWorkers) {
    // The restarted runtime stays short of ready until the test has looked at the menu while it starts.
    const auto go = user.root() / "runtime-go";
    // With the file already there the first start reaches ready; removing it before the restart
    // holds back only the second runtime.
    test::writeFile(go, "");
    user.writeScenario({{"runtime", {{"readyWhenFileExists", go.string()}}}});
    startReady();
    const auto before = readState(user);
    std::filesystem::remove(go);
    ui->chooseMenuItem("Restart Service");
    ASSERT_TRUE(ui->waitForToolTip(toolTip("Starting the runtime…")));
    // While starting, the service can be stopped but not paused.
    const Json menu = ui->request(Json{{"op", "openMenu"}})["menu"];
    std::map<std::string, bool> enabled;
    for (const Json& item : menu)
        if (item.contains("title") && item["title"].is_string())
            enabled[item["title"].get<std::string>()] = item.value("enabled", false);
    // Presence is asserted first because operator[] on the map adds a missing title as false,
    // which would let the "Pause New Actions" check pass without such an item.
    ASSERT_TRUE(enabled.contains("Pause New Actions")) << menu.dump();
    ASSERT_TRUE(enabled.contains("Emergency Stop")) << menu.dump();
    EXPECT_FALSE(enabled["Pause New Actions"]);
    EXPECT_TRUE(enabled["Emergency Stop"]);
    test::writeFile(go, "");
    ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));
    const auto after = waitForPhase(user, "ready");
    ASSERT_TRUE(after);
    // The executables are the same in both runs, so it is details such as the pids that tell the
    // new workers from the old.
    EXPECT_NE((*after)["workers"], (*before)["workers"]);
}

} // namespace
} // namespace tessary::e2e
