/*
 * Runs the packaged programs for end-to-end tests under a throwaway user and talks to them over
 * pipes, Unix sockets and a log file. TestUser supplies folders and environments, Process spawns a
 * child in its own process group and buffers its output, and HostProcess sends that output to a
 * file instead. LineClient exchanges JSON a line at a time, and AutomationClient and ControlLog
 * poll for a state to appear. Waits take a timeout and report running out of it as an empty result
 * rather than by throwing; a line that is not JSON becomes a discarded value, so callers test
 * is_object() before reading fields.
 */
#include "tests/e2e/support/E2ESupport.h"

#include "core/base/HostPaths.h"
#include "platform/CStringArray.h"
#include "platform/FileDescriptor.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace tessary::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait forever". The cap of 1 << 30
// milliseconds, about twelve days, keeps the conversion to int from overflowing.
int remainingMilliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Takes the first complete line out of the buffer, without its line feed. "a\nb" gives "a" and
// leaves "b", which stays until more bytes complete it.
std::optional<std::string> takeLine(std::string& buffer) {
    const auto end = buffer.find('\n');
    if (end == std::string::npos)
        return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

// The false turns off exceptions: bad input gives a discarded value, for which is_object() is
// false.
Json parseLine(const std::string& line) {
    return Json::parse(line, nullptr, false);
}

// Uses the shell's convention, so one int tells both endings apart: exit(3) gives 3, death by
// SIGKILL (9) gives 137.
int decodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// ---- The package

namespace Package {
// Fixed by the build; the other paths of the package derive from this one.
std::filesystem::path directory() {
    return TESSARY_PACKAGE_DIR;
}
std::filesystem::path executable() {
    return directory() / "Contents/MacOS/TessaryHost";
}
std::filesystem::path resources() {
    return directory() / "Contents/Resources";
}
std::filesystem::path driver() {
    return resources() / "bin/cua-driver";
}
std::filesystem::path node() {
    return resources() / "bin/node";
}
std::filesystem::path runtimeScript() {
    return resources() / "runtime/host.js";
}
std::filesystem::path cliScript() {
    return resources() / "runtime/cli.js";
}
std::filesystem::path cli() {
    return resources() / "bin/tessary";
}
} // namespace Package

// ---- The user

TestUser::TestUser() {
    for (const char* folder : {"home", "home/.config", "home/.cache", "home/.local/share", "runtime"})
        std::filesystem::create_directories(root() / folder);
    // The per-user runtime folder of the platform stand-ins must be private.
    std::filesystem::permissions(root() / "runtime", std::filesystem::perms::owner_all);
}

// Catches processes that outlived the one that started them. They need not be children of the
// test, so they are killed but not waited for.
TestUser::~TestUser() {
    for (const pid_t pid : leftoverProcesses())
        ::kill(pid, SIGKILL);
}

std::filesystem::path TestUser::dataDirectory() const {
    return home() / "Library/Application Support/Tessary";
}

void TestUser::createDataDirectory() const {
    std::filesystem::create_directories(dataDirectory());
    std::filesystem::permissions(dataDirectory(), std::filesystem::perms::owner_all);
}

std::string TestUser::driverSocket() const {
    return (dataDirectory() / "driver.sock").string();
}
std::string TestUser::runtimeSocket() const {
    return (dataDirectory() / "runtime.sock").string();
}
std::string TestUser::uiSocket() const {
    return (dataDirectory() / "ui.sock").string();
}
std::filesystem::path TestUser::stateFile() const {
    return dataDirectory() / "host-state.json";
}
std::filesystem::path TestUser::controlLog() const {
    return dataDirectory() / "standin-control.log";
}

// Affects environments made from now on: a process started earlier does not learn of the scenario,
// so write it before starting the host.
void TestUser::writeScenario(const Json& scenario) {
    test::writeFile(scenarioFile(), scenario.dump());
    scenario_ = true;
}

// Layers three sources, the later ones winning: the test's own environment, this user's folders,
// then extra. Redirecting HOME and the XDG folders keeps the programs out of the real user's
// files.
std::vector<std::string> TestUser::environment(const std::map<std::string, std::string>& extra) const {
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
    variables["XDG_RUNTIME_DIR"] = (root() / "runtime").string();
    // Without this, a scenario set in the environment of the test run itself would reach a user
    // that never wrote one.
    variables.erase("TESSARY_STANDIN_SCENARIO");
    if (scenario_)
        variables["TESSARY_STANDIN_SCENARIO"] = scenarioFile().string();
    for (const auto& [name, value] : extra)
        variables[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

// Passes the environment through HostPaths::childEnvironment(), so a worker started directly by a
// test gets what that function lets through. The extra variables go through it too.
std::vector<std::string> TestUser::workerEnvironment(const std::map<std::string, std::string>& extra) const {
    HostPaths::Environment inherited;
    for (const auto& entry : environment(extra)) {
        const auto equals = entry.find('=');
        // "=" is found each time, since environment() builds its entries with one.
        inherited[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : HostPaths::childEnvironment(inherited))
        entries.push_back(name + "=" + value);
    return entries;
}

// Finds processes by the data directory in their command line, read from /proc, so one that does
// not name the folder there is missed. The path contains a space, but arguments are separated by
// NUL bytes, so it stays in one piece and a plain search works.
std::vector<pid_t> TestUser::leftoverProcesses() const {
    const std::string marker = dataDirectory().string();
    std::vector<pid_t> found;
    // With an error code the iterator's constructor does not throw: where /proc cannot be opened
    // the loop sees no entries and the result is empty.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; this check also keeps std::stol from throwing
        // on names such as "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid())
            continue;
        const std::string commandLine = test::readFile(entry.path() / "cmdline");
        if (commandLine.find(marker) != std::string::npos && !processGone(pid))
            found.push_back(pid);
    }
    return found;
}

// Picks processes by this user's HOME as well as by their command line, so the same program
// started for another test is not counted.
std::vector<pid_t> TestUser::processesRunning(const std::string& part) const {
    // Entries of /proc/<pid>/environ and cmdline are separated by NUL bytes.
    const std::string homeEntry = std::string("HOME=") + home().string() + std::string(1, '\0');
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid())
            continue;
        // The leading NUL gives the first variable the same separator before it as the others.
        // Matching with a NUL on both sides means neither "OLDHOME=..." nor a longer path such as
        // ".../home2" passes for this user's home.
        const std::string environment = std::string(1, '\0') + test::readFile(entry.path() / "environ");
        if (environment.find(std::string(1, '\0') + homeEntry) == std::string::npos)
            continue;
        if (test::readFile(entry.path() / "cmdline").find(part) != std::string::npos && !processGone(pid))
            found.push_back(pid);
    }
    return found;
}

bool processGone(pid_t pid) {
    // A zombie has ended; only its parent's wait is missing.
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return true;
    // The program's name stands in parentheses and may itself contain ")", so the last one is
    // sought. In "42 (a) b) Z 1" the state letter is two characters after it.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// ---- Processes

Process::Process(const std::string& executable, const std::vector<std::string>& arguments,
                 std::vector<std::string> environment, bool pipeInput,
                 std::optional<std::filesystem::path> outputFile) {
    // -1 marks an end that does not exist, and the reading and closing code tests for it.
    // Close-on-exec keeps the child from holding the original descriptors; the copies made by dup2
    // as 0, 1 and 2 stay open in it.
    int input[2] = {-1, -1}, output[2] = {-1, -1}, error[2] = {-1, -1};
    if ((pipeInput && pipe2(input, O_CLOEXEC) != 0) ||
        (!outputFile && (pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0)))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeInput)
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFile) {
        // Descriptor 1 must be opened before it is copied to 2. Sharing one open file in append
        // mode keeps the two streams from overwriting each other.
        posix_spawn_file_actions_addopen(&actions, 1, outputFile->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, error[1], 2);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that the test can end whatever it started in one signal; signals back to default.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the signal mask survive exec, so a test runner that ignores SIGPIPE or
    // blocks SIGTERM would otherwise pass that on, and stop() could not end the child politely.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Zero makes the child the leader of a new group whose id is its own pid; kill(-pid_) relies
    // on that.
    posix_spawnattr_setpgroup(&attributes, 0);
    // The attributes set above take effect only through these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const platform::CStringArray argv(executable, arguments);
    const platform::CStringArray envp(std::move(environment));
    const int spawned = posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends must be closed here, or this process would itself hold the writing ends and
    // reading would never reach the end of the output. This comes before the check for failure so
    // that it happens in both cases.
    for (int descriptor : {input[0], output[1], error[1]})
        if (descriptor >= 0)
            ::close(descriptor);
    input_ = input[1];
    output_ = output[0];
    error_ = error[0];
    // atEnd() reads until the pipe is empty and would hang on a blocking descriptor. The setting
    // belongs to the reading end alone, so the child's writes still block as usual.
    if (output_ >= 0)
        ::fcntl(output_, F_SETFL, O_NONBLOCK);
    if (error_ >= 0)
        ::fcntl(error_, F_SETFL, O_NONBLOCK);
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("posix_spawn " + executable + ": " + std::strerror(spawned));
    }
}

Process::~Process() {
    closeInput();
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // nothing is signalled. Otherwise the negative pid reaches what the child started within its
    // group.
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        test::waitForProcess(pid_);
    }
    for (int descriptor : {output_, error_})
        if (descriptor >= 0)
            ::close(descriptor);
}

// False when the process was started without an input pipe or the pipe was closed.
bool Process::write(std::string_view bytes) {
    return input_ >= 0 && platform::writeAll(input_, bytes) == 0;
}

// The child sees the end of its input. Resetting to -1 makes a second call, such as the
// destructor's, harmless.
void Process::closeInput() {
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

// Appends the bytes of one successful read and returns true. Timeout, end of output, error and a
// missing pipe all give false, so a caller cannot tell them apart here. A deadline already past
// still picks up bytes that are waiting, because poll() then runs with a timeout of 0.
bool Process::readMore(int descriptor, std::string& into, Clock::time_point deadline) {
    if (descriptor < 0)
        return false;
    while (true) {
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[65536];
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0)
            return false;
        into.append(chunk, static_cast<std::size_t>(count));
        return true;
    }
}

// Lines already buffered are returned first, whatever the timeout. A last line without a line feed
// is not returned; it stays in the buffer for remainingOutput().
std::optional<std::string> Process::readLine(Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (auto line = takeLine(outputBuffer_))
            return line;
        if (!readMore(output_, outputBuffer_, deadline))
            return std::nullopt;
    }
}

// Nothing means that no line came; a line that is not JSON comes back as a discarded value
// instead.
std::optional<Json> Process::readJSON(Milliseconds timeout) {
    const auto line = readLine(timeout);
    if (!line)
        return std::nullopt;
    return parseLine(*line);
}

// Messages that do not match are dropped and cannot be read again, so await them in the order they
// are sent. match also receives discarded values.
std::optional<Json> Process::readJSONUntil(const std::function<bool(const Json&)>& match, Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // The remaining time is passed on, so the timeout covers the whole search and not each
        // line. It may turn negative, which remainingMilliseconds() raises to 0.
        const auto line = readLine(std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()));
        if (!line)
            return std::nullopt;
        const Json message = parseLine(*line);
        if (match(message))
            return message;
    }
}

// Takes what has arrived by now without waiting for more. The buffer is kept, so a later call
// returns the earlier text again with the new text after it.
std::string Process::errorOutput() {
    while (readMore(error_, errorBuffer_, Clock::now())) {
    }
    return errorBuffer_;
}

// Reads until the output ends or time runs out, and returns it together with what readLine() left
// over. The buffer is empty afterwards.
std::string Process::remainingOutput(Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (readMore(output_, outputBuffer_, deadline)) {
    }
    return std::exchange(outputBuffer_, {});
}

// True once nobody holds the writing end any more; bytes met on the way are kept for the reading
// methods.
bool Process::atEnd(int descriptor, std::string& into) {
    if (descriptor < 0)
        return true;
    char chunk[65536];
    while (true) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count > 0) {
            into.append(chunk, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // EAGAIN: empty, but someone still holds the writing end.
        return count == 0;
    }
}

bool Process::outputClosed() {
    // Both calls are made before the results are combined: inside the && a false first one would
    // leave the error output undrained.
    const bool output = atEnd(output_, outputBuffer_);
    const bool error = atEnd(error_, errorBuffer_);
    return output && error;
}

// Not sent once the child has been reaped, since its pid may have been given to another process.
bool Process::signal(int number) {
    return pid_ > 0 && !status_ && ::kill(pid_, number) == 0;
}

// Does not look at status_, unlike signal(): a group can outlive its leader, and this still
// reaches the members that remain.
bool Process::signalGroup(int number) {
    return pid_ > 0 && ::kill(-pid_, number) == 0;
}

// A single check without waiting. It reaps a child that has ended, after which waitForExit()
// returns the remembered status.
bool Process::running() {
    return !waitForExit(Milliseconds(0)).has_value();
}

// waitpid() has no timeout, hence the polling every 5 milliseconds. It reports a child's end just
// once, so the status is stored for later calls. A timeout of 0 still checks once.
std::optional<int> Process::waitForExit(Milliseconds timeout) {
    if (status_)
        return status_;
    const auto deadline = Clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
        if (waited == pid_) {
            status_ = decodeStatus(status);
            return status_;
        }
        if (waited < 0 && errno != EINTR)
            return std::nullopt;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(Milliseconds(5));
    }
}

// A child that dies of SIGTERM gives 143 (128 + 15), one that had to be killed 137, and one that
// handled the signal its own exit code. -1 means no status could be had.
int Process::stop(Milliseconds grace) {
    signal(SIGTERM);
    if (const auto status = waitForExit(grace))
        return *status;
    signal(SIGKILL);
    return waitForExit(std::chrono::seconds(30)).value_or(-1);
}

// Picks the file's name once and delegates, because both the base class and outputFile_ need the
// same name.
HostProcess::HostProcess(TestUser& user, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& extraEnvironment)
    : HostProcess(user, arguments, extraEnvironment,
                  user.root() / ("host-" + std::to_string(nextOutputNumber()) + ".out")) {}

// The base is initialised before the member, so Process receives a copy of outputFile before it is
// moved from.
HostProcess::HostProcess(TestUser& user, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& extraEnvironment, std::filesystem::path outputFile)
    : Process(Package::executable().string(), arguments, user.environment(extraEnvironment), false, outputFile),
      outputFile_(std::move(outputFile)) {}

int HostProcess::nextOutputNumber() {
    // Each host of a test keeps its own output, so a second host's words are never mistaken for the first's.
    static std::atomic<int> number{0};
    // Counted across the whole test process, starting at 1; atomic, so hosts created on different
    // threads get different files.
    return ++number;
}

// Holds standard output and error together, as Process points both at this file. It is read afresh
// on each call.
std::string HostProcess::output() const {
    return test::readFile(outputFile_);
}

// Starts the driver directly, without a host, in the worker environment rather than the one
// HostProcess passes.
std::unique_ptr<Process> startDriver(const TestUser& user, const std::map<std::string, std::string>& extra) {
    const HostPaths paths(Package::resources(), user.home());
    return std::make_unique<Process>(paths.driver().string(), paths.driverArguments(), user.workerEnvironment(extra));
}

std::unique_ptr<Process> startRuntime(const TestUser& user, const std::map<std::string, std::string>& extra) {
    const HostPaths paths(Package::resources(), user.home());
    return std::make_unique<Process>(paths.node().string(), paths.runtimeArguments(), user.workerEnvironment(extra));
}

Json hostFeaturesLine() {
    // The two plain strings in the inner braces become a JSON array, while the outer name and
    // value pairs become an object.
    return Json{{"command", "host_features"}, {"features", {"grant_request", "grant_request_context"}}};
}

// ---- Socket clients

LineClient::LineClient(const std::string& path, Milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating NUL, which the zeroed address provides. A longer path leaves
    // the client unconnected instead of throwing, so check the connection before use.
    if (path.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path.data(), path.size());
    test::waitUntil(
        [&] {
            // Retrying allows for a server that is still starting. Each try takes a new socket,
            // since POSIX leaves the state of one unspecified after a failed connect.
            const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                descriptor_ = descriptor;
                return true;
            }
            ::close(descriptor);
            return false;
        },
        timeout);
}

LineClient::~LineClient() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

bool LineClient::sendRaw(std::string_view bytes) {
    while (descriptor_ >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an error; otherwise SIGPIPE could end the
        // whole test. A send may take just part of the bytes, so the loop continues with the rest.
        const ssize_t sent = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return descriptor_ >= 0;
}

bool LineClient::send(const Json& message) {
    // dump() without indentation escapes line feeds inside strings, so a message stays on one
    // line.
    return sendRaw(message.dump() + "\n");
}

// Handles a message split over several reads as well as several messages in one. A timeout leaves
// the connection and any partial line in place for the next call.
std::optional<Json> LineClient::receive(Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (descriptor_ >= 0) {
        if (auto line = takeLine(buffer_))
            return parseLine(*line);
        pollfd entry{descriptor_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[65536];
        const ssize_t count = ::recv(descriptor_, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

// Takes the next line received as the answer, so earlier answers must have been read before.
// Failure to send, a timeout and a bad answer all give a discarded value.
Json LineClient::request(const Json& message, Milliseconds timeout) {
    if (!send(message))
        return Json(Json::value_t::discarded);
    return receive(timeout).value_or(Json(Json::value_t::discarded));
}

// Asks for a snapshot every 20 milliseconds until one with "ok" true satisfies the condition,
// which therefore does not see failed answers. At least one snapshot is taken even with a timeout
// of 0, and a lost connection ends the wait early.
std::optional<Json> AutomationClient::waitForSnapshot(const std::function<bool(const Json&)>& condition,
                                                      Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const Json current = snapshot();
        if (current.is_object() && current.value("ok", false) == true && condition(current))
            return current;
        if (Clock::now() >= deadline || !connected())
            return std::nullopt;
        std::this_thread::sleep_for(Milliseconds(20));
    }
}

bool AutomationClient::waitForToolTip(const std::string& toolTip, Milliseconds timeout) {
    return waitForSnapshot(
               [&](const Json& snapshot) {
                   const Json& item = snapshot["statusItem"];
                   return item.is_object() && item.contains("toolTip") && item["toolTip"] == toolTip;
               },
               timeout)
        .has_value();
}

std::optional<Json> AutomationClient::waitForAlert(const std::string& messageText, Milliseconds timeout) {
    const auto found = waitForSnapshot(
        [&](const Json& snapshot) {
            const Json& alert = snapshot["alert"];
            // An empty messageText accepts whichever alert is showing.
            return alert.is_object() && (messageText.empty() || alert.value("messageText", "") == messageText);
        },
        timeout);
    if (!found)
        return std::nullopt;
    return (*found)["alert"];
}

bool AutomationClient::waitForNoAlert(Milliseconds timeout) {
    return waitForSnapshot([](const Json& snapshot) { return snapshot["alert"].is_null(); }, timeout).has_value();
}

// ---- The control log

std::vector<std::string> ControlLog::lines() const {
    // The whole file is read again on each call, so nothing has to be kept between calls.
    std::vector<std::string> result;
    std::string contents = test::readFile(path_);
    // A line still being written has no line feed yet; it is read next time.
    while (auto line = takeLine(contents))
        result.push_back(*line);
    return result;
}

// Lines that are not JSON are kept as discarded values, so an index here is also the line's index
// and stays valid while the log grows.
std::vector<Json> ControlLog::entries() const {
    std::vector<Json> result;
    for (const auto& line : lines())
        result.push_back(parseLine(line));
    return result;
}

std::size_t ControlLog::count(const std::string& command) const {
    std::size_t total = 0;
    for (const auto& entry : entries())
        if (entry.is_object() && entry.value("command", "") == command)
            ++total;
    return total;
}

std::vector<Json> ControlLog::commandsStartingWith(const std::string& prefix) const {
    std::vector<Json> found;
    for (const Json& entry : entries())
        if (entry.value("command", "").starts_with(prefix))
            found.push_back(entry);
    return found;
}

// Returns the index along with the entry: a match at 4 is followed by a search from 5 to find the
// next one. Entries before from are not looked at, and a from beyond the end waits for the log to
// grow.
std::optional<std::pair<std::size_t, Json>> ControlLog::waitFor(const std::function<bool(const Json&)>& match,
                                                                std::size_t from, Milliseconds timeout) const {
    return waitForValue<std::pair<std::size_t, Json>>(
        [&]() -> std::optional<std::pair<std::size_t, Json>> {
            const auto all = entries();
            for (std::size_t index = from; index < all.size(); ++index)
                if (match(all[index]))
                    return std::pair(index, all[index]);
            return std::nullopt;
        },
        timeout);
}

std::optional<std::pair<std::size_t, Json>> ControlLog::waitForCommand(const std::string& command, std::size_t from,
                                                                       Milliseconds timeout) const {
    return waitFor([&](const Json& entry) { return entry.is_object() && entry.value("command", "") == command; }, from,
                   timeout);
}

} // namespace tessary::e2e
