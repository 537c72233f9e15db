/*
 * Plays a runtime that sits between a host and its agents, as one thread around a poll loop.
 * Commands from the host arrive as JSON lines on standard input and events leave as JSON lines on
 * standard output, while agents connect to a Unix socket and send requests. A request that the
 * host must decide becomes an event and a parked wait; a later control line finds that wait by its
 * kind and key, and the outcome goes back on the agent's connection. Answers that fit no parked
 * wait can go to the MCP server, which shares the client records, the pause flag and the
 * revocations through the McpHost interface. A scenario, read once before the loop starts, sets
 * delays, extra output and ways to misbehave. Handlers end the process by setting an exit status,
 * after which the loop stops and a closing step releases what is open.
 */
#include "tools/standins/Runtime.h"

#include "tools/standins/StandinSupport.h"
#include "tools/standins/mcp/McpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::standins {
namespace {

using json = nlohmann::json;

// The host frames event lines at 1 MiB; control lines are far smaller, but a runaway host must not make the
// stand-in buffer without bound either.
constexpr std::size_t maxControlLineBytes = 1 << 20;
// serviceAgent answers a StandinError raised while taking lines with "request too large" and
// closes that one connection; the runtime lives on.
constexpr std::size_t maxAgentLineBytes = 1 << 20;
// A control series keeps one sample per period; this bounds what it holds and what its reply carries.
constexpr std::int64_t maxSeriesPeriods = 100000;
// A stall of control input ends on its own; nobody is left with a runtime that never reads again by mistake.
constexpr double maxStallSeconds = 600;

// The delay counts from the moment it is armed: from start() for exitBeforeReady, from
// becomeReady() for exitAfterReady.
struct TimedExit {
    double afterSeconds = 0;
    int status = 0;
};

// The defaults describe a runtime that behaves well. readScenario() repeats them as its fallbacks,
// so a default has to be changed in both places.
struct RuntimeScenario {
    bool ready = true;
    double readyDelaySeconds = 0;
    // Ready no sooner than this file exists, so that a test sees the starting phase for as long as it needs.
    std::string readyWhenFileExists;
    // When set, readiness is not scheduled at all, so `ready` and the two members that delay it
    // have no effect.
    std::optional<TimedExit> exitBeforeReady;
    // Armed in becomeReady(), so it does nothing in a run that does not get that far.
    std::optional<TimedExit> exitAfterReady;
    bool ignoreSigterm = false;
    // At end of input the runtime stops watching the pipe and lives on, instead of exiting with
    // status 0.
    bool ignoreEndOfInput = false;
    // Closes its end of the control pipe once ready and lives on: every later control line fails to be written.
    bool closeInputAfterReady = false;
    // The first bytes on standard output, written before the agent socket exists.
    json emitAtStart = json::array();
    // Written after the "ready" event and the "clients" event that follows it.
    json emitAfterReady = json::array();
    // Written as it ends, however that comes; such a runtime winds down slowly and does not end on "stop" alone, so
    // that its last lines reach the host only once the host has let go of it.
    std::optional<json> emitAtEnd;
    // Concerns grant_all_apps alone: "ok" applies the grant, "unchanged" reports success without
    // touching the record, "silence" writes no event, and any other text refuses the grant with
    // that text as the error code.
    std::string grantAnswer = "ok";
    // When set, even to an empty list, these replace the saved clients and the clients file is
    // neither read nor written.
    std::optional<json> clients;
    // Empty means standin-control.log in the data directory.
    std::string logFile;
    bool startChild = false;
    bool childIgnoresSigterm = false;
    std::string childPidFile;
};

// renderEmitEntry() converts members without checking them, so a list has to pass through here
// first.
void checkEmitEntries(const json& entries, const std::string& where) {
    if (!entries.is_array())
        throw StandinError(where + " must be a list of lines");
    for (const auto& entry : entries) {
        if (entry.is_string())
            continue;
        if (!entry.is_object() || !entry.contains("text") || !entry["text"].is_string())
            throw StandinError(where + ": each entry is a string or an object with a string \"text\"");
        // The range is checked before the product below is formed, because a negative count cast
        // to an unsigned type would turn into a huge one.
        if (entry.contains("repeat") &&
            (!entry["repeat"].is_number_integer() || entry["repeat"].get<std::int64_t>() < 0 ||
             entry["repeat"].get<std::int64_t>() > (std::int64_t(64) << 20)))
            throw StandinError(where + ": \"repeat\" must be a count from 0 to 67108864 (64 MiB)");
        // The limit is on the product and leaves out the line feed: a text of 2 bytes repeated
        // 33554432 times is exactly 64 MiB and passes, one repeat more is refused.
        if (entry["text"].get<std::string>().size() *
                static_cast<std::uint64_t>(entry.value("repeat", std::int64_t(1))) >
            (std::uint64_t(64) << 20))
            throw StandinError(where + ": a line may hold at most 64 MiB");
        if (entry.contains("newline") && !entry["newline"].is_boolean())
            throw StandinError(where + ": \"newline\" must be true or false");
    }
}

// The bytes of one emit entry: a string is one line; {"text","repeat","newline"} repeats a text, so that a test can
// ask for a line of any size, also one without its line feed.
std::string renderEmitEntry(const json& entry) {
    if (entry.is_string())
        return entry.get<std::string>() + "\n";
    const std::string text = entry["text"].get<std::string>();
    const auto repeat = static_cast<std::uint64_t>(entry.value("repeat", std::int64_t(1)));
    std::string bytes;
    // The extra byte is for the line feed, so the loop below appends without the string growing
    // again.
    bytes.reserve(text.size() * repeat + 1);
    // {"text":"ab","repeat":3} gives "ababab" and a line feed. A repeat of 0 leaves just the line
    // feed, or no bytes at all when "newline" is false.
    for (std::uint64_t index = 0; index < repeat; ++index)
        bytes += text;
    if (entry.value("newline", true))
        bytes += '\n';
    return bytes;
}

// An absent member means no timed exit, while an empty object means an exit at once with status 1,
// because the fallback here is 1 and not the 0 of TimedExit.
std::optional<TimedExit> readTimedExit(const json& section, const char* key) {
    if (!section.contains(key))
        return std::nullopt;
    const json& value = section[key];
    if (!value.is_object())
        throw StandinError(std::string("scenario member \"") + key + "\" must be an object {afterSeconds, status}");
    return TimedExit{scenarioSeconds(value, "afterSeconds", 0), scenarioInt(value, "status", 1)};
}

// Checks the whole scenario before a Runtime is constructed, so a bad one is reported before there
// is a log, a child process or a socket to clean up.
RuntimeScenario readScenario() {
    const json section = loadScenarioSection("runtime");
    RuntimeScenario scenario;
    scenario.ready = scenarioBool(section, "ready", true);
    scenario.readyDelaySeconds = scenarioSeconds(section, "readyDelaySeconds", 0);
    scenario.readyWhenFileExists = scenarioString(section, "readyWhenFileExists", "");
    scenario.exitBeforeReady = readTimedExit(section, "exitBeforeReady");
    scenario.exitAfterReady = readTimedExit(section, "exitAfterReady");
    scenario.ignoreSigterm = scenarioBool(section, "ignoreSigterm", false);
    scenario.ignoreEndOfInput = scenarioBool(section, "ignoreEndOfInput", false);
    scenario.closeInputAfterReady = scenarioBool(section, "closeInputAfterReady", false);
    if (section.contains("emitAtStart")) {
        checkEmitEntries(section["emitAtStart"], "emitAtStart");
        scenario.emitAtStart = section["emitAtStart"];
    }
    if (section.contains("emitAfterReady")) {
        checkEmitEntries(section["emitAfterReady"], "emitAfterReady");
        scenario.emitAfterReady = section["emitAfterReady"];
    }
    if (section.contains("emitAtEnd")) {
        checkEmitEntries(section["emitAtEnd"], "emitAtEnd");
        scenario.emitAtEnd = section["emitAtEnd"];
    }
    scenario.grantAnswer = scenarioString(section, "grantAnswer", "ok");
    // An unknown word becomes the error code of a refusal, so an empty one would give a refusal
    // without a code.
    if (scenario.grantAnswer.empty())
        throw StandinError("scenario member \"grantAnswer\" must not be empty");
    if (section.contains("clients")) {
        const json& clients = section["clients"];
        // Only "id" and "name" are required; the code that reads these records later takes the
        // other members with fallbacks. An empty list passes too.
        if (!clients.is_array() || !std::all_of(clients.begin(), clients.end(), [](const json& client) {
                return client.is_object() && client.contains("id") && client["id"].is_string() &&
                       client.contains("name") && client["name"].is_string();
            }))
            throw StandinError("scenario member \"clients\" must be a list of records with string \"id\" and \"name\"");
        scenario.clients = clients;
    }
    scenario.logFile = scenarioString(section, "logFile", "");
    if (section.contains("child")) {
        const json& child = section["child"];
        if (!child.is_object())
            throw StandinError("scenario member \"child\" must be an object");
        // The presence of the section is enough: an empty object starts a child that ends on
        // SIGTERM and writes no pid file.
        scenario.startChild = true;
        scenario.childIgnoresSigterm = scenarioBool(child, "ignoreSigterm", false);
        scenario.childPidFile = scenarioString(child, "pidFile", "");
    }
    return scenario;
}

// System time, which can jump when the clock is set. It stamps records and takes no part in the
// timers.
std::int64_t millisecondsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes `bytes` to `path` through a temporary file and a rename, so a reader never sees half a file.
void replaceFile(const std::string& path, const std::string& bytes) {
    // The temporary file lies beside its target, so the rename stays within one file system and
    // replaces the old file in a single step.
    const std::string temporary = path + ".tmp";
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, rather than
    // writing to wherever the link points.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Failures are silent here and below: the caller is told nothing and the previous file keeps
    // its content.
    if (descriptor < 0)
        return;
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for a file whose content had not reached the disk.
    const bool written = writeFully(descriptor, bytes) && ::fsync(descriptor) == 0;
    ::close(descriptor);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

// Each kind is ended by its own control commands: pair_allow and pair_deny, foreground_allow and
// foreground_deny, the three grant commands, and control_ready. Lookups compare the kind as well
// as the key, since the keys of different kinds may be equal.
enum class WaitKind { pair, foreground, grant, control };

// An agent waiting for the host: its connection, what it asked and what identifies the answer.
struct Wait {
    WaitKind kind;
    int connection;
    std::string key; // pair: clientId; foreground: sessionId; grant: requestId
    // Used by control waits, whose key stays empty because control_ready names a process and not a
    // request.
    std::int64_t pid = 0;
    // For control waits: whether control_end is written as soon as the host is ready, or left for
    // the agent to ask for with its own request.
    bool endControl = true;
    // Kept whole because the answer is built from it: an approved pairing takes its name and
    // application identifiers from here.
    json request; // the event written for it
};

struct Agent {
    LineBuffer input{maxAgentLineBytes};
    // While set, further lines of this agent stay unread in `input`. An agent therefore has at
    // most one wait, and its requests are handled in order.
    bool waiting = false;
};

// Control periods run back to back for one agent, timed from the moment the runtime writes "control_begin" to the
// moment the read that brings "control_ready" returns: the wait an agent's foreground action has on the host.
struct ControlSeries {
    int connection = -1;
    std::int64_t pid = 0;
    // Includes the period now running, so it reaches 0 when the last one is finished.
    std::int64_t remaining = 0;
    double pauseSeconds = 0;
    // At most one of begunAt and nextAt is set: beginSeriesPeriod() clears nextAt and sets
    // begunAt, finishSeriesPeriod() does the reverse while periods remain.
    std::optional<Clock::time_point> begunAt; // a period waits for control_ready
    std::optional<Clock::time_point> nextAt;  // the pause before the next period
    // One duration for each finished period, in the order they ran.
    std::vector<std::int64_t> nanoseconds;
};

std::optional<std::string> stringMember(const json& object, const char* key);

// Whether the process at the other end of a loopback TCP connection runs as this user. A Unix-domain socket tells
// its peer's credentials; TCP does not, so the kernel's table of TCP sockets (whose lines carry the owner of each
// socket) is asked for the client's end: local address = our peer, remote address = our end.
bool loopbackPeerIsThisUser(int descriptor) {
    sockaddr_in peer{}, local{};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    // Other address families are turned away, because /proc/net/tcp lists IPv4 sockets alone.
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        peer.sin_family != AF_INET)
        return false;
    const auto address = [](const sockaddr_in& end) {
        char text[32];
        std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(end.sin_addr.s_addr),
                      static_cast<unsigned>(ntohs(end.sin_port)));
        return std::string(text);
    };
    const std::string clientEnd = address(peer);
    const std::string serverEnd = address(local);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits;
        unsigned long uid = 0;
        // The two queue sizes are joined by a colon, as are the timer's two parts, so each pair
        // reads as one word and the owner is the eighth field. Lines that do not fit are skipped.
        if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >> uid))
            continue;
        // Both ends of a loopback connection have a line in the table. Taking the client's address
        // as the local one selects the client's socket; the reverse match would find our own end
        // and report our own user.
        if (localAddress == clientEnd && remoteAddress == serverEnd)
            return uid == ::geteuid();
    }
    // A table that cannot be read, or a connection missing from it, counts as another user's and
    // is refused.
    return false;
}

// Handlers can re-enter one another: endWait() serves the agent's queued requests, which may begin
// or end other waits, and reply() may close an agent. Iterators into waits_ and agents_ must
// therefore not be used after either call; look the entry up again.
class Runtime : public mcp::McpHost {
public:
    // termination_ and mcp_ are built from scenario_ and driverSocket_, not from the parameters
    // those were moved out of. This depends on the declaration order below, where both members
    // come earlier; mcp_ is declared last, so the other members exist when it receives *this.
    Runtime(std::string socketPath, std::string driverSocket, std::string dataDirectory, RuntimeScenario scenario)
        : socketPath_(std::move(socketPath)), driverSocket_(std::move(driverSocket)),
          dataDirectory_(std::move(dataDirectory)), scenario_(std::move(scenario)),
          termination_(scenario_.ignoreSigterm), mcp_(*this, driverSocket_) {}

    int run();

    // What the MCP server asks of the runtime.
    void emitEvent(const json& event) override { emit(event); }
    // Hands out the live array, not a copy. A change made through it is saved and announced by
    // clientsChanged().
    json& clientRecords() override { return clients_; }
    void clientsChanged() override {
        saveClients();
        emitClients();
    }
    bool paused() const override { return paused_; }
    bool revoked(const std::string& clientId) const override { return revoked_.contains(clientId); }

private:
    void acceptHTTP();
    void start();
    void finish();
    void becomeReady();
    void startChild();

    void emitBytes(const std::string& bytes);
    void emit(const json& event) { emitBytes(event.dump() + "\n"); }
    void emitClients(const std::optional<json>& operation = std::nullopt);

    void readControl();
    void handleControl(const std::string& line);
    void logControl(const std::string& line);
    // Each gives false when no agent of the socket waited for the answer.
    bool answerPair(const json& control, bool allowed);
    bool answerForeground(const json& control, bool allowed);
    void answerGrant(const json& control, const std::string& command);
    void grantAllApps(const json& control);
    void revoke(const std::string& clientId);
    void enableHTTP();
    void disableHTTP();

    void acceptAgent();
    void serviceAgent(int descriptor);
    void handleAgentRequest(int descriptor, const std::string& line);
    void reply(int descriptor, const json& message);
    void closeAgent(int descriptor);
    void beginWait(Wait wait, json pendingReply);
    void endWait(std::vector<Wait>::iterator wait, const json& finalReply);

    void agentPair(int descriptor, const json& request);
    void agentGrant(int descriptor, const json& request);
    void agentForeground(int descriptor, const json& request);
    void agentControl(int descriptor, const json& request);
    void agentControlSeries(int descriptor, const json& request);
    void beginSeriesPeriod();
    bool finishSeriesPeriod(std::int64_t pid);
    void agentWithdraw(int descriptor, const json& request);
    void agentEmit(int descriptor, const json& request);
    void agentStallInput(int descriptor, const json& request);
    void agentMcp(int descriptor, const json& request);
    bool readingInput() const { return watchInput_ && !stalledUntil_; }

    json* findClient(const std::string& id);
    void loadClients();
    void saveClients();
    std::string clientsFile() const { return dataDirectory_ + "/standin-clients.json"; }

    std::string socketPath_;
    std::string driverSocket_;
    std::string dataDirectory_;
    RuntimeScenario scenario_;
    TerminationSignal termination_;

    // Setting this is how a handler ends the runtime: the loops check it, and run() returns it
    // after finish(). A failed write during finish() can still change it to 1.
    std::optional<int> exitStatus_;
    int listener_ = -1;
    SocketFile socketFile_;
    int httpListener_ = -1;
    int httpPort_ = 0;
    int log_ = -1;
    // Must be checked to be positive before it is signalled, since kill() with -1 addresses every
    // process the user may signal.
    pid_t child_ = -1;

    // Once cleared it stays cleared; a stall, by contrast, ends by itself.
    bool watchInput_ = true;
    // Until then control input is left unread in its pipe, as a runtime that stops reading leaves it.
    std::optional<Clock::time_point> stalledUntil_;
    LineBuffer control_{maxControlLineBytes};
    // Every non-empty control line of the run, malformed ones included. The "log" request returns
    // them, and the count tells handleControl() which line is the first.
    std::vector<std::string> controlLines_;
    // Empty until host_features arrives, which the "state" request shows as null.
    std::optional<json> features_;
    bool ready_ = false;
    bool paused_ = false;
    // Set while readiness is due; empty after it, and empty from the start when the scenario rules
    // readiness out.
    std::optional<Clock::time_point> readyAt_;
    std::optional<Clock::time_point> exitAt_;
    // Has a meaning only while exitAt_ is set.
    int exitAtStatus_ = 0;
    // When the last read of control input returned.
    Clock::time_point controlReadAt_;
    // There is one series at a time for all agents together, since control_ready carries a pid and
    // nothing that would tell two series apart.
    std::optional<ControlSeries> series_;

    // Keyed by descriptor. A connection handed to the MCP server is removed from here, so that the
    // loop passes its input to one side alone.
    std::map<int, Agent> agents_;
    std::vector<Wait> waits_;
    json clients_ = json::array();
    // Outlives the removed record, so a request can be told "unauthorized" rather than
    // "not_found". It is kept in memory and not saved; an approved pairing takes the identifier
    // out again.
    std::set<std::string> revoked_;
    mcp::McpServer mcp_;
};

// Each turn waits for input or the nearest deadline, then checks the timers, the stop signal,
// control input, the listeners and the connections, in that order. Every way out of the loop
// passes through finish().
int Runtime::run() {
    start();
    while (!exitStatus_) {
        // The first four entries have fixed places that the checks below index directly, and
        // connections follow from index 4. A descriptor of -1 is ignored by poll(), so a closed or
        // stalled input keeps its place without reporting anything.
        std::vector<pollfd> entries;
        entries.push_back({termination_.descriptor(), POLLIN, 0});
        entries.push_back({readingInput() ? STDIN_FILENO : -1, POLLIN, 0});
        entries.push_back({listener_, POLLIN, 0});
        entries.push_back({httpListener_, POLLIN, 0});
        for (const auto& [descriptor, agent] : agents_)
            entries.push_back({descriptor, POLLIN, 0});
        mcp_.addPollEntries(entries);

        // The nearest deadline limits the wait: with an exit due in 5 seconds and a series period
        // due in 0.02, poll() returns after at most about 0.02 seconds. With none set there is no
        // time limit from here.
        std::optional<Clock::time_point> deadline = exitAt_;
        for (const auto& candidate :
             {readyAt_, series_ ? series_->nextAt : std::nullopt, stalledUntil_, mcp_.nextDeadline()})
            if (candidate && (!deadline || *candidate < *deadline))
                deadline = candidate;
        // An interrupted poll() is not a failure: the timers below are still checked and the next
        // turn polls again.
        if (::poll(entries.data(), entries.size(), pollTimeout(deadline)) < 0 && errno != EINTR) {
            std::perror("host.js: poll");
            exitStatus_ = 1;
            break;
        }
        // Comes first, so a timed exit wins over readiness or input that falls due in the same
        // turn.
        if (exitAt_ && Clock::now() >= *exitAt_) {
            exitStatus_ = exitAtStatus_;
            break;
        }
        if (readyAt_ && Clock::now() >= *readyAt_) {
            // The delay is over but the file is missing: look again in 20 ms through the loop, so
            // that control input and agents are served meanwhile.
            if (!scenario_.readyWhenFileExists.empty() && ::access(scenario_.readyWhenFileExists.c_str(), F_OK) != 0) {
                readyAt_ = after(0.02);
            } else {
                // Cleared first, since a deadline left in the past would keep poll() from waiting
                // in every later turn.
                readyAt_.reset();
                becomeReady();
            }
        }
        if (series_ && series_->nextAt && Clock::now() >= *series_->nextAt)
            beginSeriesPeriod();
        // Control input was left out of this turn's poll, so reading resumes with the next one.
        if (stalledUntil_ && Clock::now() >= *stalledUntil_)
            stalledUntil_.reset();
        if (entries[0].revents != 0 && termination_.received()) {
            exitStatus_ = 0;
            break;
        }
        // Any reported condition counts, not just readable data: a hang-up has to reach
        // readControl() as well, which recognises the end of input.
        if (entries[1].revents != 0)
            readControl();
        if (entries[2].revents != 0)
            acceptAgent();
        if (entries[3].revents != 0)
            acceptHTTP();
        // Earlier handlers in this turn may have closed a connection or handed it over, so each
        // descriptor is looked up again and one that nobody owns any more is passed over.
        for (std::size_t index = 4; index < entries.size() && !exitStatus_; ++index) {
            if (entries[index].revents == 0)
                continue;
            if (agents_.contains(entries[index].fd))
                serviceAgent(entries[index].fd);
            else if (mcp_.owns(entries[index].fd))
                mcp_.handle(entries[index]);
        }
        if (!exitStatus_)
            mcp_.onTime();
    }
    finish();
    return *exitStatus_;
}

void Runtime::start() {
    const std::string logPath = scenario_.logFile.empty() ? dataDirectory_ + "/standin-control.log" : scenario_.logFile;
    log_ = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Without its log the runtime refuses to start instead of running unrecorded.
    if (log_ < 0)
        throw StandinError("cannot open the control log " + logPath + ": " + std::strerror(errno));

    if (scenario_.clients)
        clients_ = *scenario_.clients;
    else
        loadClients();
    if (scenario_.startChild)
        startChild();

    for (const auto& entry : scenario_.emitAtStart)
        emitBytes(renderEmitEntry(entry));

    // A real runtime connects to its driver at once; the stand-in only notes on standard error when it cannot.
    if (const int driver = connectTo(driverSocket_); driver >= 0)
        ::close(driver);
    else
        std::fprintf(stderr, "host.js: the driver socket %s does not answer: %s\n", driverSocket_.c_str(),
                     std::strerror(errno));

    // Listening begins after the start lines are written and the driver was tried, so agents
    // cannot connect before that.
    listener_ = listenAt(socketPath_);
    socketFile_ = SocketFile(socketPath_);

    // An early exit takes precedence over readiness. With neither, the runtime stays in its
    // starting phase until something else ends it.
    if (scenario_.exitBeforeReady) {
        exitAt_ = after(scenario_.exitBeforeReady->afterSeconds);
        exitAtStatus_ = scenario_.exitBeforeReady->status;
    } else if (scenario_.ready) {
        readyAt_ = after(scenario_.readyDelaySeconds);
    }
}

// The last lines go out first, then those still connected are told, and the log is closed at the
// end.
void Runtime::finish() {
    if (scenario_.emitAtEnd)
        for (const auto& entry : *scenario_.emitAtEnd)
            emitBytes(renderEmitEntry(entry));
    // MCP clients waiting for an answer hear that the runtime stopped before their connections close.
    mcp_.stop();
    // Writes and closes directly because reply() and closeAgent() may erase from agents_, which
    // would break this iteration.
    for (const auto& [descriptor, agent] : agents_) {
        if (agent.waiting)
            writeFully(descriptor, json{{"ok", false}, {"error", "the runtime stopped"}}.dump() + "\n");
        ::close(descriptor);
    }
    agents_.clear();
    if (listener_ >= 0)
        ::close(listener_);
    socketFile_.remove();
    disableHTTP();
    // An orderly runtime ends its own helpers; one that ignores the request is left to whoever stops the group.
    if (child_ > 0)
        ::kill(child_, SIGTERM);
    if (log_ >= 0)
        ::close(log_);
}

void Runtime::becomeReady() {
    // Readiness is announced once, and not when the exit is already decided.
    if (ready_ || exitStatus_)
        return;
    ready_ = true;
    emit(json{{"event", "ready"}});
    emitClients();
    for (const auto& entry : scenario_.emitAfterReady)
        emitBytes(renderEmitEntry(entry));
    if (scenario_.closeInputAfterReady) {
        ::close(STDIN_FILENO);
        // Once closed, descriptor 0 may be given to the next connection that is accepted; watching
        // it further would read that agent's bytes as control lines.
        watchInput_ = false;
    }
    if (scenario_.exitAfterReady) {
        exitAt_ = after(scenario_.exitAfterReady->afterSeconds);
        exitAtStatus_ = scenario_.exitAfterReady->status;
    }
}

void Runtime::startChild() {
    // The child inherits the runtime's stop handler: a stop signal that arrived before the child chose its own
    // disposition would only write to the runtime's pipe and leave the child running. Hold the signal until then.
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, &previous);
    const pid_t pid = ::fork();
    // Also covers a failed fork (-1), so the signal mask is restored before the exception leaves.
    if (pid != 0)
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        throw StandinError(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // A helper of the runtime's own: same process group, none of the runtime's descriptors, so only a signal
        // to the group (or to it) ends it.
        const int null = ::open("/dev/null", O_RDWR);
        // The child must not keep the runtime's pipes open, or the host would not see the end of
        // the output when the runtime exits. The call after the loop also closes `null` itself, if
        // it was opened at 3 or above.
        for (int descriptor = 0; descriptor <= 2; ++descriptor)
            ::dup2(null, descriptor);
        ::close_range(3, ~0U, 0);
        // Set before the mask is lifted, so a SIGTERM held since the fork now either ends the
        // child or is discarded, as the scenario wants.
        std::signal(SIGTERM, scenario_.childIgnoresSigterm ? SIG_IGN : SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        // The child stays in this loop, so it does not return into the runtime's own code.
        while (true)
            ::pause();
    }
    child_ = pid;
    // The file may appear before the child has chosen how to treat SIGTERM. A signal sent at that
    // point is held by the inherited mask and takes effect afterwards.
    if (!scenario_.childPidFile.empty())
        replaceFile(scenario_.childPidFile, std::to_string(pid) + "\n");
}

// SIGPIPE is ignored in main(), so a closed pipe shows up here as a failed write and does not kill
// the process.
void Runtime::emitBytes(const std::string& bytes) {
    if (!writeFully(STDOUT_FILENO, bytes)) {
        // Nobody reads our events any more: the host is gone.
        exitStatus_ = 1;
    }
}

void Runtime::emitClients(const std::optional<json>& operation) {
    // Carries the complete list each time, not a difference. `operation` adds the outcome of a
    // grant_all_apps command.
    json event{{"event", "clients"}, {"clients", clients_}};
    if (operation)
        event["operation"] = *operation;
    emit(event);
}

void Runtime::readControl() {
    // Input may have been given up (closeInputAfterReady) or stalled since the poll that reported it.
    if (!readingInput())
        return;
    // The end of input is acted on only after the lines already received have been handled, so
    // commands sent just before closing still count.
    const bool open = readInto(STDIN_FILENO, control_);
    // Taken before any parsing, because finishSeriesPeriod() measures up to this moment. Lines
    // that arrive in one read share it.
    controlReadAt_ = Clock::now();
    try {
        while (!exitStatus_) {
            const auto line = control_.next();
            if (!line)
                break;
            if (line->empty())
                continue;
            // A member of an unexpected type makes the JSON library throw; catching that here
            // costs one line and the loop goes on to the next.
            try {
                handleControl(*line);
            } catch (const json::exception& error) {
                std::fprintf(stderr, "host.js: ignoring a malformed control line: %s\n", error.what());
            }
        }
    } catch (const StandinError& error) {
        // Ends the whole runtime, whereas an agent's line over its limit ends that agent's
        // connection alone.
        std::fprintf(stderr, "host.js: control input: %s\n", error.what());
        emit(json{{"event", "fatal"}, {"message", "The host sent a control line over the size limit."}});
        exitStatus_ = 1;
        return;
    }
    if (!open && !exitStatus_) {
        // Without this the closed pipe would be reported by every poll(), and the loop would spin.
        if (scenario_.ignoreEndOfInput)
            watchInput_ = false;
        else
            exitStatus_ = 0;
    }
}

void Runtime::logControl(const std::string& line) {
    controlLines_.push_back(line);
    // One write per line on an append-only descriptor: a reader never sees part of a line from another write.
    writeFully(log_, line + "\n");
}

void Runtime::handleControl(const std::string& line) {
    // Logged before parsing, so refused lines appear in the log too, and so that the count is 1
    // exactly while the first non-empty line is handled.
    logControl(line);
    // With exceptions turned off, invalid text gives a discarded value, which is not an object and
    // so fails the check below.
    const json control = json::parse(line, nullptr, false);
    const bool isCommand = control.is_object() && control.contains("command") && control["command"].is_string();
    if (controlLines_.size() == 1 && (!isCommand || control["command"] != "host_features")) {
        // The host announces what it understands before anything else; a runtime cannot work without knowing.
        emit(json{{"event", "fatal"}, {"message", "The host did not announce its features first."}});
        exitStatus_ = 1;
        return;
    }
    if (!isCommand) {
        std::fprintf(stderr, "host.js: ignoring a control line that is not a command: %s\n", line.c_str());
        return;
    }
    const std::string command = control["command"];
    if (command == "host_features") {
        features_ = control.value("features", json::array());
    } else if (command == "pair_allow" || command == "pair_deny") {
        // Agents of the socket are asked first, and the MCP server hears of the answer only when
        // none of them waited for it.
        if (!answerPair(control, command == "pair_allow"))
            mcp_.answerPair(stringMember(control, "clientId").value_or(""), command == "pair_allow",
                            control.value("allApps", false) == true);
    } else if (command == "foreground_allow" || command == "foreground_deny") {
        if (!answerForeground(control, command == "foreground_allow"))
            mcp_.answerForeground(stringMember(control, "sessionId").value_or(""), command == "foreground_allow");
    } else if (command == "grant_allow" || command == "grant_deny" || command == "grant_all_apps") {
        answerGrant(control, command);
    } else if (command == "control_ready") {
        if (!control.contains("pid") || !control["pid"].is_number_integer())
            return;
        const std::int64_t pid = control["pid"];
        // For one pid a running series comes first, then the oldest parked wait, then the MCP
        // server. A single control_ready ends just one of them.
        if (finishSeriesPeriod(pid))
            return;
        const auto wait = std::find_if(waits_.begin(), waits_.end(), [&](const Wait& candidate) {
            return candidate.kind == WaitKind::control && candidate.pid == pid;
        });
        if (wait == waits_.end()) {
            mcp_.controlReady(pid);
            return;
        }
        // Copied because endWait() erases the wait. The control_end event is written before the
        // agent is answered, so an agent that hears the answer knows that the event went out
        // first.
        const bool end = wait->endControl;
        if (end)
            emit(json{{"event", "control_end"}, {"pid", pid}});
        endWait(wait, json{{"ok", true}, {"pid", pid}, {"controlReady", true}, {"ended", end}});
    } else if (command == "pause") {
        // Stops new foreground, control and series requests of socket agents; those already
        // waiting stay parked and can still be answered.
        paused_ = true;
    } else if (command == "resume") {
        paused_ = false;
    } else if (command == "http_enable") {
        enableHTTP();
    } else if (command == "http_disable") {
        disableHTTP();
        emit(json{{"event", "status"}, {"message", "HTTP listener stopped"}});
    } else if (command == "revoke") {
        if (control.contains("clientId") && control["clientId"].is_string())
            revoke(control["clientId"]);
    } else if (command == "stop") {
        // An emitAtEnd that is present but empty counts as set, so such a runtime does not end on
        // "stop" either.
        if (!scenario_.emitAtEnd)
            exitStatus_ = 0;
    } else {
        std::fprintf(stderr, "host.js: ignoring the unknown command %s\n", command.c_str());
    }
}

// A member of the wrong type counts as absent here, unlike in requestString(), which reports it to
// the agent as an error.
std::optional<std::string> stringMember(const json& object, const char* key) {
    if (object.contains(key) && object[key].is_string())
        return object[key].get<std::string>();
    return std::nullopt;
}

bool Runtime::answerPair(const json& control, bool allowed) {
    const auto clientId = stringMember(control, "clientId");
    const auto wait = std::find_if(waits_.begin(), waits_.end(), [&](const Wait& candidate) {
        // A control line without a usable clientId matches no wait, and the function returns
        // false.
        return candidate.kind == WaitKind::pair && clientId && candidate.key == *clientId;
    });
    if (wait == waits_.end())
        return false;
    json finalReply{{"ok", true},
                    {"approved", allowed},
                    {"command", control["command"]},
                    {"clientId", *clientId},
                    {"sessionId", wait->request.value("sessionId", json())}};
    if (allowed) {
        const json& request = wait->request;
        // Whether all applications are allowed comes from the host's answer; name, applications,
        // browser and foreground come from what the agent asked.
        json record{{"id", *clientId},
                    {"name", request.value("name", "")},
                    {"appIds", request.value("appIds", json::array())},
                    {"allApps", control.value("allApps", false) == true},
                    {"browser", request.value("browser", false)},
                    // Foreground actions are part of a pairing unless the agent asked without them.
                    {"foreground", request.value("foreground", true)},
                    {"profiles", json::array()},
                    {"lastUsedAt", millisecondsSinceEpoch()}};
        // Pairing again under a known identifier replaces the whole record and merges nothing: its
        // profiles, for example, start empty again.
        if (json* existing = findClient(*clientId))
            *existing = record;
        else
            clients_.push_back(record);
        // A new approval lifts an earlier revocation of the same identifier.
        revoked_.erase(*clientId);
        saveClients();
        finalReply["client"] = record;
        // Erases the wait, so `wait` and `request` are dangling after this call; the reply and the
        // record were completed before it.
        endWait(wait, finalReply);
        emitClients();
    } else {
        endWait(wait, finalReply);
    }
    return true;
}

// Nothing is stored: the decision is passed to the waiting agent and no client record changes.
bool Runtime::answerForeground(const json& control, bool allowed) {
    const auto sessionId = stringMember(control, "sessionId");
    const auto wait = std::find_if(waits_.begin(), waits_.end(), [&](const Wait& candidate) {
        return candidate.kind == WaitKind::foreground && sessionId && candidate.key == *sessionId;
    });
    if (wait == waits_.end())
        return false;
    endWait(wait, json{{"ok", true},
                       {"approved", allowed},
                       {"command", control["command"]},
                       {"sessionId", *sessionId},
                       {"clientId", control.value("clientId", json())}});
    return true;
}

void Runtime::answerGrant(const json& control, const std::string& command) {
    const auto requestId = stringMember(control, "requestId");
    // The iterator stays valid across grantAllApps(), which changes client records and writes
    // events but does not touch waits_.
    const auto wait = std::find_if(waits_.begin(), waits_.end(), [&](const Wait& candidate) {
        return candidate.kind == WaitKind::grant && requestId && candidate.key == *requestId;
    });
    if (command == "grant_all_apps") {
        // Whether an agent asked or the person did in the Clients pane, the grant is saved and echoed the same way.
        grantAllApps(control);
        if (wait != waits_.end()) {
            json finalReply{{"ok", true},
                            {"approved", true},
                            {"command", command},
                            {"clientId", wait->request.value("clientId", "")},
                            {"requestId", *requestId}};
            // Looked up after grantAllApps(), so the reply shows the record as the grant left it.
            if (const json* client = findClient(finalReply["clientId"]))
                finalReply["client"] = *client;
            endWait(wait, finalReply);
        } else if (requestId) {
            mcp_.answerGrant(*requestId, command);
        }
        return;
    }
    if (wait == waits_.end()) {
        if (requestId)
            mcp_.answerGrant(*requestId, command);
        return;
    }
    const json request = wait->request;
    const std::string clientId = request.value("clientId", "");
    json finalReply{{"ok", true},
                    {"approved", command == "grant_allow"},
                    {"command", command},
                    {"clientId", clientId},
                    {"requestId", *requestId}};
    // The client may have been revoked while its request was parked. Then no record changes and
    // the reply carries no "client".
    json* client = findClient(clientId);
    const bool apply = command == "grant_allow" && client != nullptr;
    if (apply) {
        if (request.value("allApps", false) == true) {
            (*client)["allApps"] = true;
            (*client)["foreground"] = true;
        } else if (const auto app = stringMember(request, "requestedAppId")) {
            // Adds the one requested application unless it is listed already: ["a"] with "b"
            // becomes ["a","b"], and asking for "a" again leaves it as it is.
            json appIds = client->value("appIds", json::array());
            if (std::find(appIds.begin(), appIds.end(), *app) == appIds.end())
                appIds.push_back(*app);
            (*client)["appIds"] = appIds;
        }
        saveClients();
        finalReply["client"] = *client;
    }
    endWait(wait, finalReply);
    if (apply)
        emitClients();
}

void Runtime::grantAllApps(const json& control) {
    const std::string answer = scenario_.grantAnswer;
    // The host hears nothing and no record changes; answerGrant() still replies to an agent that
    // waits.
    if (answer == "silence")
        return;
    const std::string clientId = control.value("clientId", "");
    // Starts out as a success, which refuse() turns into a failure where needed.
    json operation{{"command", "grant_all_apps"},
                   {"requestId", control.value("requestId", "")},
                   {"clientId", clientId},
                   {"ok", true}};
    auto refuse = [&](const std::string& code, const std::string& message) {
        operation["ok"] = false;
        operation["error"] = json{{"code", code}, {"message", message}};
    };
    json* client = findClient(clientId);
    if (answer == "ok" || answer == "unchanged") {
        // Revocation is checked first because revoke() also removes the record; in the other order
        // a revoked client would be reported as not found.
        if (revoked_.contains(clientId))
            refuse("unauthorized", "The client's credentials were revoked.");
        else if (client == nullptr)
            refuse("not_found", "No paired client has this identifier.");
        else if (answer == "ok") {
            (*client)["allApps"] = true;
            (*client)["foreground"] = true;
            saveClients();
        }
    } else {
        // The scenario's word itself is the code: a grantAnswer of "busy" produces an error with
        // the code "busy".
        refuse(answer, "The scenario refuses every grant.");
    }
    emitClients(operation);
}

void Runtime::revoke(const std::string& clientId) {
    // Remembered even when no record has this identifier. The file is rewritten only if a record
    // went away, but the event below is written either way.
    revoked_.insert(clientId);
    const auto before = clients_.size();
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [&](const json& client) { return client.value("id", "") == clientId; }),
                   clients_.end());
    if (clients_.size() != before)
        saveClients();
    emitClients();
}

void Runtime::enableHTTP() {
    // Enabling twice keeps the listener and its port, and just repeats the status message.
    if (httpListener_ < 0) {
        httpListener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left at 0, so the system picks a free one and getsockname() tells which.
        if (httpListener_ < 0 || ::bind(httpListener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(httpListener_, 16) != 0 ||
            ::getsockname(httpListener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // Read before disableHTTP(), whose close() could overwrite errno.
            const std::string reason = std::strerror(errno);
            disableHTTP();
            emit(json{{"event", "status"}, {"message", "HTTP listener failed: " + reason}});
            return;
        }
        httpPort_ = ntohs(address.sin_port);
    }
    emit(json{{"event", "status"}, {"message", "Local MCP: http://127.0.0.1:" + std::to_string(httpPort_) + "/mcp"}});
}

// Also cleans up after a failed start, so it has to cope with a listener that was not opened.
void Runtime::disableHTTP() {
    if (httpListener_ >= 0)
        ::close(httpListener_);
    httpListener_ = -1;
    httpPort_ = 0;
    mcp_.closeHttp();
}

void Runtime::acceptHTTP() {
    // One report from poll() may stand for several connections, so all that are pending are taken
    // until accept4() has no more to give.
    while (httpListener_ >= 0) {
        const int connection = ::accept4(httpListener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0)
            return;
        // The endpoint listens on the loopback address, where every user of the computer can connect; only this
        // user's programs may reach the approvals and the desktop, as on the runtime's own socket.
        if (!loopbackPeerIsThisUser(connection)) {
            const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            // Best effort: the result is not examined, since the connection is closed next in any
            // case.
            [[maybe_unused]] const ssize_t written =
                ::send(connection, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(connection);
            continue;
        }
        mcp_.adoptHttp(connection);
    }
}

void Runtime::acceptAgent() {
    while (true) {
        const int descriptor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0)
            return;
        // The socket is the user's own (0600 in a 0700 folder); the peer is checked all the same.
        ucred credentials{};
        socklen_t length = sizeof credentials;
        // The kernel supplies these credentials, so they do not depend on anything the client
        // sends.
        if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != ::geteuid()) {
            writeFully(descriptor, json{{"ok", false}, {"error", "permission denied"}}.dump() + "\n");
            ::close(descriptor);
            continue;
        }
        agents_.emplace(descriptor, Agent());
    }
}

void Runtime::serviceAgent(int descriptor) {
    const auto found = agents_.find(descriptor);
    if (found == agents_.end())
        return;
    const bool open = readInto(descriptor, found->second.input);
    try {
        while (!exitStatus_) {
            // Looked up anew for every line, because the previous request may have closed the
            // agent, parked it or handed its connection to the MCP server, and in the last case
            // its buffer is gone as well.
            auto current = agents_.find(descriptor);
            if (current == agents_.end() || current->second.waiting)
                break;
            const auto line = current->second.input.next();
            if (!line)
                break;
            if (!line->empty())
                handleAgentRequest(descriptor, *line);
        }
    } catch (const StandinError&) {
        reply(descriptor, json{{"ok", false}, {"error", "request too large"}});
        closeAgent(descriptor);
        return;
    }
    // closeAgent() does nothing when the connection has already left agents_ during the loop.
    if (!open)
        closeAgent(descriptor);
}

// A failed write closes the agent, which also removes its waits and its series; callers have to
// look up again whatever they held of it.
void Runtime::reply(int descriptor, const json& message) {
    if (agents_.contains(descriptor) && !writeFully(descriptor, message.dump() + "\n"))
        closeAgent(descriptor);
}

void Runtime::closeAgent(int descriptor) {
    // Erasing first makes a second call for the same agent harmless and keeps the descriptor from
    // being closed twice.
    if (agents_.erase(descriptor) == 0)
        return;
    ::close(descriptor);
    if (series_ && series_->connection == descriptor)
        series_.reset();
    // An agent that went away no longer waits; a later answer from the host finds nobody and changes nothing.
    waits_.erase(
        std::remove_if(waits_.begin(), waits_.end(), [&](const Wait& wait) { return wait.connection == descriptor; }),
        waits_.end());
}

void Runtime::beginWait(Wait wait, json pendingReply) {
    const int descriptor = wait.connection;
    agents_.at(descriptor).waiting = true;
    // Copied because `wait` is moved below, and reply() may even remove the parked wait if the
    // agent has gone. The event is written in either case.
    const json event = wait.request;
    waits_.push_back(std::move(wait));
    pendingReply["ok"] = true;
    pendingReply["pending"] = true;
    // The agent learns its identifiers before the event goes out, and so before the host can
    // answer it.
    reply(descriptor, pendingReply);
    emit(event);
}

void Runtime::endWait(std::vector<Wait>::iterator wait, const json& finalReply) {
    const int descriptor = wait->connection;
    // Erased before replying, because a failed reply closes the agent and changes waits_, which
    // would invalidate the iterator. `finalReply` must therefore not refer to anything inside the
    // wait.
    waits_.erase(wait);
    reply(descriptor, finalReply);
    // The reply may have closed the agent, so it is looked up again before being released.
    if (const auto agent = agents_.find(descriptor); agent != agents_.end()) {
        agent->second.waiting = false;
        // Requests the agent sent while it waited are served now.
        serviceAgent(descriptor);
    }
}

void Runtime::handleAgentRequest(int descriptor, const std::string& line) {
    const json request = json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
        reply(descriptor, json{{"ok", false}, {"error", "a request is a JSON object with a string \"op\""}});
        return;
    }
    const std::string op = request["op"];
    // Handlers check the members before they park anything, so a bad request costs an error reply
    // and leaves the connection usable.
    try {
        if (op == "pair")
            agentPair(descriptor, request);
        else if (op == "grant")
            agentGrant(descriptor, request);
        else if (op == "foreground")
            agentForeground(descriptor, request);
        else if (op == "control")
            agentControl(descriptor, request);
        else if (op == "control_series")
            agentControlSeries(descriptor, request);
        else if (op == "control_end") {
            // The counterpart of a "control" request with "end" false, which leaves this event to
            // the agent.
            if (!request.contains("pid") || !request["pid"].is_number_integer())
                throw StandinError("\"pid\" must be an integer");
            emit(json{{"event", "control_end"}, {"pid", request["pid"]}});
            reply(descriptor, json{{"ok", true}});
        } else if (op == "withdraw")
            agentWithdraw(descriptor, request);
        else if (op == "emit")
            agentEmit(descriptor, request);
        else if (op == "stall_input")
            agentStallInput(descriptor, request);
        else if (op == "mcp")
            agentMcp(descriptor, request);
        else if (op == "clients")
            reply(descriptor, json{{"ok", true}, {"clients", clients_}});
        else if (op == "log")
            reply(descriptor, json{{"ok", true}, {"lines", controlLines_}});
        else if (op == "state")
            reply(descriptor, json{{"ok", true},
                                   {"pid", ::getpid()},
                                   {"ready", ready_},
                                   {"paused", paused_},
                                   {"httpEnabled", httpListener_ >= 0},
                                   {"httpPort", httpListener_ >= 0 ? json(httpPort_) : json()},
                                   {"features", features_ ? *features_ : json()},
                                   {"waiting", waits_.size()},
                                   {"inputStalled", stalledUntil_.has_value()},
                                   {"childPid", child_ > 0 ? json(child_) : json()}});
        else
            reply(descriptor, json{{"ok", false}, {"error", "unknown op \"" + op + "\""}});
    } catch (const StandinError& error) {
        reply(descriptor, json{{"ok", false}, {"error", error.what()}});
    } catch (const json::exception& error) {
        reply(descriptor, json{{"ok", false}, {"error", error.what()}});
    }
}

// Optional members of an agent request with their types checked; a wrong type is the agent's error.
std::optional<std::string> requestString(const json& request, const char* key) {
    // An explicit null is treated like an absent member.
    if (!request.contains(key) || request[key].is_null())
        return std::nullopt;
    if (!request[key].is_string())
        throw StandinError(std::string("\"") + key + "\" must be a string");
    return request[key].get<std::string>();
}

std::optional<bool> requestBool(const json& request, const char* key) {
    if (!request.contains(key) || request[key].is_null())
        return std::nullopt;
    if (!request[key].is_boolean())
        throw StandinError(std::string("\"") + key + "\" must be true or false");
    return request[key].get<bool>();
}

json requestStrings(const json& request, const char* key) {
    // Absent or null gives an empty list; a single item that is not a string refuses the whole
    // list.
    if (!request.contains(key) || request[key].is_null())
        return json::array();
    if (!request[key].is_array() ||
        !std::all_of(request[key].begin(), request[key].end(), [](const json& item) { return item.is_string(); }))
        throw StandinError(std::string("\"") + key + "\" must be a list of strings");
    return request[key];
}

void Runtime::agentPair(int descriptor, const json& request) {
    // The client's identifier doubles as the request's identifier and the wait's key, so
    // pair_allow, pair_deny and "withdraw" all find this request by it.
    const std::string clientId = requestString(request, "clientId").value_or(newUUID());
    // "sessionId": null asks for a request without a session.
    const bool withSession = !(request.contains("sessionId") && request["sessionId"].is_null());
    json event{{"event", "pair_request"},
               {"clientId", clientId},
               {"name", requestString(request, "name").value_or("Simulated agent")},
               {"appIds", requestStrings(request, "appIds")},
               {"browser", requestBool(request, "browser").value_or(false)}};
    // The two flags are passed on only when given, so the host can tell "not asked" from false;
    // answerPair() relies on this to fall back to true for foreground.
    if (const auto allApps = requestBool(request, "allApps"))
        event["allApps"] = *allApps;
    if (const auto foreground = requestBool(request, "foreground"))
        event["foreground"] = *foreground;
    if (withSession)
        event["sessionId"] = requestString(request, "sessionId").value_or(newUUID());
    json pending{{"clientId", clientId}, {"requestId", clientId}};
    if (withSession)
        pending["sessionId"] = event["sessionId"];
    beginWait(Wait{WaitKind::pair, descriptor, clientId, 0, true, event}, pending);
}

void Runtime::agentGrant(int descriptor, const json& request) {
    const auto clientId = requestString(request, "clientId");
    if (!clientId)
        throw StandinError("\"clientId\" is required");
    const json* client = findClient(*clientId);
    // A revoked client has no record either, so the set of revocations decides which of the two
    // errors is sent.
    if (client == nullptr || revoked_.contains(*clientId)) {
        reply(descriptor, json{{"ok", false}, {"error", revoked_.contains(*clientId) ? "unauthorized" : "not_found"}});
        return;
    }
    const std::string requestId = requestString(request, "requestId").value_or(newUUID());
    // Name, applications and browser access are taken from the stored record, not from what the
    // agent says of itself.
    json event{{"event", "grant_request"},
               {"requestId", requestId},
               {"clientId", *clientId},
               {"name", client->value("name", "")},
               {"appIds", client->value("appIds", json::array())},
               {"browser", client->value("browser", false)}};
    if (const auto allApps = requestBool(request, "allApps"))
        event["allApps"] = *allApps;
    if (const auto app = requestString(request, "requestedAppId"))
        event["requestedAppId"] = *app;
    beginWait(Wait{WaitKind::grant, descriptor, requestId, 0, true, event},
              json{{"clientId", *clientId}, {"requestId", requestId}});
}

void Runtime::agentForeground(int descriptor, const json& request) {
    if (paused_) {
        reply(descriptor, json{{"ok", false}, {"error", "paused"}});
        return;
    }
    const auto clientId = requestString(request, "clientId");
    // An unknown clientId is no error here, since the record merely supplies a name. A given
    // "clientName" wins over the record's, and "Simulated agent" is used when there is neither.
    const json* client = clientId ? findClient(*clientId) : nullptr;
    const std::string sessionId = requestString(request, "sessionId").value_or(newUUID());
    json event{{"event", "foreground_request"},
               {"sessionId", sessionId},
               {"clientName", requestString(request, "clientName")
                                  .value_or(client != nullptr ? client->value("name", "") : "Simulated agent")},
               {"targetTitle", requestString(request, "targetTitle").value_or("TextEdit")}};
    if (clientId)
        event["clientId"] = *clientId;
    // The session's identifier serves as the wait's key and as "requestId", so "withdraw" can name
    // this request too.
    beginWait(Wait{WaitKind::foreground, descriptor, sessionId, 0, true, event},
              json{{"sessionId", sessionId}, {"requestId", sessionId}});
}

void Runtime::agentControl(int descriptor, const json& request) {
    if (paused_) {
        reply(descriptor, json{{"ok", false}, {"error", "paused"}});
        return;
    }
    std::int64_t pid = 0;
    if (request.contains("pid")) {
        if (!request["pid"].is_number_integer())
            throw StandinError("\"pid\" must be an integer");
        pid = request["pid"];
    } else {
        // By default the agent's own process is the one that takes control.
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
            throw StandinError("cannot tell the agent's process; give \"pid\"");
        pid = credentials.pid;
    }
    const bool end = requestBool(request, "end").value_or(true);
    // The pid takes the place of a key, because that is what the host sends back in control_ready.
    beginWait(Wait{WaitKind::control, descriptor, "", pid, end, json{{"event", "control_begin"}, {"pid", pid}}},
              json{{"pid", pid}});
}

void Runtime::agentControlSeries(int descriptor, const json& request) {
    if (paused_) {
        reply(descriptor, json{{"ok", false}, {"error", "paused"}});
        return;
    }
    if (series_) {
        reply(descriptor, json{{"ok", false}, {"error", "a control series is already running"}});
        return;
    }
    // The type is checked before the value is read, and the upper bound also limits the memory
    // reserved below.
    if (!request.contains("count") || !request["count"].is_number_integer() ||
        request["count"].get<std::int64_t>() < 1 || request["count"].get<std::int64_t>() > maxSeriesPeriods)
        throw StandinError("\"count\" must be a whole number from 1 to " + std::to_string(maxSeriesPeriods));
    ControlSeries series;
    series.connection = descriptor;
    series.remaining = request["count"];
    if (request.contains("pauseSeconds")) {
        const json& pause = request["pauseSeconds"];
        if (!pause.is_number() || pause.get<double>() < 0 || pause.get<double>() > 10)
            throw StandinError("\"pauseSeconds\" must be a number of seconds from 0 to 10");
        series.pauseSeconds = pause;
    }
    if (request.contains("pid")) {
        if (!request["pid"].is_number_integer())
            throw StandinError("\"pid\" must be an integer");
        series.pid = request["pid"];
    } else {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
            throw StandinError("cannot tell the agent's process; give \"pid\"");
        series.pid = credentials.pid;
    }
    // At most 100000 samples of 8 bytes, 800000 bytes in all. Reserving them now means that no
    // period has to wait for the list to grow.
    series.nanoseconds.reserve(static_cast<std::size_t>(series.remaining));
    // A series is not in waits_, so the flag that holds back the agent's next requests is set here
    // and cleared in finishSeriesPeriod().
    agents_.at(descriptor).waiting = true;
    reply(descriptor, json{{"ok", true}, {"pending", true}, {"pid", series.pid}, {"count", series.remaining}});
    series_ = std::move(series);
    beginSeriesPeriod();
}

void Runtime::beginSeriesPeriod() {
    series_->nextAt.reset();
    // Built before the clock is read, so that composing the line is not measured while writing it
    // is.
    const std::string line = json{{"event", "control_begin"}, {"pid", series_->pid}}.dump() + "\n";
    series_->begunAt = Clock::now();
    emitBytes(line);
}

// Takes a control_ready that a series waits for: records the period, ends it and schedules the next one or
// answers the agent. False when no series waits for `pid`.
bool Runtime::finishSeriesPeriod(std::int64_t pid) {
    // Without begunAt the series is in its pause, and a control_ready for the same pid is left to
    // the other waits.
    if (!series_ || !series_->begunAt || series_->pid != pid)
        return false;
    // Measured up to the return of the read, not to this line: a period begun at 1.000000 s whose
    // answer was read at 1.000250 s is recorded as 250000.
    series_->nanoseconds.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(controlReadAt_ - *series_->begunAt).count());
    series_->begunAt.reset();
    emit(json{{"event", "control_end"}, {"pid", pid}});
    // With a count of 3 the value falls to 2 and 1, each scheduling another period, then to 0,
    // which answers the agent.
    if (--series_->remaining > 0) {
        // Even a pause of 0 goes through the loop, which starts the next period on its following
        // turn, so long series do not nest calls.
        series_->nextAt = after(series_->pauseSeconds);
        return true;
    }
    // Moved out and cleared before the agent is served again, since one of its queued requests may
    // start a new series.
    const ControlSeries finished = std::move(*series_);
    series_.reset();
    reply(finished.connection, json{{"ok", true}, {"pid", finished.pid}, {"nanoseconds", finished.nanoseconds}});
    if (const auto agent = agents_.find(finished.connection); agent != agents_.end()) {
        agent->second.waiting = false;
        serviceAgent(finished.connection);
    }
    return true;
}

void Runtime::agentWithdraw(int descriptor, const json& request) {
    const auto requestId = requestString(request, "requestId");
    if (!requestId)
        throw StandinError("\"requestId\" is required");
    const bool approved = requestBool(request, "approved").value_or(false);
    // Written whether or not a request by this name is found.
    emit(json{{"event", "decision_finished"}, {"requestId", *requestId}, {"approved", approved}});
    // Control waits have no identifier to withdraw by. For the others the key is the "requestId"
    // the agent was given in the pending reply.
    const auto wait = std::find_if(waits_.begin(), waits_.end(), [&](const Wait& candidate) {
        return candidate.kind != WaitKind::control && candidate.key == *requestId;
    });
    bool found = wait != waits_.end();
    // The waiting agent is a different connection from this one, because an agent's own requests
    // are held back while it waits. It gets "withdrawn" here, and the caller gets its own reply
    // below.
    if (found)
        endWait(wait, json{{"ok", false}, {"error", "withdrawn"}, {"approved", approved}});
    else
        found = mcp_.withdraw(*requestId);
    reply(descriptor, json{{"ok", true}, {"withdrawn", found}});
}

void Runtime::agentEmit(int descriptor, const json& request) {
    json entries = json::array();
    if (request.contains("line"))
        entries.push_back(request["line"]);
    // "lines" replaces what "line" gave, while "text" is added at the end: line "a", lines
    // ["b","c"] and text "d" together emit b, c and d.
    if (request.contains("lines"))
        entries = request["lines"];
    if (request.contains("text"))
        entries.push_back(json{{"text", request["text"]},
                               {"repeat", request.value("repeat", json(1))},
                               {"newline", request.value("newline", json(true))}});
    try {
        if (entries.empty())
            throw StandinError("emit needs \"line\", \"lines\" or \"text\"");
        // The whole list is checked before its first entry is written, so a bad entry leaves no
        // partial output.
        checkEmitEntries(entries, "emit");
    } catch (const StandinError& error) {
        reply(descriptor, json{{"ok", false}, {"error", error.what()}});
        return;
    }
    std::size_t bytes = 0;
    for (const auto& entry : entries) {
        const std::string rendered = renderEmitEntry(entry);
        // Counts the bytes as written, line feeds included.
        bytes += rendered.size();
        emitBytes(rendered);
    }
    reply(descriptor, json{{"ok", true}, {"bytes", bytes}});
}

void Runtime::agentStallInput(int descriptor, const json& request) {
    if (!request.contains("seconds") || !request["seconds"].is_number())
        throw StandinError("\"seconds\" must be a number");
    const double seconds = request["seconds"];
    if (!(seconds >= 0 && seconds <= maxStallSeconds))
        throw StandinError("\"seconds\" must be from 0 to " + std::to_string(static_cast<int>(maxStallSeconds)));
    // A new request replaces the end of a running stall, and 0 ends it early.
    if (seconds > 0)
        stalledUntil_ = after(seconds);
    else
        stalledUntil_.reset();
    reply(descriptor, json{{"ok", true}, {"stalled", seconds > 0}});
}

// The connection becomes an MCP session (what `tessary mcp stdio` relays): from now on the MCP server reads it.
void Runtime::agentMcp(int descriptor, const json& request) {
    const std::string profile = requestString(request, "profile").value_or("default");
    // Checked before the connection changes hands, so after a bad name it is still an agent's and
    // gets the error reply.
    if (!mcp::validProfileName(profile))
        throw StandinError("\"profile\" must be 1 to 64 letters, digits, \"_\" or \"-\"");
    const auto agent = agents_.find(descriptor);
    // Bytes that arrived behind the request line are already read from the socket; they go along,
    // or the first MCP messages would be lost.
    std::string pending = agent->second.input.take();
    // Removed without closing: the descriptor lives on in the MCP server.
    agents_.erase(agent);
    mcp_.adoptStdio(descriptor, profile, std::move(pending));
}

// Gives a pointer into clients_, which stays valid only until records are added or removed, or
// null when no record has this identifier.
json* Runtime::findClient(const std::string& id) {
    for (auto& client : clients_)
        if (client.value("id", "") == id)
            return &client;
    return nullptr;
}

void Runtime::loadClients() {
    std::ifstream in(clientsFile(), std::ios::binary);
    // No file yet, as in a first run: the list stays empty.
    if (!in)
        return;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const json stored = json::parse(bytes.str(), nullptr, false);
    // Content that is not a JSON list is ignored, and the runtime starts without clients.
    if (stored.is_array())
        clients_ = stored;
}

void Runtime::saveClients() {
    // The pairings of a scenario are the test's own; only the demonstration's pairings outlive a run.
    if (!scenario_.clients)
        replaceFile(clientsFile(), clients_.dump() + "\n");
}

} // namespace

int runRuntime(const std::vector<std::string>& arguments) {
    const auto socketPath = optionValue(arguments, "--socket");
    const auto driverSocket = optionValue(arguments, "--driver-socket");
    const auto dataDirectory = optionValue(arguments, "--data-dir");
    if (!socketPath || !driverSocket || !dataDirectory) {
        std::fputs("usage: node host.js --socket PATH --driver-socket PATH --data-dir DIR\n"
                   "  (stand-in runtime of the Tessary development package)\n",
                   stderr);
        return 2;
    }
    // The scenario is read before the constructor runs. Exceptions from here or from run() are
    // left to the caller.
    Runtime runtime(*socketPath, *driverSocket, *dataDirectory, readScenario());
    return runtime.run();
}

} // namespace tessary::standins
