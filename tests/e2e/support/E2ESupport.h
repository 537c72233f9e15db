#pragma once

// End-to-end test support: the development package, a private user account per test, processes started the way
// the host or a person starts them, and clients of the host's automation socket and of the stand-in runtime's agent
// socket. docs/standins.md describes the stand-ins these tests drive.

#include "tests/support/TestSupport.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tessary::e2e {

using Json = nlohmann::json;
using Milliseconds = std::chrono::milliseconds;

// Generous: the suites also run under the sanitizers on a busy machine. Nothing waits this long when all is well.
inline constexpr Milliseconds defaultDeadline = std::chrono::seconds(30);

// The development package Tessary.app in the build folder.
namespace Package {
std::filesystem::path directory();     // Tessary.app
std::filesystem::path executable();    // Contents/MacOS/TessaryHost
std::filesystem::path resources();     // Contents/Resources
std::filesystem::path driver();        // Resources/bin/cua-driver
std::filesystem::path node();          // Resources/bin/node
std::filesystem::path runtimeScript(); // Resources/runtime/host.js
std::filesystem::path cliScript();     // Resources/runtime/cli.js
std::filesystem::path cli();           // Resources/bin/tessary
} // namespace Package

// One person's account for one test: HOME and the XDG folders in a fresh temporary directory, nothing else shared
// with other tests. The data directory is not created; the host (or the test) makes it.
class TestUser {
public:
    TestUser();
    // Ends every process still running for this user (see leftoverProcesses) so no test leaks workers.
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    // ~/Library/Application Support/Tessary of this user.
    std::filesystem::path dataDirectory() const;
    // Creates the data directory with mode 0700, as the host does.
    void createDataDirectory() const;
    std::string driverSocket() const;
    std::string runtimeSocket() const;
    std::string uiSocket() const;
    std::filesystem::path stateFile() const; // host-state.json
    // Where the stand-in runtime appends the control lines it receives unless the scenario names another file.
    std::filesystem::path controlLog() const;

    // Writes the scenario both stand-ins read (docs/standins.md); from then on `environment()` names it.
    void writeScenario(const Json& scenario);
    std::filesystem::path scenarioFile() const { return root() / "scenario.json"; }

    // This test process's environment with HOME and the XDG folders of this user, TESSARY_STANDIN_SCENARIO when a
    // scenario was written, and `extra` added or replaced ("NAME=value" entries).
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;
    // What the host gives a worker: `environment()` filtered and completed as for every child of the host.
    std::vector<std::string> workerEnvironment(const std::map<std::string, std::string>& extra = {}) const;

    // Processes whose command line names this user's data directory: the workers of its hosts and whatever they
    // started themselves.
    std::vector<pid_t> leftoverProcesses() const;
    // Processes running with this user's HOME whose command line contains `part`: what the host started that does
    // not name the data directory (the command-line tool the panes run, for one).
    std::vector<pid_t> processesRunning(const std::string& part) const;

private:
    test::TempDir root_;
    bool scenario_ = false;
};

// A program started with its standard streams on pipes (or its output in a file), in a process group of its own.
class Process {
public:
    // Starts `executable` with `arguments` and exactly the "NAME=value" entries of `environment`. Standard input is
    // a pipe (`pipeInput`) or the null device; output and errors go to pipes unless `outputFile` is given, which
    // then receives both.
    Process(const std::string& executable, const std::vector<std::string>& arguments,
            std::vector<std::string> environment, bool pipeInput = true,
            std::optional<std::filesystem::path> outputFile = std::nullopt);
    // Kills the whole process group if it still runs, and reaps the process.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of `bytes` to standard input; false once nobody reads it.
    bool write(std::string_view bytes);
    bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }
    bool writeJSON(const Json& message) { return writeLine(message.dump()); }
    void closeInput();

    // The next line of standard output without its line feed; nothing at end of output or after `timeout`.
    std::optional<std::string> readLine(Milliseconds timeout = defaultDeadline);
    // The next line parsed as JSON (a line that is not JSON gives a discarded value).
    std::optional<Json> readJSON(Milliseconds timeout = defaultDeadline);
    // Reads lines until one satisfies `match` and gives it; the lines before it are passed over.
    std::optional<Json> readJSONUntil(const std::function<bool(const Json&)>& match,
                                      Milliseconds timeout = defaultDeadline);
    // Everything on standard error so far (collected without blocking).
    std::string errorOutput();
    // Reads standard output to its end (or the deadline) and gives what was not read before.
    std::string remainingOutput(Milliseconds timeout = defaultDeadline);
    // Whether standard output and error are both at their end now, without waiting: every process that held them
    // has closed them. What was written meanwhile stays readable.
    bool outputClosed();

    bool signal(int number);
    bool signalGroup(int number);
    bool running();
    // The exit status, or 128 + the signal number that ended it; nothing when it still runs after `timeout`.
    std::optional<int> waitForExit(Milliseconds timeout = defaultDeadline);
    // SIGTERM, then SIGKILL after `grace`; gives how it ended, as waitForExit does.
    int stop(Milliseconds grace = std::chrono::seconds(10));

private:
    bool readMore(int descriptor, std::string& into, std::chrono::steady_clock::time_point deadline);
    static bool atEnd(int descriptor, std::string& into);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::string outputBuffer_;
    std::string errorBuffer_;
    std::optional<int> status_;
};

// Contents/MacOS/TessaryHost of the package, started for `user` with `arguments` (none: the host mode), its
// output and errors in a file. Stopped on destruction like Process.
class HostProcess : public Process {
public:
    explicit HostProcess(TestUser& user, const std::vector<std::string>& arguments = {},
                         const std::map<std::string, std::string>& extraEnvironment = {});
    // What the host wrote to its standard output and error so far.
    std::string output() const;

private:
    HostProcess(TestUser& user, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& extraEnvironment, std::filesystem::path outputFile);
    static int nextOutputNumber();

    std::filesystem::path outputFile_;
};

// The stand-in workers started as the host starts them: the same command lines, environment and pipes.
std::unique_ptr<Process> startDriver(const TestUser& user, const std::map<std::string, std::string>& extra = {});
std::unique_ptr<Process> startRuntime(const TestUser& user, const std::map<std::string, std::string>& extra = {});
// The control line the host writes first to every runtime.
Json hostFeaturesLine();

// A line-based JSON client of a Unix-domain socket: one request line out, reply lines back.
class LineClient {
public:
    // Connects to `path`, trying again until something accepts there or `timeout` passes.
    explicit LineClient(const std::string& path, Milliseconds timeout = defaultDeadline);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return descriptor_ >= 0; }
    bool send(const Json& message);
    bool sendRaw(std::string_view bytes);
    // The next line parsed as JSON; nothing at end of stream or after `timeout`.
    std::optional<Json> receive(Milliseconds timeout = defaultDeadline);
    // `send`, then `receive`; a discarded value when either fails.
    Json request(const Json& message, Milliseconds timeout = defaultDeadline);

private:
    int descriptor_ = -1;
    std::string buffer_;
};

// A client of the host's automation socket ui.sock (docs/automation.md).
class AutomationClient : public LineClient {
public:
    explicit AutomationClient(const TestUser& user, Milliseconds timeout = defaultDeadline)
        : LineClient(user.uiSocket(), timeout) {}
    explicit AutomationClient(const std::string& path, Milliseconds timeout = defaultDeadline)
        : LineClient(path, timeout) {}

    Json snapshot() { return request(Json{{"op", "snapshot"}}); }
    // Polls snapshots until `condition` holds for one, and gives it.
    std::optional<Json> waitForSnapshot(const std::function<bool(const Json&)>& condition,
                                        Milliseconds timeout = defaultDeadline);
    // The status item's tool tip becomes exactly `toolTip`.
    bool waitForToolTip(const std::string& toolTip, Milliseconds timeout = defaultDeadline);
    // An alert is on screen (with this message text, when one is given); gives the alert.
    std::optional<Json> waitForAlert(const std::string& messageText = {}, Milliseconds timeout = defaultDeadline);
    bool waitForNoAlert(Milliseconds timeout = defaultDeadline);
    // Clicks button `index` (0-based) of the alert on screen.
    Json respond(int index) { return request(Json{{"op", "respond"}, {"button", index}}); }
    Json chooseMenuItem(const std::string& title) { return request(Json{{"op", "chooseMenuItem"}, {"title", title}}); }
};

// A simulated agent on the stand-in runtime's socket (the agent protocol of docs/standins.md).
class AgentClient : public LineClient {
public:
    explicit AgentClient(const TestUser& user, Milliseconds timeout = defaultDeadline)
        : LineClient(user.runtimeSocket(), timeout) {}
    explicit AgentClient(const std::string& path, Milliseconds timeout = defaultDeadline) : LineClient(path, timeout) {}

    // Sends a request that waits for the host ("pair", "grant", "foreground", "control") and gives the runtime's
    // immediate reply: {"ok":true,"pending":true,…ids} or a refusal.
    Json begin(const Json& request) { return this->request(request); }
    // The final reply of the request begun last: the host's decision, a withdrawal or a control acknowledgement.
    std::optional<Json> result(Milliseconds timeout = defaultDeadline) { return receive(timeout); }
};

// The stand-in runtime's log of received control lines, read while the host runs.
class ControlLog {
public:
    explicit ControlLog(std::filesystem::path path) : path_(std::move(path)) {}
    explicit ControlLog(const TestUser& user) : path_(user.controlLog()) {}

    // Every line received so far, as received (without its line feed).
    std::vector<std::string> lines() const;
    // The lines parsed (a line that is not JSON gives a discarded value).
    std::vector<Json> entries() const;
    std::size_t count(const std::string& command) const;
    // The parsed lines whose command begins with `prefix` ("pair_": every decision on a pairing), in order.
    std::vector<Json> commandsStartingWith(const std::string& prefix) const;
    // Waits for a line at index `from` or later that satisfies `match`; gives it with its index.
    std::optional<std::pair<std::size_t, Json>> waitFor(const std::function<bool(const Json&)>& match,
                                                        std::size_t from = 0,
                                                        Milliseconds timeout = defaultDeadline) const;
    std::optional<std::pair<std::size_t, Json>> waitForCommand(const std::string& command, std::size_t from = 0,
                                                               Milliseconds timeout = defaultDeadline) const;

private:
    std::filesystem::path path_;
};

// Polls `probe` every 20 ms until it gives a value or `timeout` passes.
template <typename T>
std::optional<T> waitForValue(const std::function<std::optional<T>()>& probe, Milliseconds timeout = defaultDeadline) {
    std::optional<T> value;
    test::waitUntil(
        [&] {
            value = probe();
            return value.has_value();
        },
        timeout);
    return value;
}

// A zip of `folder` with the folder itself at the top, files stored as they are (as release packages are made).
// Throws std::runtime_error.
void zipFolder(const std::filesystem::path& folder, const std::filesystem::path& zip);

// The process `pid` no longer exists (a zombie of someone else's counts as gone).
bool processGone(pid_t pid);

} // namespace tessary::e2e
