#pragma once

// What the benchmarks of the running host share: a private user in a temporary folder (HOME, XDG folders, never the
// real home), the host started from the development package in its background mode exactly as a login starts it,
// and the wait for it to be ready.

#include "bench/BenchCleanup.h"
#include "core/base/HostPaths.h"
#include "core/startup/HostStartupState.h"
#include "core/startup/HostStartupStore.h"
#include "platform/CStringArray.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessary::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(const std::string& what) {
    failBenchmark("benchmark", what);
}

inline const fs::path packageDirectory{TESSARY_PACKAGE_DIR};

// The whole file; empty when it cannot be read.
inline std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Polls `condition` every 2 ms until it holds (true) or `seconds` pass (false).
inline bool waitFor(const std::function<bool()>& condition, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// `environment` ("NAME=value" entries) with `variables` replaced; an empty value removes the variable.
inline std::vector<std::string> withVariables(std::vector<std::string> environment,
                                              const std::map<std::string, std::string>& variables) {
    std::erase_if(environment, [&](const std::string& entry) {
        const auto equals = entry.find('=');
        return variables.count(entry.substr(0, equals)) != 0;
    });
    for (const auto& [name, value] : variables)
        if (!value.empty())
            environment.push_back(name + "=" + value);
    return environment;
}

// A person's account for one run: everything under one temporary folder, removed at the end.
class BenchUser {
public:
    BenchUser() {
        char pattern[] = "/tmp/tessary-host-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            fail("mkdtemp");
        root_ = pattern;
        removal_ = std::make_unique<OnFailure>([root = root_] {
            killProcessesNaming(root);
            std::error_code ignored;
            fs::remove_all(root, ignored);
        });
        fs::create_directories(home() / ".config");
        fs::create_directories(root_ / "runtime");
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
    }
    ~BenchUser() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    BenchUser(const BenchUser&) = delete;
    BenchUser& operator=(const BenchUser&) = delete;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path dataDirectory() const { return HostPaths(packageDirectory / "Contents/Resources", home()).data(); }
    std::string runtimeSocket() const { return (dataDirectory() / "runtime.sock").string(); }

    // This process's environment with HOME and the XDG folders of this user; a scenario of the caller's is dropped
    // so that the stand-ins behave as in a demonstration.
    std::vector<std::string> environment() const {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable(*entry);
            const auto equals = variable.find('=');
            if (equals != std::string::npos)
                variables[variable.substr(0, equals)] = variable.substr(equals + 1);
        }
        variables["HOME"] = home().string();
        variables["XDG_CONFIG_HOME"] = (home() / ".config").string();
        variables["XDG_CACHE_HOME"] = (home() / ".cache").string();
        variables["XDG_DATA_HOME"] = (home() / ".local/share").string();
        variables["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
        variables.erase("TESSARY_STANDIN_SCENARIO");
        std::vector<std::string> entries;
        for (const auto& [name, value] : variables)
            entries.push_back(name + "=" + value);
        return entries;
    }

private:
    fs::path root_;
    std::unique_ptr<OnFailure> removal_;
};

// Starts `command` with the given environment, its standard streams on the null device (or its output and errors
// appended to `log`), in a process group of its own (so that a stop reaches whatever it started); gives its pid.
inline pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                   const fs::path& log = {}) {
    const platform::CStringArray argv(command);
    const platform::CStringArray envp(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (log.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv.data()[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        fail("cannot start " + command[0]);
    return pid;
}

// Waits up to `seconds` for `pid` to end; reaps it. False when it still runs.
inline bool reap(pid_t pid, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SIGTERM to the process, then to its group when it does not end; SIGKILL to the group as the last resort.
inline void stopProcess(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!reap(pid, 10)) {
        ::kill(-pid, SIGKILL);
        reap(pid, 5);
    }
    // What it started and left behind in its group goes too.
    ::kill(-pid, SIGKILL);
}

inline bool socketAccepts(const std::string& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool connected =
        descriptor >= 0 && ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (descriptor >= 0)
        ::close(descriptor);
    return connected;
}

// An X server of the benchmark's own (Xvfb) on a free display, its log in the user's folder; it ends with the object.
class BenchDisplay {
public:
    explicit BenchDisplay(const BenchUser& user, const std::string& screen = "1280x1024x24") {
        for (int number = 300 + ::getpid() % 400;; ++number)
            if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) &&
                !fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
                name_ = ":" + std::to_string(number);
                break;
            }
        const fs::path log = user.root() / ("xvfb" + name_.substr(1) + ".log");
        // -noreset: a desktop always has clients (its window manager, its panels), so its X server never resets
        // when the last one leaves. A bare Xvfb does, for a tenth of a second or more, each time the host's display
        // check lets go of its connection, and the host's start would wait for those resets.
        pid_ = spawn({"Xvfb", name_, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, user.environment(), log);
        stop_ = std::make_unique<OnFailure>([pid = pid_] { stopProcess(pid); });
        if (!waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + name_.substr(1)); }, 10))
            fail("Xvfb did not start: " + readText(log));
    }
    ~BenchDisplay() { stopProcess(pid_); }
    BenchDisplay(const BenchDisplay&) = delete;
    BenchDisplay& operator=(const BenchDisplay&) = delete;

    // ":N"
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    std::unique_ptr<OnFailure> stop_;
};

// TessaryHost --background from the development package, for `user`; quit with SIGTERM at the end, as a logout
// quits it.
class BenchHost {
public:
    // `variables` are added to (or, empty, removed from) the user's environment; `log` receives what the host writes.
    explicit BenchHost(const BenchUser& user, const std::map<std::string, std::string>& variables = {},
                       const fs::path& log = {})
        : user_(user), pid_(spawn({(packageDirectory / "Contents/MacOS/TessaryHost").string(), "--background"},
                                  withVariables(user.environment(), variables), log)),
          stop_([pid = pid_] { stopProcess(pid); }) {}
    ~BenchHost() { stopProcess(pid_); }
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the state file says ready for this host and the runtime's socket accepts; ends the benchmark
    // when that does not happen within `seconds`.
    void waitUntilReady(double seconds = 60) const {
        const HostStartupStore store(user_.dataDirectory());
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            std::optional<HostStartupState> state;
            try {
                state = store.read();
            } catch (const std::exception&) {
                // Not there yet, or being replaced.
            }
            if (state && state->process.pid == pid_ && state->state == StartupPhase::ready &&
                socketAccepts(user_.runtimeSocket()))
                return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                fail("the host ended before it was ready");
            if (Clock::now() >= deadline)
                fail("the host was not ready within " + std::to_string(seconds) + " seconds");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // For a failure report: whether the host still runs (or how it ended) and what its state file says.
    std::string describe() const {
        std::string text;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            text = WIFSIGNALED(status) ? "the host was killed by signal " + std::to_string(WTERMSIG(status))
                                       : "the host exited with status " + std::to_string(WEXITSTATUS(status));
        else
            text = "the host still runs";
        std::FILE* file = std::fopen((user_.dataDirectory() / HostStartupStore::fileName).c_str(), "r");
        if (file != nullptr) {
            char bytes[4096];
            const std::size_t count = std::fread(bytes, 1, sizeof bytes - 1, file);
            std::fclose(file);
            text += "; host-state.json: " + std::string(bytes, count);
        }
        return text;
    }

private:
    const BenchUser& user_;
    pid_t pid_;
    OnFailure stop_;
};

// One JSON line each way over a connected Unix-domain socket, one request at a time.
class LineConnection {
public:
    explicit LineConnection(const std::string& path) {
        descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (descriptor_ < 0 || ::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("cannot connect to " + path);
    }
    ~LineConnection() { ::close(descriptor_); }
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    void send(const nlohmann::json& message) {
        const std::string line = message.dump() + "\n";
        if (::write(descriptor_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            fail("cannot write a request");
    }
    nlohmann::json receive() {
        while (true) {
            if (const auto feed = buffer_.find('\n'); feed != std::string::npos) {
                const std::string line = buffer_.substr(0, feed);
                buffer_.erase(0, feed + 1);
                return nlohmann::json::parse(line, nullptr, false);
            }
            char chunk[65536];
            const ssize_t count = ::read(descriptor_, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                fail("the peer closed its socket");
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }
    nlohmann::json request(const nlohmann::json& message) {
        send(message);
        return receive();
    }

private:
    int descriptor_ = -1;
    std::string buffer_;
};

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace tessary::bench
