#pragma once

// The runtime's MCP server: sessions of MCP clients that reach it through `tessary mcp stdio` (a connection of the
// runtime's socket that asked for MCP) or through the local HTTP endpoint, the tool calls they make, and the
// approvals those calls wait for. It lives in the runtime's single poll loop: nothing here blocks, every wait (for
// the person, for control_ready, for the driver) is state that a later control line, driver reply or deadline
// moves on. docs/standins.md, "The MCP server", describes what the clients see.

#include "tools/standins/StandinSupport.h"
#include "tools/standins/mcp/McpHttp.h"
#include "tools/standins/mcp/McpProtocol.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace tessary::standins::mcp {

// What the MCP server needs of the runtime around it: the event stream to the host, the paired clients and the
// host's pause and revocations.
class McpHost {
public:
    virtual ~McpHost() = default;
    virtual void emitEvent(const json& event) = 0;
    // The paired clients (ClientRecord objects); the server adds records and changes appIds, allApps, foreground and
    // lastUsedAt, then calls clientsChanged.
    virtual json& clientRecords() = 0;
    // Stores the list and writes the "clients" event.
    virtual void clientsChanged() = 0;
    virtual bool paused() const = 0;
    virtual bool revoked(const std::string& clientId) const = 0;
};

class McpServer {
public:
    McpServer(McpHost& host, std::string driverSocket);
    ~McpServer();
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // A connection of the runtime's socket whose first line asked for MCP: from now on it carries newline-delimited
    // JSON-RPC of one session with `profile`. `pending` are the bytes already read after that line.
    void adoptStdio(int descriptor, const std::string& profile, std::string pending);
    // An accepted connection of the HTTP endpoint (already checked to come from this user). Refused with 503 when too
    // many are open.
    void adoptHttp(int descriptor);
    // The endpoint was switched off: its connections and sessions end.
    void closeHttp();

    void addPollEntries(std::vector<pollfd>& entries) const;
    bool owns(int descriptor) const;
    void handle(const pollfd& entry);
    std::optional<Clock::time_point> nextDeadline() const;
    void onTime();

    // The host's answers. Each gives true when it was for a request of an MCP session.
    bool answerPair(const std::string& clientId, bool allowed, bool allApps);
    bool answerForeground(const std::string& sessionId, bool allowed);
    // "grant_allow", "grant_deny" or "grant_all_apps" (which the runtime has already applied to the record).
    bool answerGrant(const std::string& requestId, const std::string& command);
    bool controlReady(std::int64_t pid);
    // A request was withdrawn ("decision_finished" already written).
    bool withdraw(const std::string& requestId);

    // The runtime ends: every pending call hears so, and every connection closes.
    void stop();

    std::size_t sessionCount() const { return sessions_.size(); }

private:
    enum class Stage { start, pairing, windows, access, granting, foreground, control, driver };

    struct Session {
        std::string id;
        std::string profile;
        bool http = false;
        int descriptor = -1; // stdio: its connection
        bool initialized = false;
        std::string clientName;
        std::string version;
        std::string clientId;              // the record this session acts as, once found or paired
        bool foreground = false;           // the person allowed foreground control for this session
        std::optional<std::string> pairing; // clientId of the pair request open for this session
        bool foregroundAsked = false;       // a foreground request is open (its key is the session id)
        Clock::time_point lastUsed;
    };

    struct Call {
        std::uint64_t serial = 0;
        std::string session;
        int route = -1; // the connection that hears the answer
        json id;
        std::string tool;
        json arguments;
        json progressToken;
        std::int64_t progress = 0;
        std::string waitingFor; // what progress notifications say
        Clock::time_point nextProgress;
        Stage stage = Stage::start;
        std::string grantKey;
        json windows;
        json target; // the window acted on, or null for the whole screen
        std::string app; // the app the call needs; empty: all apps
        std::int64_t controlPid = 0;
        bool controlOpen = false;
        std::vector<json> steps;
        std::size_t step = 0;
        bool cancelled = false;
    };

    struct Connection {
        int descriptor = -1;
        bool http = false;
        std::string session; // stdio
        LineBuffer lines{1 << 22};
        HttpRequestParser requests;
        std::string output;
        bool closing = false; // close once the output is written
        // HTTP: the request being answered.
        bool exchange = false;
        bool streaming = false;
        bool keepAlive = true;
        bool serving = false; // its requests are being read; an answer given meanwhile does not read on
        std::vector<std::pair<std::string, std::string>> headers;
        Clock::time_point lastActivity;
    };

    // Connections
    void readConnection(Connection& connection);
    void flush(Connection& connection);
    void closeConnection(int descriptor);
    void send(int route, const json& message, bool final);
    void serveHttp(Connection& connection);
    void handleHttp(Connection& connection, const HttpRequest& request);
    void httpReply(Connection& connection, int status, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers = {});

    // Messages
    void handleMessage(Session& session, const Message& message, int route);
    void handleRequest(Session& session, const Message& message, int route);
    void startCall(Session& session, const Message& message, int route);
    void cancelRequest(Session& session, const json& requestId);
    void endSession(const std::string& id);

    // Calls
    void advance(std::uint64_t serial);
    void finish(std::uint64_t serial, const json& result);
    void fail(std::uint64_t serial, const std::string& text) { finish(serial, textResult(text, true)); }
    void cancel(Call& call);
    void waitFor(Call& call, Stage stage, const std::string& what);
    void sendProgress(Call& call);
    void beginControl(Call& call);
    bool resolveTarget(Call& call, std::string& problem);
    void planSteps(Call& call);
    json toolResult(const Call& call, const json& reply) const;
    std::vector<std::uint64_t> callsOf(const std::string& session, Stage stage) const;
    json* clientOf(Session& session);
    void touchClient(json& record);

    // The driver
    void sendDriver(std::uint64_t serial, const json& request);
    void readDriver();
    void dropDriver(const std::string& reason);
    void onDriverReply(std::uint64_t serial, const json& reply);
    void onWatchedWindows(const json& message);
    static constexpr std::uint64_t watchSerial = 0; // calls are numbered from 1

    McpHost& host_;
    std::string driverSocket_;
    std::map<int, Connection> connections_;
    std::map<std::string, Session> sessions_;
    std::map<std::uint64_t, Call> calls_;
    std::uint64_t nextSerial_ = 1;

    int driver_ = -1;
    LineBuffer driverInput_{std::size_t(256) << 20};
    std::string driverOutput_;
    std::deque<std::uint64_t> driverWaiting_; // the calls whose requests the driver answers next (0: the watch)
    // The windows as the driver last told of them on this connection, which it keeps current by watching the desktop:
    // list_windows is answered from them without asking the driver each time. Nothing while no watch runs.
    std::optional<json> watchedWindows_;
    bool watchAsked_ = false;
    Clock::time_point watchRetryAt_{}; // a watch refused or lost is asked for again no sooner
};

} // namespace tessary::standins::mcp
