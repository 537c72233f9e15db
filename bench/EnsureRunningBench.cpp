// "TessaryHost --ensure-running" against a host that is already ready, against /bin/true, as whole processes: what a
// command-line caller pays before every piece of work. Runs alternate so that both sides see the same machine
// load; medians are compared. The executable's bare start (an unknown command line, status 2) is shown beside them.
//
// The ready host here is a stand-in that the benchmark makes: a copy of the executable in a package of its own,
// kept alive in its paste-session mode, named by a ready state file, with a runtime socket that listens. The
// ensure-running side does all of its real work against it: session and identity checks, package validation,
// the state file read twice, the gate, the host lock probe and the socket probe.
//
//   EnsureRunningBench [runs]
//   EnsureRunningBench --hold    sets up, prints the command line to profile (perf stat, strace) and waits for a
//                                line on standard input
#include "core/base/HostPaths.h"
#include "core/startup/HostProcessIdentity.h"
#include "core/startup/HostStartupState.h"
#include "core/startup/HostStartupStore.h"
#include "platform/SecuritySession.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path host{TESSARY_HOST_EXECUTABLE};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "EnsureRunningBench: %s\n", what.c_str());
    std::exit(1);
}

void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
}

// Starts `command` with standard output into `output` (or the null device) and standard input from `input` (or
// the null device); gives its pid.
pid_t start(const std::vector<std::string>& command, const std::vector<std::string>& environment, int input = -1,
            const char* output = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& argument : command)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        fail("cannot start " + command[0]);
    return pid;
}

int wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Side {
    std::string name;
    std::function<bool()> once;
    std::vector<double> milliseconds;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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

} // namespace

int main(int argc, char** argv) {
    const bool hold = argc > 1 && std::string(argv[1]) == "--hold";
    const int runs = argc > 1 && !hold ? std::max(1, std::atoi(argv[1])) : 301;
    leaveRoot();
    char pattern[] = "/tmp/tessary-ensure-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        fail("mkdtemp");
    const fs::path dir = pattern;
    const fs::path home = dir / "home";
    const fs::path app = dir / "Tessary.app";
    const fs::path executable = app / "Contents/MacOS/TessaryHost";
    const fs::path resources = app / "Contents/Resources";

    // The package.
    fs::create_directories(executable.parent_path());
    fs::copy_file(host, executable);
    fs::permissions(executable, fs::perms(0755));
    writeFile(app / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.veltrano.tessary</string>"
              "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
              "<key>CFBundleExecutable</key><string>TessaryHost</string></dict></plist>\n",
              fs::perms(0644));
    for (const char* tool : {"bin/cua-driver", "bin/node", "bin/tessary"})
        writeFile(resources / tool, "#!/bin/sh\nexit 0\n", fs::perms(0755));
    writeFile(resources / "runtime/host.js", "//\n", fs::perms(0644));
    writeFile(resources / "runtime/cli.js", "//\n", fs::perms(0644));
    writeFile(resources / "build-receipt.json", "{\"owner\":\"tessary-package-v1\"}", fs::perms(0644));

    const tessary::HostPaths paths(resources, home);
    fs::create_directories(paths.data());
    for (fs::path folder = paths.data(); folder != dir; folder = folder.parent_path())
        fs::permissions(folder, fs::perms(0700));

    const std::vector<std::string> environment{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "DISPLAY=:0",
                                               "XDG_RUNTIME_DIR=" + (dir / "run").string()};
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms(0700));

    // The ready host: the package's executable, alive and waiting on a pipe.
    int hostInput[2];
    if (pipe2(hostInput, O_CLOEXEC) != 0)
        fail("pipe");
    const pid_t hostPid = start({executable.string(), "--paste-session"}, environment, hostInput[0]);
    close(hostInput[0]);
    const auto hostIdentity = tessary::HostProcessIdentity::read(hostPid);
    const auto session = tessary::platform::SecuritySession::caller();
    if (!hostIdentity || !session)
        fail("cannot read the stand-in host or the session");
    tessary::HostStartupStore(paths.data())
        .write(tessary::HostStartupState(*hostIdentity, session->sessionID, tessary::StartupPhase::ready));

    const int runtime = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    paths.runtimeSocket().copy(address.sun_path, sizeof address.sun_path - 1);
    if (runtime < 0 || bind(runtime, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(runtime, 4096) != 0 || chmod(paths.runtimeSocket().c_str(), 0600) != 0)
        fail("cannot listen on the runtime socket");
    // Each probe leaves a connection in the backlog; they are taken off so that it never fills.
    const auto drain = [runtime] {
        const int flags = fcntl(runtime, F_GETFL);
        fcntl(runtime, F_SETFL, flags | O_NONBLOCK);
        int connection;
        while ((connection = accept(runtime, nullptr, nullptr)) >= 0)
            close(connection);
    };

    const fs::path output = dir / "out";
    const auto ensureRunning = [&] {
        const int status = wait(start({executable.string(), "--ensure-running"}, environment, -1, output.c_str()));
        drain();
        return status == 0;
    };
    const auto bareStart = [&] { return wait(start({executable.string(), "--bench"}, environment)) == 2; };
    const auto trueProgram = [&] { return wait(start({"/bin/true"}, environment)) == 0; };

    if (!ensureRunning()) {
        std::ifstream in(output);
        std::string line;
        std::getline(in, line);
        fail("the ensure-running side failed: " + line);
    }

    if (hold) {
        std::printf("env -i");
        for (const auto& variable : environment)
            std::printf(" '%s'", variable.c_str());
        std::printf(" '%s' --ensure-running\n", executable.c_str());
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
    }
    const auto cleanUp = [&] {
        close(hostInput[1]);
        kill(hostPid, SIGKILL);
        wait(hostPid);
        close(runtime);
        fs::remove_all(dir);
    };
    if (hold) {
        cleanUp();
        return 0;
    }

    std::vector<Side> sides{{"TessaryHost --ensure-running (ready host)", ensureRunning, {}},
                            {"TessaryHost with an unknown argument (status 2)", bareStart, {}},
                            {"/bin/true", trueProgram, {}}};
    for (int i = 0; i < runs; ++i) {
        for (Side& side : sides) {
            const auto begin = Clock::now();
            if (!side.once())
                fail(side.name + " failed");
            side.milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
    }
    const double base = median(sides.back().milliseconds);
    std::printf("%d alternating runs each; medians\n", runs);
    for (const Side& side : sides)
        std::printf("  %-52s %7.3f ms  ratio %.2f\n", side.name.c_str(), median(side.milliseconds),
                    median(side.milliseconds) / base);
    std::printf("  goal: ensure-running <= 3.0 x /bin/true\n");

    cleanUp();
    return 0;
}
