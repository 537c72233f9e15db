// "TessaryHost --ensure-running" as a command-line caller pays for it, against the development package's real host
// and its stand-in workers, with baselines timed in the same run.
//
// Warm: against a host that is already ready, as whole processes, alternating with /bin/true (and the executable's
// bare start: an unknown argument, status 2) so that every side sees the same machine load. Goal: at most 3 times
// /bin/true at the median.
//
// Cold: no host, a fresh home each round, until the caller exits with success. While it runs the benchmark watches
// the data folder, which shows where the time goes: the host's first state, the driver's socket, the runtime's
// socket, the ready state, the caller's exit. The stand-in workers' own start-up (spawn to listening, as the host
// runs them, timed alone in alternating rounds) is subtracted. Goal: within the host's 0.1 s driver poll plus one
// 0.05 s round of the caller.
//
//   EnsureRunningBench [warm runs] [cold rounds]
//   EnsureRunningBench --hold    launches a ready host, prints the command line to profile (perf stat, strace) and
//                                waits for a line on standard input
#include "bench/BenchCleanup.h"
#include "core/base/HostPaths.h"
#include "core/startup/HostStartupStore.h"
#include "core/startup/LocalSocket.h"
#include "platform/CStringArray.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path package{TESSARY_PACKAGE_DIR};
const fs::path executable = package / "Contents/MacOS/TessaryHost";
const fs::path resources = package / "Contents/Resources";

[[noreturn]] void fail(const std::string& what) {
    tessary::bench::failBenchmark("EnsureRunningBench", what);
}

double millisecondsSince(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// Starts `command` with exactly `environment`; standard input from `input` and output to `output` (the null device
// when negative). Gives its pid.
pid_t start(const std::vector<std::string>& command, const std::vector<std::string>& environment, int input = -1,
            int output = -1) {
    const tessary::platform::CStringArray argv(command);
    const tessary::platform::CStringArray envp(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv.data()[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        fail("cannot start " + command[0]);
    return pid;
}

int wait(pid_t pid, int options = 0) {
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    if (waited == 0)
        return -2; // still running
    return waited < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}
double median(const std::vector<double>& values) {
    return percentile(values, 0.5);
}

// The ensure-running mode refuses root, so the benchmark runs as an ordinary user: when started as root it becomes
// "nobody" before it makes anything.
void leaveRoot() {
    if (geteuid() != 0)
        return;
    const uid_t nobody = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
        fail("cannot leave root");
    std::printf("(started as root; measuring as uid %u)\n", nobody);
}

// One person's account in the benchmark's folder: a home, a private runtime folder and a graphic session.
struct User {
    fs::path root;
    std::vector<std::string> environment;
    tessary::HostPaths paths;

    explicit User(const fs::path& folder)
        : root(folder), environment{"HOME=" + (folder / "home").string(), "PATH=/usr/bin:/bin", "DISPLAY=:0",
                                    "XDG_RUNTIME_DIR=" + (folder / "run").string()},
          paths(resources, folder / "home") {
        fs::create_directories(folder / "home");
        fs::create_directories(folder / "run");
        fs::permissions(folder / "run", fs::perms(0700));
    }

    int ensureRunning(int output = -1) const {
        return wait(start({executable.string(), "--ensure-running"}, environment, -1, output));
    }

    std::optional<tessary::HostStartupState> state() const {
        try {
            return tessary::HostStartupStore(paths.data()).read();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Ends the host and its workers at once (the orderly quit waits a second for them).
    void killHost() const {
        const auto current = state();
        if (!current)
            return;
        std::vector<pid_t> pids{current->process.pid};
        for (const auto& worker : current->workers.value_or(std::vector<tessary::HostProcessIdentity>{}))
            pids.push_back(worker.pid);
        for (const pid_t pid : pids)
            kill(pid, SIGKILL);
        for (const pid_t pid : pids)
            while (!gone(pid))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// The stand-in workers alone, started as the host starts them: milliseconds from spawn until each listens (the
// runtime: until it has written its ready line).
struct WorkerStart {
    double driver;
    double runtime;
};

WorkerStart timeWorkers(const User& user) {
    fs::create_directories(user.paths.data());
    fs::permissions(user.paths.data(), fs::perms(0700));
    tessary::HostPaths::Environment inherited;
    for (const auto& entry : user.environment)
        inherited[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    std::vector<std::string> environment;
    for (const auto& [name, value] : tessary::HostPaths::childEnvironment(inherited))
        environment.push_back(name + "=" + value);

    WorkerStart result{};
    int liveness[2];
    if (pipe2(liveness, O_CLOEXEC) != 0)
        fail("pipe");
    auto begin = Clock::now();
    const pid_t driver = start(
        [&] {
            std::vector<std::string> command{user.paths.driver().string()};
            for (const auto& argument : user.paths.driverArguments())
                command.push_back(argument);
            return command;
        }(),
        environment, liveness[0]);
    close(liveness[0]);
    while (!tessary::LocalSocket::acceptsConnections(user.paths.driverSocket()))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    result.driver = millisecondsSince(begin);

    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        fail("pipe");
    begin = Clock::now();
    const pid_t runtime = start(
        [&] {
            std::vector<std::string> command{user.paths.node().string()};
            for (const auto& argument : user.paths.runtimeArguments())
                command.push_back(argument);
            return command;
        }(),
        environment, input[0], output[1]);
    close(input[0]);
    close(output[1]);
    const std::string features = "{\"command\":\"host_features\",\"features\":[\"grant_request\"]}\n";
    if (write(input[1], features.data(), features.size()) != static_cast<ssize_t>(features.size()))
        fail("cannot write to the runtime");
    std::string events;
    char chunk[4096];
    while (events.find("\"event\":\"ready\"") == std::string::npos) {
        const ssize_t count = read(output[0], chunk, sizeof chunk);
        if (count <= 0)
            fail("the runtime ended before it was ready");
        events.append(chunk, static_cast<std::size_t>(count));
    }
    result.runtime = millisecondsSince(begin);

    close(input[1]);
    close(output[0]);
    close(liveness[1]);
    wait(runtime);
    wait(driver);
    return result;
}

// A cold call, watched through the data folder: milliseconds after the caller started at which each step was first
// seen.
struct ColdCall {
    double hostState = 0;     // the host wrote its first state
    double driverSocket = 0;  // the driver listens
    double runtimeSocket = 0; // the runtime listens
    double ready = 0;         // the state file says ready
    double exit = 0;          // the caller exited with success
};

ColdCall timeColdCall(const User& user) {
    ColdCall call;
    const fs::path data = user.paths.data();
    const auto begin = Clock::now();
    const pid_t caller = start({executable.string(), "--ensure-running"}, user.environment);
    const auto seen = [&](double& at, const std::function<bool()>& condition) {
        if (at == 0 && condition())
            at = millisecondsSince(begin);
    };
    struct stat status {};
    int exitStatus;
    while ((exitStatus = wait(caller, WNOHANG)) == -2) {
        seen(call.hostState, [&] { return stat((data / "host-state.json").c_str(), &status) == 0; });
        seen(call.driverSocket, [&] { return stat(user.paths.driverSocket().c_str(), &status) == 0; });
        seen(call.runtimeSocket, [&] { return stat(user.paths.runtimeSocket().c_str(), &status) == 0; });
        seen(call.ready, [&] {
            const auto state = user.state();
            return state && state->state == tessary::StartupPhase::ready;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    call.exit = millisecondsSince(begin);
    if (exitStatus != 0)
        fail("a cold call failed");
    return call;
}

struct Side {
    std::string name;
    std::function<bool()> once;
    std::vector<double> milliseconds;
};

} // namespace

int main(int argc, char** argv) {
    const bool hold = argc > 1 && std::string(argv[1]) == "--hold";
    const int warmRuns = argc > 1 && !hold ? std::max(1, std::atoi(argv[1])) : 301;
    const int coldRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    leaveRoot();
    char pattern[] = "/tmp/tessary-ensure-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        fail("mkdtemp");
    const fs::path dir = pattern;
    // A failure ends the run at once: the hosts of every round and the folder go with it.
    const tessary::bench::OnFailure removal([dir] {
        tessary::bench::killProcessesNaming(dir);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    });
    int round = 0;
    const auto freshUser = [&] { return User(dir / ("user-" + std::to_string(round++))); };

    if (hold) {
        const User user = freshUser();
        if (user.ensureRunning() != 0)
            fail("the host did not start");
        std::printf("env -i");
        for (const auto& variable : user.environment)
            std::printf(" '%s'", variable.c_str());
        std::printf(" '%s' --ensure-running\n", executable.c_str());
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        user.killHost();
        fs::remove_all(dir);
        return 0;
    }

    // Cold calls, alternating with the workers started alone.
    std::vector<ColdCall> calls;
    std::vector<WorkerStart> workers;
    for (int i = 0; i < coldRounds; ++i) {
        const User user = freshUser();
        calls.push_back(timeColdCall(user));
        user.killHost();
        workers.push_back(timeWorkers(freshUser()));
    }
    const auto column = [&](auto member) {
        std::vector<double> values;
        for (const ColdCall& call : calls)
            values.push_back(call.*member);
        return values;
    };
    std::vector<double> workerTotals, exits = column(&ColdCall::exit);
    for (const WorkerStart& worker : workers)
        workerTotals.push_back(worker.driver + worker.runtime);
    std::vector<double> driverStarts, runtimeStarts;
    for (const WorkerStart& worker : workers) {
        driverStarts.push_back(worker.driver);
        runtimeStarts.push_back(worker.runtime);
    }
    std::printf("Cold: no host, until the caller succeeds; %d rounds, medians in ms after the caller started\n",
                coldRounds);
    std::printf("  host wrote its first state %8.1f\n", median(column(&ColdCall::hostState)));
    std::printf("  driver listens             %8.1f\n", median(column(&ColdCall::driverSocket)));
    std::printf("  runtime listens            %8.1f\n", median(column(&ColdCall::runtimeSocket)));
    std::printf("  state file says ready      %8.1f\n", median(column(&ColdCall::ready)));
    std::printf("  caller exits, success      %8.1f   (p90 %.1f)\n", median(exits), percentile(exits, 0.9));
    std::printf("  stand-in workers alone: driver %.1f + runtime %.1f = %.1f\n", median(driverStarts),
                median(runtimeStarts), median(workerTotals));
    const double coldOverhead = median(exits) - median(workerTotals);
    std::printf("  cold call minus the workers' start-up %8.1f   goal <= 80.0 (%s; the driver's socket and the state "
                "file are noticed as they change, not at the next poll)\n",
                coldOverhead, coldOverhead <= 80.0 ? "met" : "not met");

    // Warm calls against one ready host.
    const User user = freshUser();
    if (user.ensureRunning() != 0)
        fail("the host did not start");
    const auto bareStart = [&] { return wait(start({executable.string(), "--bench"}, user.environment)) == 2; };
    const auto trueProgram = [&] { return wait(start({"/bin/true"}, user.environment)) == 0; };
    std::vector<Side> sides{
        {"TessaryHost --ensure-running (ready host)", [&] { return user.ensureRunning() == 0; }, {}},
        {"TessaryHost with an unknown argument (status 2)", bareStart, {}},
        {"/bin/true", trueProgram, {}}};
    for (int i = 0; i < warmRuns; ++i) {
        for (Side& side : sides) {
            const auto begin = Clock::now();
            if (!side.once())
                fail(side.name + " failed");
            side.milliseconds.push_back(millisecondsSince(begin));
        }
    }
    const double base = median(sides.back().milliseconds);
    const double baseP99 = percentile(sides.back().milliseconds, 0.99);
    std::printf("Warm: %d alternating runs each, whole processes\n", warmRuns);
    for (const Side& side : sides)
        std::printf("  %-50s median %6.3f ms  ratio %5.2f   p99 %6.3f ms  ratio %5.2f\n", side.name.c_str(),
                    median(side.milliseconds), median(side.milliseconds) / base, percentile(side.milliseconds, 0.99),
                    percentile(side.milliseconds, 0.99) / baseP99);
    std::printf("  goal: ensure-running <= 3.0 x /bin/true at the median\n");

    user.killHost();
    fs::remove_all(dir);
    return 0;
}
