#include "tests/e2e/host/HostTestSupport.h"

namespace tessary::e2e {
namespace {

using HostFailures = HostTest;

// Each way the running service can fail ends in `failed` with its own text, and takes the workers down.
TEST_F(HostFailures, EachFailureStopsTheServiceWithItsText) {
    const struct {
        const char* name;
        Json scenario;
        std::string status;
    } cases[] = {
        {"runtime exits before ready",
         {{"runtime", {{"exitBeforeReady", {{"afterSeconds", 0.2}, {"status", 3}}}}}},
         "The runtime exited; the service stopped and no action will be replayed."},
        // Ending right after "ready", the runtime is caught on its way out while the state is written.
        {"runtime exits right after ready",
         {{"runtime", {{"exitAfterReady", {{"afterSeconds", 0}, {"status", 0}}}}}},
         "The runtime exited; the service stopped and no action will be replayed."},
        {"driver exits",
         {{"driver", {{"exitAfterSeconds", 1.5}, {"exitStatus", 1}}}},
         "The desktop driver exited; the service stopped and no action will be replayed."},
        {"fatal",
         {{"runtime", {{"emitAfterReady", {R"({"event":"fatal","message":"Out of tokens"})"}}}}},
         "Out of tokens"},
        {"fatal without a message",
         {{"runtime", {{"emitAfterReady", {R"({"event":"fatal","message":null})"}}}}},
         "Cannot read runtime events: The runtime sent an invalid event."},
        {"not JSON",
         {{"runtime", {{"emitAfterReady", {"this is not JSON"}}}}},
         "Cannot read runtime events: The data couldn’t be read because it isn’t in the correct format."},
        {"oversize line",
         {{"runtime", {{"emitAfterReady", {{{"text", "x"}, {"repeat", 1048577}, {"newline", true}}}}}}},
         "Cannot read runtime events: A runtime event exceeded the size limit."},
        {"runtime never ready", {{"runtime", {{"ready", false}}}}, "The runtime did not start in time."},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        TestUser person;
        person.writeScenario(example.scenario);
        HostProcess process(person, {"--background"});
        AutomationClient client(person);
        EXPECT_TRUE(client.waitForToolTip(toolTip(example.status))) << client.snapshot()["statusItem"];
        const auto failed = waitForPhase(person, "failed");
        ASSERT_TRUE(failed);
        EXPECT_TRUE(test::waitUntil([&] { return person.leftoverProcesses().empty(); }));
    }
}

TEST_F(HostFailures, ADriverWithoutItsSocketTimesOutAndIsTerminated) {
    user.writeScenario({{"driver", {{"createSocket", false}}}});
    start();
    ASSERT_TRUE(ui->waitForToolTip(toolTip("Starting the desktop driver…")));
    EXPECT_TRUE(ui->waitForToolTip(toolTip("The desktop driver did not start in time."), std::chrono::seconds(40)));
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
    EXPECT_EQ(readState(user).value_or(Json())["state"], "failed");
    // Nothing is retried by itself; a restart is the person's to ask for.
    user.writeScenario(Json::object());
    ui->chooseMenuItem("Restart Service");
    EXPECT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));
}

TEST_F(HostFailures, AControlLineThatCannotBeWrittenStopsTheService) {
    user.writeScenario({{"runtime", {{"closeInputAfterReady", true}}}});
    startReady();
    ui->chooseMenuItem("Pause New Actions");
    EXPECT_TRUE(ui->waitForToolTip(toolTip("Cannot send a control command to the runtime.")));
    EXPECT_EQ(readState(user).value_or(Json())["state"], "failed");
}

TEST_F(HostFailures, AStateFileThatCannotBeWrittenStopsTheServiceUntilAWriteSucceeds) {
    startReady();
    // A folder where the file belongs: the store refuses to replace what is not a regular file, whoever runs the
    // test (a real failure of the write itself is the full disk below).
    std::filesystem::remove(user.stateFile());
    std::filesystem::create_directory(user.stateFile());
    ui->chooseMenuItem("Pause New Actions");
    const std::string failure =
        "Could not save the service state. Check the local data directory, then restart services.";
    ASSERT_TRUE(ui->waitForToolTip(toolTip(failure)));
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
    ui->chooseMenuItem("Restart Service"); // refused: the block cannot be cleared either
    EXPECT_EQ(statusLine(), toolTip(failure));
    std::filesystem::remove(user.stateFile());
    ui->chooseMenuItem("Restart Service");
    EXPECT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));
    EXPECT_EQ(readState(user).value_or(Json())["state"], "ready");
}

TEST_F(HostFailures, AFullDiskStopsTheServiceUntilAWriteSucceeds) {
    // The data directory is a small disk of its own; the runtime logs elsewhere, so that only the host's write
    // meets the full disk.
    user.createDataDirectory();
    const test::SmallFilesystem disk(user.dataDirectory(), 512 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason();
    user.writeScenario({{"runtime", {{"logFile", (user.root() / "control.log").string()}}}});
    startReady();
    const auto before = readState(user);
    ASSERT_TRUE(before);
    const auto filler = disk.fill("filler");
    ui->chooseMenuItem("Pause New Actions");
    const std::string failure =
        "Could not save the service state. Check the local data directory, then restart services.";
    ASSERT_TRUE(ui->waitForToolTip(toolTip(failure))) << host->output();
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
    // The file the host could not replace is still the last one written, whole.
    EXPECT_EQ(readState(user), before);
    std::filesystem::remove(filler);
    ui->chooseMenuItem("Restart Service");
    EXPECT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));
    EXPECT_EQ(readState(user).value_or(Json())["state"], "ready");
}

} // namespace
} // namespace tessary::e2e
