// "TessaryHost --ensure-running" and "--recover-fault" as a command-line caller runs them, against the real host of
// the development package and its stand-in workers. Both modes refuse root, so as root each test runs again as an
// unprivileged user (TESSARY_RUN_UNPRIVILEGED).
#include "core/startup/HostFaultRecoveryLimiter.h"
#include "core/startup/HostStartupGate.h"
#include "tests/e2e/support/E2ESupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string readyLine = R"({"ok":true,"state":"ready"})";

std::string failureLine(const std::string& code, const std::string& message) {
    return R"({"ok":false,"code":")" + code + R"(","message":")" + message + "\"}";
}

const std::string failedLine = failureLine(
    "failed",
    "Tessary failed. Run CLI recover or restart services in the local app; do not replay the previous action.");
const std::string pausedLine = failureLine("paused", "Tessary is paused. Resume it in the local app.");
const std::string stoppedLine = failureLine("stopped", "Tessary was stopped. Restart services in the local app.");
const std::string recoveryFailedLine =
    failureLine("recovery_failed",
                "Tessary could not recover its workers. Check the local app; do not replay the previous action.");
const std::string recoveryLimitedLine = failureLine(
    "recovery_limited", "Tessary fault recovery is limited to three attempts per minute. Wait before trying again.");

std::vector<std::string> splitNul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    while (begin < bytes.size()) {
        const auto end = bytes.find('\0', begin);
        parts.push_back(bytes.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return parts;
}

std::vector<std::string> commandLine(pid_t pid) {
    return splitNul(test::readFile("/proc/" + std::to_string(pid) + "/cmdline"));
}

// What a command-line caller of `user` runs in: the user's environment and a graphic session.
std::vector<std::string> callerEnvironment(const TestUser& user) {
    return user.environment({{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}});
}

struct Outcome {
    std::optional<int> status;
    std::string output;
};

// One caller: runs the mode to its end and gives its status and everything it printed.
Outcome call(const TestUser& user, const std::string& mode) {
    Process caller(Package::executable().string(), {mode}, callerEnvironment(user), false);
    Outcome outcome;
    outcome.status = caller.waitForExit(60s);
    outcome.output = caller.remainingOutput(0ms);
    return outcome;
}

// The hosts of `user` that run now: the package's executable in its host modes, with the user's HOME. A launched
// host is nobody's child, so it is found this way.
std::vector<pid_t> hostsOf(const TestUser& user) {
    const std::string executable = fs::canonical(Package::executable()).string();
    const std::string home = "HOME=" + user.home().string();
    std::vector<pid_t> hosts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "exe", unreadable).string() != executable)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::vector<std::string> arguments = commandLine(pid);
        const bool hostMode = arguments.size() == 1 || (arguments.size() == 2 && arguments[1] == "--background");
        const std::vector<std::string> environment = splitNul(test::readFile(entry.path() / "environ"));
        if (hostMode && std::find(environment.begin(), environment.end(), home) != environment.end() &&
            !processGone(pid))
            hosts.push_back(pid);
    }
    return hosts;
}

// The processes holding a lock on the file at `path`, as the kernel lists them.
std::vector<pid_t> lockHolders(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return {};
    char device[32];
    std::snprintf(device, sizeof device, "%02x:%02x:", ::major(status.st_dev), ::minor(status.st_dev));
    const std::string file = device + std::to_string(status.st_ino);
    std::vector<pid_t> holders;
    std::istringstream locks(test::readFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:2e:5678 0 EOF"; waiters have "->" after the number.
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, inode;
        fields >> number >> kind >> mode >> access >> pid >> inode;
        if (kind != "->" && inode == file)
            holders.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    return holders;
}

Json stateOf(const TestUser& user) {
    return Json::parse(test::readFile(user.stateFile()), nullptr, false);
}

// The state file's `key` ("state", "blockedReason") becomes `value`.
bool waitForState(const TestUser& user, const std::string& key, const std::string& value) {
    return test::waitUntil(
        [&] {
            const Json current = stateOf(user);
            return current.is_object() && current.value(key, "") == value;
        },
        defaultDeadline);
}

std::vector<pid_t> workersOf(const Json& state) {
    std::vector<pid_t> workers;
    for (const Json& worker : state.value("workers", Json::array()))
        workers.push_back(worker.at("pid").get<pid_t>());
    return workers;
}

class EnsureRunning : public ::testing::Test {
protected:
    // Every test names a scenario file, so that it can change what the next workers do.
    EnsureRunning() { user_.writeScenario(Json::object()); }

    ~EnsureRunning() override {
        // Launched hosts outlive their callers; the user's leftover workers go with the user.
        for (const pid_t host : hostsOf(user_)) {
            ::kill(host, SIGKILL);
            test::waitUntil([host] { return processGone(host); }, defaultDeadline);
        }
    }

    // Launches the host through the mode itself and gives it.
    pid_t launch() {
        const Outcome outcome = call(user_, "--ensure-running");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, readyLine + "\n");
        const std::vector<pid_t> hosts = hostsOf(user_);
        EXPECT_EQ(hosts.size(), 1u);
        return hosts.empty() ? -1 : hosts.front();
    }

    // The running host fails for real: its runtime dies.
    void failHost() {
        const Json state = AgentClient(user_).request(Json{{"op", "state"}});
        ASSERT_TRUE(state.contains("pid")) << state;
        ASSERT_EQ(::kill(state["pid"].get<pid_t>(), SIGKILL), 0);
        ASSERT_TRUE(waitForState(user_, "state", "failed")) << stateOf(user_);
    }

    TestUser user_;
};

TEST_F(EnsureRunning, WithoutAHostLaunchesOneInTheBackground) {
    TESSARY_RUN_UNPRIVILEGED();
    Process caller(Package::executable().string(), {"--ensure-running"}, callerEnvironment(user_));
    EXPECT_EQ(caller.waitForExit(60s), 0);
    EXPECT_EQ(caller.readLine(0ms), readyLine);
    // The caller has ended and nothing holds its output any more: a reader of its output is not kept waiting.
    EXPECT_TRUE(caller.outputClosed());
    EXPECT_EQ(caller.remainingOutput(0ms), "");

    const std::vector<pid_t> hosts = hostsOf(user_);
    ASSERT_EQ(hosts.size(), 1u);
    const pid_t host = hosts.front();
    EXPECT_EQ(commandLine(host),
              (std::vector<std::string>{fs::canonical(Package::executable()).string(), "--background"}));
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        std::error_code error;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(host) + "/fd/" + std::to_string(descriptor), error),
                  "/dev/null")
            << descriptor;
    }
    EXPECT_EQ(lockHolders(user_.dataDirectory() / "host.lock"), std::vector<pid_t>{host});

    // Ready, as the caller said: the state file names this host and the runtime answers on its socket.
    const Json state = stateOf(user_);
    EXPECT_EQ(state.value("state", ""), "ready");
    EXPECT_EQ(state["process"].value("pid", 0), host);
    AgentClient agent(user_, 0ms);
    ASSERT_TRUE(agent.connected());
    EXPECT_EQ(agent.request(Json{{"op", "state"}}).value("ready", false), true);

    // A second caller finds it.
    EXPECT_EQ(call(user_, "--ensure-running").output, readyLine + "\n");
    EXPECT_EQ(hostsOf(user_), std::vector<pid_t>{host});
}

TEST_F(EnsureRunning, SixteenCallersAtOnceLaunchOneHost) {
    TESSARY_RUN_UNPRIVILEGED();
    // Each waits in a shell for the word to go, so that all sixteen start the mode together.
    std::vector<std::unique_ptr<Process>> callers;
    for (int i = 0; i < 16; ++i)
        callers.push_back(std::make_unique<Process>(
            "/bin/sh",
            std::vector<std::string>{"-c", "read go && exec \"$0\" --ensure-running", Package::executable().string()},
            callerEnvironment(user_)));
    for (const auto& caller : callers)
        ASSERT_TRUE(caller->writeLine("go"));
    for (const auto& caller : callers) {
        EXPECT_EQ(caller->waitForExit(60s), 0);
        EXPECT_EQ(caller->readLine(0ms), readyLine);
    }

    const std::vector<pid_t> hosts = hostsOf(user_);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(lockHolders(user_.dataDirectory() / "host.lock"), hosts);
    EXPECT_EQ(stateOf(user_)["process"].value("pid", 0), hosts.front());
    // One host started one runtime.
    EXPECT_EQ(ControlLog(user_).count("host_features"), 1u);
}

TEST_F(EnsureRunning, RecoverFaultRestartsAFailedHostThreeTimesAMinute) {
    TESSARY_RUN_UNPRIVILEGED();
    const pid_t host = launch();
    // The host counts the minute from when it admits the first request, which is after this.
    std::optional<std::chrono::steady_clock::time_point> firstRequest;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        failHost();
        const Outcome failed = call(user_, "--ensure-running");
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.output, failedLine + "\n");

        if (!firstRequest)
            firstRequest = std::chrono::steady_clock::now();
        const Outcome recovered = call(user_, "--recover-fault");
        EXPECT_EQ(recovered.status, 0);
        EXPECT_EQ(recovered.output, readyLine + "\n");
        // The same host restarted its workers: one request, one restart.
        EXPECT_EQ(hostsOf(user_), std::vector<pid_t>{host});
        EXPECT_EQ(stateOf(user_).value("state", ""), "ready");
        EXPECT_EQ(ControlLog(user_).count("host_features"), static_cast<std::size_t>(attempt + 1));
    }

    // A fourth request within the minute is refused, and the host stays failed. A machine so loaded that the three
    // recoveries took the whole minute cannot show the limit: the first attempt has rightly expired by then.
    failHost();
    // Ten seconds are left for the fourth request to reach the host.
    const auto window = std::chrono::duration<double>(HostFaultRecoveryLimiter::windowSeconds - 10);
    if (std::chrono::steady_clock::now() - *firstRequest >= window)
        GTEST_SKIP() << "three recoveries took longer than the limiter's minute; the limit cannot be observed";
    const Outcome limited = call(user_, "--recover-fault");
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.output, recoveryLimitedLine + "\n");
    EXPECT_EQ(stateOf(user_).value("state", ""), "failed");
    EXPECT_EQ(ControlLog(user_).count("host_features"), 4u);
}

TEST_F(EnsureRunning, RecoveryFailsWhenTheRestartedServiceFailsAgain) {
    TESSARY_RUN_UNPRIVILEGED();
    const pid_t host = launch();
    // From now on every runtime dies before it is ready.
    user_.writeScenario(Json{{"runtime", {{"exitBeforeReady", {{"afterSeconds", 0.1}, {"status", 3}}}}}});
    failHost();
    const Outcome outcome = call(user_, "--recover-fault");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, recoveryFailedLine + "\n");
    EXPECT_EQ(hostsOf(user_), std::vector<pid_t>{host});
    EXPECT_EQ(stateOf(user_).value("state", ""), "failed");
}

// The person blocked the host in its menu. Callers are answered from the block reason in the state file at once,
// although the startup gate is held for the whole test.
TEST_F(EnsureRunning, APausedOrStoppedHostIsReportedWithoutTheGate) {
    TESSARY_RUN_UNPRIVILEGED();
    const pid_t host = launch();
    AutomationClient ui(user_);
    ASSERT_TRUE(ui.connected());
    const HostStartupGate gate(user_.dataDirectory(), 0);

    struct Case {
        const char* menuItem;
        const char* state;
        const std::string& line;
    };
    for (const Case& current :
         {Case{"Pause New Actions", "paused", pausedLine}, Case{"Emergency Stop", "stopped", stoppedLine}}) {
        SCOPED_TRACE(current.menuItem);
        const Json chosen = ui.chooseMenuItem(current.menuItem);
        EXPECT_EQ(chosen.value("ok", false), true) << chosen;
        ASSERT_TRUE(waitForState(user_, "blockedReason", current.state)) << stateOf(user_);
        for (const char* mode : {"--ensure-running", "--recover-fault"}) {
            const Outcome outcome = call(user_, mode);
            EXPECT_EQ(outcome.status, 1) << mode;
            EXPECT_EQ(outcome.output, current.line + "\n") << mode;
        }
    }
    EXPECT_EQ(hostsOf(user_), std::vector<pid_t>{host});
}

TEST_F(EnsureRunning, WorkersOfADeadHostHoldBackTheLaunch) {
    TESSARY_RUN_UNPRIVILEGED();
    // Workers that outlive their host: they do not end when the host's pipes close.
    user_.writeScenario(Json{{"driver", {{"ignoreEndOfInput", true}}}, {"runtime", {{"ignoreEndOfInput", true}}}});
    const pid_t oldHost = launch();
    const std::vector<pid_t> workers = workersOf(stateOf(user_));
    ASSERT_EQ(workers.size(), 2u);
    ASSERT_EQ(::kill(oldHost, SIGKILL), 0);
    ASSERT_TRUE(test::waitUntil([&] { return processGone(oldHost); }, defaultDeadline));

    Process caller(Package::executable().string(), {"--ensure-running"}, callerEnvironment(user_), false);
    // A while of the caller's rounds: nothing is launched while the old workers run.
    EXPECT_FALSE(test::waitUntil([&] { return !hostsOf(user_).empty() || !caller.running(); }, 1500ms));
    for (const pid_t worker : workers)
        EXPECT_FALSE(processGone(worker)) << worker;

    for (const pid_t worker : workers)
        ::kill(worker, SIGKILL);
    EXPECT_EQ(caller.waitForExit(60s), 0);
    EXPECT_EQ(caller.readLine(0ms), readyLine);
    const std::vector<pid_t> hosts = hostsOf(user_);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_NE(hosts.front(), oldHost);
    EXPECT_EQ(stateOf(user_)["process"].value("pid", 0), hosts.front());
}

// The pids of a host's workers stay in the state file after it quit. A process that took one over and that the user
// may not inspect (pid 1 is another user's; pid 2 is the kernel's thread kthreadd) is no old worker of the user's
// and holds nothing back.
TEST_F(EnsureRunning, PidsOfOldWorkersTakenOverByOthersDoNotHoldBackTheLaunch) {
    TESSARY_RUN_UNPRIVILEGED();
    const pid_t oldHost = launch();
    ASSERT_EQ(::kill(oldHost, SIGTERM), 0);
    ASSERT_TRUE(test::waitUntil([&] { return processGone(oldHost); }, defaultDeadline));
    // The workers the host recorded last, with those pids; a worker that ended first may have been left out.
    Json state = stateOf(user_);
    ASSERT_EQ(state.value("state", ""), "exited") << state;
    const Json& host = state["process"];
    Json workers = Json::array();
    for (const auto& [pid, executable] : {std::pair{1, Package::driver()}, std::pair{2, Package::node()}})
        workers.push_back({{"pid", pid},
                           {"uid", host["uid"]},
                           {"startTimeMicroseconds", host["startTimeMicroseconds"]},
                           {"executable", fs::canonical(executable).string()}});
    state["workers"] = workers;
    test::writeFile(user_.stateFile(), state.dump());
    ASSERT_EQ(::chmod(user_.stateFile().c_str(), 0600), 0);

    EXPECT_NE(launch(), oldHost);
}

} // namespace
} // namespace tessary::e2e
