/*
 * Serves MCP clients over stdio and HTTP and carries out their tool calls through a desktop
 * driver. Bytes pass from readConnection through classify to handleMessage; a tools/call becomes a
 * Call that advance moves from stage to stage until it must wait. The host's answers and the
 * driver's replies call advance again, and finish sends the result and drops the call. The owner's
 * loop polls what addPollEntries lists, passes events to handle and calls onTime by nextDeadline.
 * Sending can close a connection and finishing erases a call, so code looks both up again by
 * descriptor or serial after such steps.
 */
#include "tools/standins/mcp/McpServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tessary::standins::mcp {
namespace {

// Bounds on what one client may make the runtime hold.
constexpr std::size_t maxHttpConnections = 32;
// When this many HTTP sessions exist, the next initialize ends the one unused for longest that has
// no calls; if all of them have calls, the newcomer gets a 503.
constexpr std::size_t maxHttpSessions = 64;
// 134,217,728 bytes, counted per connection. send tests it after adding a message, so a single
// answer beyond it closes the connection as well.
constexpr std::size_t maxOutputBytes = std::size_t(128) << 20;
// Counted from the last bytes read, and only while no exchange is open, so a call that waits for
// the person is not cut off. Stdio connections have no such limit.
constexpr double idleHttpSeconds = 120;
// How often a call that waits tells a client that asked for progress that it still waits.
constexpr double progressSeconds = 5;
// lastUsedAt is written to the host at most this often per client.
constexpr std::int64_t lastUsedThrottleMilliseconds = 2000;

// This text and the next two say that nothing was done, so they fit only before a call's first
// step goes to the driver; looking up the windows does not count as a step.
const char* const pausedText =
    "Tessary has paused new actions, so nothing was done. Ask the person to resume actions in Tessary, then try "
    "again.";
const char* const revokedText =
    "The person revoked this client's access in Tessary, so nothing was done. Reconnect to ask to be paired again.";
const char* const withdrawnText =
    "The approval request was withdrawn before the person answered, so nothing was done.";
// Used for calls at whatever stage they stand when the runtime stops. A step may have been carried
// out by then, hence "nothing more" instead of "nothing".
const char* const stoppedText =
    "Tessary stopped while this call waited: the runtime is not running any more. Nothing more was done.";

// Wall-clock time, as the value goes into the host's client records as lastUsedAt. Deadlines in
// this class use Clock instead.
std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives the fallback when `object` is no object, lacks the key or holds something other than a
// string there. json::value would throw in the first and the last case, and these objects come
// from clients, the driver and stored records; a call's target may also be null.
std::string stringOf(const json& object, const char* key, const std::string& fallback = "") {
    return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                                 : fallback;
}

// Decides whether the driver is asked for the current windows before access is checked. A click at
// a bare point needs them to find the app under it; a screenshot without a window does not, as it
// needs access to all apps in any case.
bool needsWindows(const std::string& tool, const json& arguments) {
    if (tool == "list_windows")
        return true;
    if (arguments.contains("window"))
        return true;
    // Input without a window goes to the window under the point or to the focused one; a picture without one is
    // the whole screen.
    return isInputTool(tool);
}

} // namespace

McpServer::McpServer(McpHost& host, std::string driverSocket)
    : host_(host), driverSocket_(std::move(driverSocket)) {}

// Only closes descriptors: no call is answered and no control period is ended here. That is the
// work of stop, which leaves the map empty and driver_ at -1, so that nothing is closed a second
// time.
McpServer::~McpServer() {
    for (const auto& [descriptor, connection] : connections_)
        ::close(descriptor);
    if (driver_ >= 0)
        ::close(driver_);
}

// ---- Connections

void McpServer::adoptStdio(int descriptor, const std::string& profile, std::string pending) {
    Session session;
    session.id = newUUID();
    session.profile = profile;
    session.descriptor = descriptor;
    session.lastUsed = Clock::now();
    Connection connection;
    connection.descriptor = descriptor;
    connection.session = session.id;
    connection.lastActivity = Clock::now();
    // Bytes that were received before the connection was handed over come first, ahead of what is
    // still to be read from the descriptor, so that a message split between the two is put
    // together in order.
    connection.lines.append(pending);
    sessions_.emplace(session.id, std::move(session));
    connections_.emplace(descriptor, std::move(connection));
    // Done at once instead of waiting for poll: a complete line that arrived in `pending` causes
    // no further POLLIN, and a client that waits for its answer would send nothing more.
    readConnection(connections_.at(descriptor));
}

void McpServer::adoptHttp(int descriptor) {
    const std::size_t open = std::count_if(connections_.begin(), connections_.end(),
                                           [](const auto& entry) { return entry.second.http; });
    // The descriptor belongs to this class from the call on, also when it is refused. With 32 HTTP
    // connections open the next one gets a 503, written straight to the socket in one attempt
    // because there is no Connection to buffer it, and is closed. Stdio connections are not
    // counted.
    if (open >= maxHttpConnections) {
        const std::string refusal = httpResponse(503, {{"Retry-After", "1"}}, "", false);
        [[maybe_unused]] const ssize_t written = ::send(descriptor, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        ::close(descriptor);
        return;
    }
    Connection connection;
    connection.descriptor = descriptor;
    connection.http = true;
    connection.lastActivity = Clock::now();
    connections_.emplace(descriptor, std::move(connection));
}

// Both loops first collect and then act, as closeConnection and endSession erase from the maps
// that are being walked. The sessions need their own pass: closing an HTTP connection withdraws
// the calls it carried but leaves its session in place.
void McpServer::closeHttp() {
    std::vector<int> descriptors;
    for (const auto& [descriptor, connection] : connections_)
        if (connection.http)
            descriptors.push_back(descriptor);
    for (const int descriptor : descriptors)
        closeConnection(descriptor);
    std::vector<std::string> ended;
    for (const auto& [id, session] : sessions_)
        if (session.http)
            ended.push_back(id);
    for (const auto& id : ended)
        endSession(id);
}

void McpServer::addPollEntries(std::vector<pollfd>& entries) const {
    for (const auto& [descriptor, connection] : connections_) {
        short events = POLLIN;
        // An HTTP connection whose answer is pending reads nothing more until it is given (one request at a time),
        // but still learns when its client goes away.
        if (connection.http && connection.exchange)
            events = POLLRDHUP;
        // Asked for only while something is waiting to be written. A socket with room in its
        // buffer is writable nearly all the time, and poll would return at once on every turn.
        if (!connection.output.empty())
            events |= POLLOUT;
        entries.push_back({descriptor, events, 0});
    }
    if (driver_ >= 0)
        entries.push_back({driver_, static_cast<short>(POLLIN | (driverOutput_.empty() ? 0 : POLLOUT)), 0});
}

bool McpServer::owns(int descriptor) const {
    return connections_.contains(descriptor) || (descriptor >= 0 && descriptor == driver_);
}

void McpServer::handle(const pollfd& entry) {
    // Output goes before input. When a write fails, dropDriver has already closed the socket and
    // answered the waiting calls, so there is nothing left to read and the function returns.
    if (entry.fd == driver_) {
        if (entry.revents & POLLOUT) {
            while (!driverOutput_.empty()) {
                const ssize_t written = ::send(driver_, driverOutput_.data(), driverOutput_.size(), MSG_NOSIGNAL);
                if (written > 0) {
                    driverOutput_.erase(0, static_cast<std::size_t>(written));
                    continue;
                }
                if (written < 0 && errno == EINTR)
                    continue;
                if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                dropDriver("the connection to the desktop driver broke");
                return;
            }
        }
        if (entry.revents & (POLLIN | POLLHUP | POLLERR))
            readDriver();
        return;
    }
    const auto found = connections_.find(entry.fd);
    // An entry handled earlier in the same round of poll may have closed this connection, so a
    // descriptor that is no longer known is passed over.
    if (found == connections_.end())
        return;
    Connection& connection = found->second;
    // Only serveHttp opens an exchange, so this concerns HTTP clients that leave while their
    // answer is pending. Closing the connection withdraws their calls; readConnection would return
    // at once because of the open exchange and leave the hang-up unnoticed.
    if ((entry.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0 && connection.exchange) {
        closeConnection(entry.fd);
        return;
    }
    // flush may close the connection and erase it from the map, after which `connection` refers to
    // nothing. The descriptor is therefore looked up again before reading.
    if (entry.revents & POLLOUT) {
        flush(connection);
        if (!connections_.contains(entry.fd))
            return;
    }
    if (entry.revents & (POLLIN | POLLHUP | POLLERR))
        readConnection(connection);
}

// Reads what has arrived into the connection's parser and then serves the complete messages in it.
// `open` turns false at the end of input or on an error, but what was received before is still
// handled; the connection is closed last.
void McpServer::readConnection(Connection& connection) {
    const int descriptor = connection.descriptor;
    if (connection.http && connection.exchange)
        return;
    char chunk[65536];
    bool open = true;
    while (true) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count > 0) {
            connection.lastActivity = Clock::now();
            if (connection.http)
                connection.requests.append(std::string_view(chunk, static_cast<std::size_t>(count)));
            else
                connection.lines.append(std::string_view(chunk, static_cast<std::size_t>(count)));
            // A read that does not fill the buffer has most likely emptied the socket, which saves
            // one more call. Should more follow, the end of input included, poll reports it on a
            // later turn.
            if (static_cast<std::size_t>(count) < sizeof chunk)
                break;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        open = false;
        break;
    }
    if (connection.http) {
        serveHttp(connection);
        // Asked by descriptor, as serveHttp may have closed the connection itself. If the input
        // has ended while a call is still pending, closing withdraws that call.
        if (!open && connections_.contains(descriptor))
            closeConnection(descriptor);
        return;
    }
    try {
        // The connection is looked up anew for each line because handling the previous one may
        // have closed it: a failed write or too much buffered output in send is enough. Closing a
        // stdio connection ends its session too, which the lookup of the session below covers.
        while (connections_.contains(descriptor)) {
            const auto line = connections_.at(descriptor).lines.next();
            if (!line)
                break;
            if (line->find_first_not_of(" \t") == std::string::npos)
                continue;
            const auto session = sessions_.find(connection.session);
            if (session == sessions_.end())
                break;
            const Message message = classify(*line);
            if (message.kind == MessageKind::invalid) {
                send(descriptor, message.error, false);
                continue;
            }
            try {
                handleMessage(session->second, message, descriptor);
            } catch (const json::exception& error) {
                // A message this server mishandles fails alone; the session and the runtime go on.
                if (message.kind == MessageKind::request)
                    send(descriptor, errorResponse(message.id, internalError, error.what()), true);
            }
        }
    } catch (const StandinError&) {
        // A line of several megabytes is no message of ours; the client hears why before the session ends.
        send(descriptor, errorResponse(nullptr, invalidRequest, "Invalid request: the message is too large"), false);
        // `closing` lets the explanation get out first: flush closes the connection when the
        // output is empty. If the socket takes only a part now, the rest waits for POLLOUT and the
        // close happens then. The lookup is needed since send may have closed the connection
        // already.
        if (const auto still = connections_.find(descriptor); still != connections_.end()) {
            still->second.closing = true;
            flush(still->second);
        }
        return;
    }
    if (!open)
        closeConnection(descriptor);
}

// Writes as much as the socket takes; the rest stays in `output`, for which addPollEntries asks
// for POLLOUT. The connection may be gone on return, through a write error or because `closing`
// was set, so callers must look it up again before using it. MSG_NOSIGNAL turns a vanished reader
// into an error instead of a SIGPIPE for the process.
void McpServer::flush(Connection& connection) {
    const int descriptor = connection.descriptor;
    while (!connection.output.empty()) {
        const ssize_t written = ::send(descriptor, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
        if (written > 0) {
            connection.output.erase(0, static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        closeConnection(descriptor);
        return;
    }
    if (connection.closing)
        closeConnection(descriptor);
}

void McpServer::closeConnection(int descriptor) {
    const auto found = connections_.find(descriptor);
    if (found == connections_.end())
        return;
    // Copied out before the entry is erased, as both are needed afterwards. A stdio session ends
    // with its connection. An HTTP session outlives it, since the client can come back on a new
    // connection with its Mcp-Session-Id.
    const bool http = found->second.http;
    const std::string session = found->second.session;
    connections_.erase(found);
    ::close(descriptor);
    if (!http) {
        endSession(session);
        return;
    }
    // Nobody hears the answers of the calls this connection carried: they are withdrawn like cancelled ones.
    for (auto& [serial, call] : calls_)
        if (call.route == descriptor && !call.cancelled)
            cancel(call);
    // Calls at the stages control, windows and driver, or with a control period open, stay in
    // calls_ although they are cancelled. A control_ready or a driver's reply is still due for
    // them; when it arrives, finish erases the call and sends the control_end that the host needs.
    // Erasing them here would leave the control period open.
    std::erase_if(calls_, [&](const auto& entry) {
        return entry.second.cancelled && entry.second.route == descriptor && !entry.second.controlOpen &&
               entry.second.stage != Stage::control && entry.second.stage != Stage::windows &&
               entry.second.stage != Stage::driver;
    });
}

// Sends one JSON-RPC message on `route`. `final` ends the current HTTP exchange; notifications on an HTTP exchange
// that is not a stream are dropped (the client did not ask for one).
void McpServer::send(int route, const json& message, bool final) {
    const auto found = connections_.find(route);
    if (found == connections_.end())
        return;
    Connection& connection = found->second;
    // Window titles and recognized text may hold broken UTF-8, on which dump would throw by
    // default; the replace handler puts U+FFFD there instead. The compact form escapes line breaks
    // inside strings, so a message is one line, as both the stdio framing and the "data:" field
    // below require.
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!connection.http) {
        connection.output += text + "\n";
    } else if (connection.streaming) {
        // The response head went out when the stream was opened, so a message is just another
        // event in its own chunk. The empty chunk ends the body and with it the exchange, which
        // frees the connection for its next request.
        connection.output += httpChunk("event: message\ndata: " + text + "\n\n");
        if (final) {
            connection.output += httpChunk("");
            connection.exchange = false;
            connection.streaming = false;
        }
    } else if (final) {
        // Outside a stream nothing has been sent yet, so the answer is one whole response, along
        // with headers kept for it such as Mcp-Session-Id. A JSON-RPC error travels with status
        // 200 too, as the HTTP exchange itself succeeded.
        auto headers = connection.headers;
        headers.emplace_back("Content-Type", "application/json");
        connection.output += httpResponse(200, headers, text, connection.keepAlive);
        connection.exchange = false;
    }
    if (connection.http && !connection.exchange && !connection.keepAlive)
        connection.closing = true;
    if (connection.output.size() > maxOutputBytes) {
        // A client that reads nothing must not make the runtime hold pictures without end.
        closeConnection(route);
        return;
    }
    flush(connection);
    // An answer that came later (from the person, the driver) lets the connection's next request be read.
    const auto still = connections_.find(route);
    // `serving` is set while serveHttp's own loop runs. Without this test a request answered at
    // once would enter serveHttp again from inside it, one level deeper for each request the
    // client has sent ahead.
    if (still != connections_.end() && still->second.http && !still->second.exchange && !still->second.closing &&
        !still->second.serving)
        serveHttp(still->second);
}

// Only queues the response and ends the exchange. Writing is left to the flush at the end of
// serveHttp, under which the callers run, so the `connection` they hold stays valid after the
// call.
void McpServer::httpReply(Connection& connection, int status, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers) {
    if (!body.empty())
        headers.emplace_back("Content-Type", "application/json");
    connection.output += httpResponse(status, headers, body, connection.keepAlive);
    connection.exchange = false;
    if (!connection.keepAlive)
        connection.closing = true;
}

void McpServer::serveHttp(Connection& connection) {
    const int descriptor = connection.descriptor;
    connection.serving = true;
    while (connections_.contains(descriptor) && !connection.exchange && !connection.closing) {
        std::optional<HttpRequest> request;
        try {
            request = connection.requests.next();
        } catch (const HttpError& error) {
            // After a request the parser refuses, it is unknown where the next one begins, so the
            // connection cannot be used further. With keepAlive false, httpReply marks it for
            // closing once the refusal is written.
            connection.keepAlive = false;
            httpReply(connection, error.status(),
                      errorResponse(nullptr, invalidRequest, std::string("Bad request: ") + error.what()).dump());
            break;
        }
        if (!request)
            break;
        connection.exchange = true;
        connection.streaming = false;
        connection.keepAlive = request->keepAlive;
        connection.headers.clear();
        try {
            handleHttp(connection, *request);
        } catch (const json::exception& error) {
            // The handler may have closed the connection before it threw, so that is tested first.
            // As long as no stream was opened, the status is still free and becomes 500. In a
            // stream the 200 is already queued, so the error follows as its last event.
            if (!connections_.contains(descriptor))
                break;
            if (connection.exchange && !connection.streaming)
                httpReply(connection, 500, errorResponse(nullptr, internalError, error.what()).dump());
            else if (connection.exchange)
                send(descriptor, errorResponse(nullptr, internalError, error.what()), true);
        }
    }
    if (connections_.contains(descriptor)) {
        // Has to be reset before the function ends: while it is set, send does not go on to the
        // next request when a waiting call is answered, and the connection would stall.
        connection.serving = false;
        flush(connection);
    }
}

void McpServer::handleHttp(Connection& connection, const HttpRequest& request) {
    const auto rpcError = [](int code, const std::string& text) { return errorResponse(nullptr, code, text).dump(); };
    if (request.path != "/mcp")
        return httpReply(connection, 404, rpcError(invalidRequest, "Not found: the MCP endpoint is /mcp"));
    // Tested before sessions are looked up or the body is decoded, so that a foreign page can
    // neither open nor end a session. A request without an Origin passes, as programs that are not
    // browsers usually send none.
    if (const auto origin = request.header("origin"); origin && !loopbackOrigin(*origin))
        return httpReply(connection, 403, rpcError(invalidRequest, "Forbidden: requests from web pages of other "
                                                                   "origins are refused"));
    if (request.method == "GET")
        return httpReply(connection, 405, "", {{"Allow", "POST, DELETE"}});
    if (request.method != "POST" && request.method != "DELETE")
        return httpReply(connection, 405, "", {{"Allow", "POST, DELETE"}});

    const auto sessionHeader = request.header("mcp-session-id");
    if (const auto version = request.header("mcp-protocol-version"); version && !isSupportedVersion(*version))
        return httpReply(connection, 400,
                         rpcError(invalidRequest, "Bad request: unsupported MCP-Protocol-Version " + *version));

    if (request.method == "DELETE") {
        if (!sessionHeader)
            return httpReply(connection, 400, rpcError(invalidRequest, "Bad request: Mcp-Session-Id is required"));
        const auto session = sessions_.find(*sessionHeader);
        // A stdio session's id is answered like an unknown one, so that HTTP clients cannot end or
        // use it. The same test guards the POST path below.
        if (session == sessions_.end() || !session->second.http)
            return httpReply(connection, 404, rpcError(invalidRequest, "Session not found"));
        endSession(*sessionHeader);
        return httpReply(connection, 200, "");
    }

    if (!accepts(request.header("accept"), "application/json") &&
        !accepts(request.header("accept"), "text/event-stream"))
        return httpReply(connection, 406,
                         rpcError(invalidRequest, "Not acceptable: accept application/json or text/event-stream"));
    const std::string contentType = request.header("content-type").value_or("");
    // A search instead of a comparison, so that parameters after the type pass, as in
    // "application/json; charset=utf-8".
    if (contentType.find("application/json") == std::string::npos)
        return httpReply(connection, 415,
                         rpcError(invalidRequest, "Unsupported media type: send application/json"));

    const Message message = classify(request.body);
    if (message.kind == MessageKind::invalid)
        return httpReply(connection, 400, message.error.dump());

    // Makes a new session, whether or not the client sent an Mcp-Session-Id. The profile comes
    // from the query, "work" for /mcp?profile=work, and is "default" when none is given; it is
    // checked before a session is created, so a bad name leaves nothing behind.
    if (message.kind == MessageKind::request && message.method == "initialize") {
        std::string profile = "default";
        if (!request.query.empty())
            if (const auto given = queryParameter(request.query, "profile"))
                profile = *given;
        if (!validProfileName(profile))
            return httpReply(connection, 400,
                             errorResponse(message.id, invalidParams,
                                           "The profile must be 1 to 64 letters, digits, \"_\" or \"-\"")
                                 .dump());
        std::size_t httpSessions = std::count_if(sessions_.begin(), sessions_.end(),
                                                 [](const auto& entry) { return entry.second.http; });
        if (httpSessions >= maxHttpSessions) {
            // The session unused for longest, with nothing pending, makes room.
            std::string oldest;
            // callsOf leaves out cancelled calls, while the search through calls_ counts them too:
            // a session for which the driver or the host still owes something is not ended. Among
            // the rest the smallest lastUsed wins. If no session qualifies, `oldest` stays empty
            // and the client is turned away.
            for (const auto& [id, session] : sessions_)
                if (session.http && callsOf(id, Stage::start).empty() &&
                    std::none_of(calls_.begin(), calls_.end(),
                                 [&](const auto& entry) { return entry.second.session == id; }) &&
                    (oldest.empty() || session.lastUsed < sessions_.at(oldest).lastUsed))
                    oldest = id;
            if (oldest.empty())
                return httpReply(connection, 503, rpcError(internalError, "Too many sessions are open"));
            endSession(oldest);
        }
        Session session;
        session.id = newUUID();
        session.profile = profile;
        session.http = true;
        session.lastUsed = Clock::now();
        const std::string id = session.id;
        sessions_.emplace(id, std::move(session));
        // Must come before handleMessage, since the answer to initialize is sent inside that call
        // and takes its headers from here. The client needs the id for its later requests.
        connection.headers.emplace_back("Mcp-Session-Id", id);
        handleMessage(sessions_.at(id), message, connection.descriptor);
        return;
    }
    if (!sessionHeader)
        return httpReply(connection, 400,
                         rpcError(invalidRequest, "Bad request: Mcp-Session-Id is required; initialize first"));
    const auto session = sessions_.find(*sessionHeader);
    if (session == sessions_.end() || !session->second.http)
        return httpReply(connection, 404, rpcError(invalidRequest, "Session not found; initialize again"));
    session->second.lastUsed = Clock::now();
    // Notifications and responses get no JSON-RPC answer, so the exchange ends with an empty 202
    // once they are handled.
    if (message.kind != MessageKind::request) {
        handleMessage(session->second, message, connection.descriptor);
        return httpReply(connection, 202, "");
    }
    if (message.method == "tools/call" && accepts(request.header("accept"), "text/event-stream")) {
        // A call may wait for the person for a long time: the answer comes as a stream, with progress on the way.
        connection.streaming = true;
        // The head is queued before the call is handled, so that what send adds, be it progress or
        // the result, lands in the body. The session id is given here directly, because
        // connection.headers is read only for answers outside a stream.
        connection.output += httpChunkedHead(200, {{"Content-Type", "text/event-stream"},
                                                   {"Cache-Control", "no-cache"},
                                                   {"Mcp-Session-Id", session->first}},
                                             connection.keepAlive);
    }
    handleMessage(session->second, message, connection.descriptor);
}

// ---- Messages

void McpServer::handleMessage(Session& session, const Message& message, int route) {
    if (message.kind == MessageKind::request) {
        handleRequest(session, message, route);
        return;
    }
    if (message.kind != MessageKind::notification)
        return; // responses to requests we never send
    if (message.method == "notifications/initialized")
        session.initialized = true;
    else if (message.method == "notifications/cancelled" && message.params.is_object() &&
             message.params.contains("requestId"))
        cancelRequest(session, message.params["requestId"]);
}

void McpServer::handleRequest(Session& session, const Message& message, int route) {
    const json params = message.params.is_object() ? message.params : json::object();
    if (message.method == "initialize") {
        // A version that is set marks the session as initialized, and a second initialize is
        // refused. The same field guards the methods further down; ping comes before that guard
        // and works without initialize.
        if (!session.version.empty()) {
            send(route, errorResponse(message.id, invalidRequest, "Invalid request: the session is initialized"),
                 true);
            return;
        }
        if (params.contains("protocolVersion") && !params["protocolVersion"].is_string()) {
            send(route, errorResponse(message.id, invalidParams, "\"protocolVersion\" must be a string"), true);
            return;
        }
        session.version = negotiateVersion(params.value("protocolVersion", json()));
        const json info = params.value("clientInfo", json::object());
        std::string name = stringOf(info, "name");
        if (name.empty())
            name = "MCP client";
        // A name is shown to the person in alerts and lists; a runaway one is cut.
        if (name.size() > 200)
            name.resize(200);
        // The name does more than appear in alerts: together with the profile it is how clientOf
        // finds the stored record of a client that was paired earlier.
        session.clientName = name;
        send(route, resultResponse(message.id, initializeResult(session.version)), true);
        return;
    }
    if (message.method == "ping") {
        send(route, resultResponse(message.id, json::object()), true);
        return;
    }
    if (session.version.empty()) {
        send(route, errorResponse(message.id, invalidRequest, "Invalid request: send initialize first"), true);
        return;
    }
    if (message.method == "tools/list") {
        send(route, resultResponse(message.id, json{{"tools", toolList()}}), true);
        return;
    }
    if (message.method == "tools/call") {
        startCall(session, message, route);
        return;
    }
    send(route, errorResponse(message.id, methodNotFound, "Method not found: " + message.method), true);
}

void McpServer::startCall(Session& session, const Message& message, int route) {
    const json& params = message.params;
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
        send(route, errorResponse(message.id, invalidParams, "Invalid params: \"name\" must be a tool's name"), true);
        return;
    }
    const std::string tool = params["name"];
    if (!isKnownTool(tool)) {
        send(route, errorResponse(message.id, invalidParams, "Unknown tool: " + tool), true);
        return;
    }
    const json arguments = params.contains("arguments") ? params["arguments"] : json::object();
    if (const auto problem = argumentProblem(tool, arguments)) {
        send(route, errorResponse(message.id, invalidParams, "Invalid arguments for " + tool + ": " + *problem),
             true);
        return;
    }
    // An id may be used again once its call is finished or cancelled, but two live calls must not
    // share one: cancelRequest finds the call by its id and could not tell them apart. Other
    // requests are answered at once and need no such test.
    for (const auto& [serial, existing] : calls_)
        if (existing.session == session.id && existing.id == message.id && !existing.cancelled) {
            send(route, errorResponse(message.id, invalidRequest, "Invalid request: this id is already in use"),
                 true);
            return;
        }
    Call call;
    call.serial = nextSerial_++;
    call.session = session.id;
    call.route = route;
    call.id = message.id;
    call.tool = tool;
    call.arguments = arguments.is_null() ? json::object() : arguments;
    // Only a string or an integer counts as a token. For anything else it stays null, and
    // sendProgress then sends nothing, without refusing the call.
    if (params.contains("_meta") && params["_meta"].is_object() && params["_meta"].contains("progressToken")) {
        const json& token = params["_meta"]["progressToken"];
        if (token.is_string() || token.is_number_integer())
            call.progressToken = token;
    }
    // Taken before the call is moved into the map. From here on the call is known by its serial
    // alone: advance may finish and erase it before it returns.
    const auto serial = call.serial;
    calls_.emplace(serial, std::move(call));
    advance(serial);
}

// A request id that is not found is ignored, as the call may have been answered while the
// cancellation was on its way. The ids are compared with their JSON type, so 1 does not cancel
// "1".
void McpServer::cancelRequest(Session& session, const json& requestId) {
    for (auto& [serial, call] : calls_)
        if (call.session == session.id && call.id == requestId && !call.cancelled) {
            cancel(call);
            break;
        }
    std::erase_if(calls_, [](const auto& entry) {
        const Call& call = entry.second;
        return call.cancelled && !call.controlOpen && call.stage != Stage::control && call.stage != Stage::windows &&
               call.stage != Stage::driver;
    });
}

void McpServer::endSession(const std::string& id) {
    const auto found = sessions_.find(id);
    if (found == sessions_.end())
        return;
    // The calls are cancelled while the session still exists, since cancel looks it up to withdraw
    // an open pairing or foreground question. Those still owed a reply stay behind without a
    // session and are dropped when it comes. The session itself goes last.
    for (auto& [serial, call] : calls_)
        if (call.session == id && !call.cancelled)
            cancel(call);
    std::erase_if(calls_, [&](const auto& entry) {
        const Call& call = entry.second;
        return call.session == id && !call.controlOpen && call.stage != Stage::control &&
               call.stage != Stage::windows && call.stage != Stage::driver;
    });
    sessions_.erase(id);
}

// ---- Calls

// Withdraws what `call` waits for from the person, unless another call of its session still waits for the same
// answer; what the driver or the host's control_ready still owes it is awaited and then dropped.
void McpServer::cancel(Call& call) {
    // Set before anything else: othersWaiting then leaves this call out of its count, and a
    // connection that closes during the send below does not cancel it a second time.
    call.cancelled = true;
    // An HTTP request still open for the call is closed: its stream ends without an answer, a plain request (which
    // must be answered) hears that it was cancelled.
    if (const auto route = connections_.find(call.route);
        route != connections_.end() && route->second.http && route->second.exchange) {
        Connection& connection = route->second;
        if (connection.streaming) {
            connection.output += httpChunk("");
            connection.exchange = false;
            connection.streaming = false;
            if (!connection.keepAlive)
                connection.closing = true;
        } else {
            // Answered here without reading the connection's next request, as cancel runs amid other calls.
            const bool serving = std::exchange(connection.serving, true);
            send(call.route, errorResponse(call.id, -32800, "Request cancelled"), true);
            if (const auto still = connections_.find(call.route); still != connections_.end())
                still->second.serving = serving;
        }
    }
    const auto session = sessions_.find(call.session);
    const auto othersWaiting = [&](Stage stage) {
        return std::any_of(calls_.begin(), calls_.end(), [&](const auto& entry) {
            return entry.second.session == call.session && entry.second.stage == stage && !entry.second.cancelled;
        });
    };
    const auto withdrawn = [&](const std::string& key) {
        host_.emitEvent(json{{"event", "decision_finished"}, {"requestId", key}, {"approved", false}});
    };
    // Pairing and foreground control are asked once per session, so several calls can wait for one
    // answer. If two wait for pairing and one is cancelled, the question stays; when the second
    // goes too, the host hears decision_finished and a later call may ask anew. A grant belongs to
    // one call and is withdrawn with it.
    if (call.stage == Stage::pairing && session != sessions_.end() && session->second.pairing &&
        !othersWaiting(Stage::pairing)) {
        withdrawn(*session->second.pairing);
        session->second.pairing.reset();
    } else if (call.stage == Stage::foreground && session != sessions_.end() && session->second.foregroundAsked &&
               !othersWaiting(Stage::foreground)) {
        withdrawn(session->second.id);
        session->second.foregroundAsked = false;
    } else if (call.stage == Stage::granting) {
        withdrawn(call.grantKey);
    }
}

// The first progress message leaves at once and later ones come from onTime every progressSeconds.
// A non-empty waitingFor is what marks a call as waiting there and in nextDeadline, so stages that
// do not wait clear it.
void McpServer::waitFor(Call& call, Stage stage, const std::string& what) {
    call.stage = stage;
    call.waitingFor = what;
    call.nextProgress = after(progressSeconds);
    sendProgress(call);
}

void McpServer::sendProgress(Call& call) {
    if (call.progressToken.is_null() || call.cancelled)
        return;
    // The counter only rises, 1, 2, 3 and so on, and no total is given, because nobody knows when
    // the person will answer.
    json params{{"progressToken", call.progressToken}, {"progress", ++call.progress}};
    if (!call.waitingFor.empty())
        params["message"] = call.waitingFor;
    send(call.route, notification("notifications/progress", params), false);
}

// Once the session has a client id, that id alone counts, and null then means that the record is
// gone: the client was revoked. Before that, a record with the same name and the session's profile
// is taken, so a client paired earlier is not asked about again. The pointer leads into the host's
// records and should be fetched anew after they may have changed.
json* McpServer::clientOf(Session& session) {
    for (auto& record : host_.clientRecords()) {
        if (!session.clientId.empty()) {
            if (stringOf(record, "id") == session.clientId)
                return &record;
            continue;
        }
        if (stringOf(record, "name") != session.clientName)
            continue;
        const json profiles = record.value("profiles", json::array());
        if (profiles.is_array() && std::find(profiles.begin(), profiles.end(), session.profile) != profiles.end())
            return &record;
    }
    return nullptr;
}

void McpServer::touchClient(json& record) {
    const std::int64_t now = nowMilliseconds();
    const json last = record.value("lastUsedAt", json());
    // With a last use at 10,000 ms, a call at 11,500 changes nothing and one at 12,000 writes
    // again. This keeps a quick series of calls from reporting a change of the records each time.
    if (last.is_number_integer() && now - last.get<std::int64_t>() < lastUsedThrottleMilliseconds)
        return;
    record["lastUsedAt"] = now;
    host_.clientsChanged();
}

// Returns serials instead of references, as the callers go on to fail or advance these calls,
// which erases entries from calls_.
std::vector<std::uint64_t> McpServer::callsOf(const std::string& session, Stage stage) const {
    std::vector<std::uint64_t> found;
    for (const auto& [serial, call] : calls_)
        if (call.session == session && call.stage == stage && !call.cancelled)
            found.push_back(serial);
    return found;
}

// Runs a call as far as it gets without outside help. A `break` leaves the switch and goes round
// again with the stage just set; a `return` means that the call is finished or waits for the
// person, the host or the driver, whose answer calls advance again. Call and session are looked up
// anew on each round, because either may be gone by then.
void McpServer::advance(std::uint64_t serial) {
    while (true) {
        const auto found = calls_.find(serial);
        if (found == calls_.end())
            return;
        Call& call = found->second;
        const auto sessionFound = sessions_.find(call.session);
        if (sessionFound == sessions_.end()) {
            fail(serial, withdrawnText);
            return;
        }
        Session& session = sessionFound->second;
        switch (call.stage) {
        case Stage::start: {
            call.waitingFor.clear();
            if (host_.paused()) {
                fail(serial, pausedText);
                return;
            }
            // Asked before the record is looked up, for sessions that already belong to a client.
            // A null from clientOf is read the same way when the session has a client id, so a
            // revoked client is told so instead of being offered a new pairing.
            if (!session.clientId.empty() && host_.revoked(session.clientId)) {
                fail(serial, revokedText);
                return;
            }
            json* record = clientOf(session);
            if (record == nullptr) {
                if (!session.clientId.empty()) {
                    fail(serial, revokedText);
                    return;
                }
                // Later calls of the session join the question already open instead of raising
                // another. The fresh UUID is the key of the question and, once the person agrees,
                // becomes the id of the client's record.
                if (!session.pairing) {
                    session.pairing = newUUID();
                    host_.emitEvent(json{{"event", "pair_request"},
                                         {"clientId", *session.pairing},
                                         {"sessionId", session.id},
                                         {"name", session.clientName},
                                         {"appIds", json::array()},
                                         {"browser", false},
                                         // Foreground control is asked per session, when the session needs it.
                                         {"foreground", false}});
                }
                waitFor(call, Stage::pairing,
                        "Waiting for the person to allow pairing “" + session.clientName + "” in Tessary…");
                return;
            }
            session.clientId = stringOf(*record, "id");
            touchClient(*record);
            // Only list_windows is answered from the watched list, without a round trip to the
            // driver. Calls that check a window against the client's access have the driver list
            // the windows afresh.
            if (call.tool == "list_windows" && watchedWindows_) {
                call.windows = *watchedWindows_;
                call.stage = Stage::access;
                break;
            }
            if (needsWindows(call.tool, call.arguments)) {
                call.stage = Stage::windows;
                sendDriver(serial, json{{"op", "windows"}});
                return;
            }
            call.stage = Stage::access;
            break;
        }
        case Stage::access: {
            call.waitingFor.clear();
            std::string problem;
            if (!resolveTarget(call, problem)) {
                fail(serial, problem);
                return;
            }
            // Fetched again because the windows may have taken a trip to the driver or the person
            // may have been asked in between, and the client can have been revoked meanwhile.
            json* record = clientOf(session);
            if (record == nullptr) {
                fail(serial, revokedText);
                return;
            }
            // Ends before the check of the apps: listing the windows needs pairing but no access
            // to the apps shown.
            if (call.tool == "list_windows") {
                finish(serial, toolResult(call, json{{"windows", call.windows}}));
                return;
            }
            const json appIds = record->value("appIds", json::array());
            // An empty app stands for the whole screen, a point with no window under it or a
            // window without a class. It matches no entry of appIds, so only allApps admits it,
            // and the question below is then about all apps.
            const bool allowed = record->value("allApps", false) == true ||
                                 (!call.app.empty() && appIds.is_array() &&
                                  std::find(appIds.begin(), appIds.end(), call.app) != appIds.end());
            if (!allowed) {
                call.grantKey = newUUID();
                json event{{"event", "grant_request"},
                           {"requestId", call.grantKey},
                           {"clientId", session.clientId},
                           {"name", record->value("name", session.clientName)},
                           {"appIds", appIds},
                           {"browser", record->value("browser", false)},
                           {"allApps", call.app.empty()}};
                if (!call.app.empty())
                    event["requestedAppId"] = call.app;
                host_.emitEvent(event);
                waitFor(call, Stage::granting,
                        call.app.empty() ? "Waiting for the person to allow access to all apps in Tessary…"
                                         : "Waiting for the person to allow access to " + call.app + " in Tessary…");
                return;
            }
            call.stage = Stage::foreground;
            // Set in the client's record or granted to this session, either is enough. Read-only
            // tools skip this and go from the access check straight to the driver.
            if (isInputTool(call.tool) && record->value("foreground", false) != true && !session.foreground) {
                if (!session.foregroundAsked) {
                    session.foregroundAsked = true;
                    std::string target = stringOf(call.target, "title");
                    if (target.empty())
                        target = call.app.empty() ? "the whole screen" : call.app;
                    host_.emitEvent(json{{"event", "foreground_request"},
                                         {"sessionId", session.id},
                                         {"clientId", session.clientId},
                                         {"clientName", record->value("name", session.clientName)},
                                         {"targetTitle", target}});
                }
                waitFor(call, Stage::foreground,
                        "Waiting for the person to allow foreground control in Tessary…");
                return;
            }
            planSteps(call);
            if (isInputTool(call.tool)) {
                beginControl(call);
                return;
            }
            call.stage = Stage::driver;
            break;
        }
        case Stage::foreground:
            // Reached again once the person allowed foreground control.
            call.waitingFor.clear();
            planSteps(call);
            beginControl(call);
            return;
        // Sends one step and waits; onDriverReply counts the step and comes back here for the
        // next. After sendDriver the call must not be touched, since a driver that cannot be
        // reached fails it on the spot.
        case Stage::driver:
            if (call.step == 0 && call.tool == "read_text")
                waitFor(call, Stage::driver, "Reading the text…");
            sendDriver(serial, call.steps.at(call.step));
            return;
        default:
            return;
        }
    }
}

// A period of foreground control for the target's process (the runtime's own when the window's process is
// unknown): the input waits for the host's control_ready. New actions may have been paused while the call waited
// for the person.
void McpServer::beginControl(Call& call) {
    if (host_.paused()) {
        fail(call.serial, pausedText);
        return;
    }
    const json pid = call.target.is_object() ? call.target.value("pid", json()) : json();
    // A pid outside 1 to 2147483647, or one that is no integer, is replaced by the runtime's own.
    // The chosen value is kept in the call: controlReady finds the call by it, and control_end
    // must name the same one.
    call.controlPid = pid.is_number_integer() && pid.get<std::int64_t>() > 0 && pid.get<std::int64_t>() <= 2147483647
                          ? pid.get<std::int64_t>()
                          : static_cast<std::int64_t>(::getpid());
    // The stage is set before the event goes out, because controlReady looks for calls at this
    // stage.
    call.stage = Stage::control;
    call.waitingFor.clear();
    host_.emitEvent(json{{"event", "control_begin"}, {"pid", call.controlPid}});
}

// The window the call acts on and the app it needs. False, with the reason, when the named window is not there.
bool McpServer::resolveTarget(Call& call, std::string& problem) {
    // Cleared first, as a call comes through here again after a grant. The second pass works on
    // the window list fetched at the start, not on a new one.
    call.target = nullptr;
    call.app.clear();
    if (call.tool == "list_windows")
        return true;
    const json& arguments = call.arguments;
    if (arguments.contains("window")) {
        for (const auto& window : call.windows)
            if (window.value("id", json()) == arguments["window"])
                call.target = window;
        if (call.target.is_null()) {
            problem = "There is no window " + arguments["window"].dump() +
                      " on the screen (any more); call list_windows for the current ones.";
            return false;
        }
    } else if (call.tool == "click" || call.tool == "scroll") {
        // The topmost window under the point: the list runs bottom to top.
        const double x = arguments["x"].get<double>();
        const double y = arguments["y"].get<double>();
        // Each hit replaces the one before, so the last in the list, the topmost, remains. With
        // frames [0, 0, 800, 600] and then [100, 100, 300, 200], the point 150, 150 lies in both
        // and the second is taken. The right and bottom edges do not belong to a window: x = 400
        // is already outside the second. With no hit the target stays null and the call needs
        // access to all apps.
        for (const auto& window : call.windows) {
            const json frame = window.value("frame", json::array());
            if (frame.is_array() && frame.size() == 4 && frame[0].is_number() && frame[1].is_number() &&
                frame[2].is_number() && frame[3].is_number() && x >= frame[0].get<double>() &&
                y >= frame[1].get<double>() && x < frame[0].get<double>() + frame[2].get<double>() &&
                y < frame[1].get<double>() + frame[3].get<double>())
                call.target = window;
        }
    } else if (call.tool == "type_text" || call.tool == "press_key") {
        for (const auto& window : call.windows)
            if (window.value("focused", false) == true)
                call.target = window;
    }
    // A window without a class can be told from no other app; only access to all apps covers it.
    call.app = stringOf(call.target, "app");
    return true;
}

void McpServer::planSteps(Call& call) {
    const json& arguments = call.arguments;
    call.steps.clear();
    call.step = 0;
    json request;
    if (call.tool == "screenshot" || call.tool == "read_text") {
        request = json{{"op", call.tool == "screenshot" ? "screenshot" : "text"}};
        if (arguments.contains("window"))
            request["window"] = arguments["window"];
    } else if (call.tool == "click" || call.tool == "scroll") {
        // The coordinates are handed on as given; whether they count from the screen or from a
        // window depends on `window` being in the request. The defaults below repeat those of the
        // tool's schema.
        request = json{{"op", call.tool}, {"x", arguments["x"]}, {"y", arguments["y"]}};
        if (arguments.contains("window"))
            request["window"] = arguments["window"];
        if (call.tool == "click") {
            request["button"] = arguments.value("button", "left");
            request["count"] = arguments.value("count", 1);
        } else {
            request["dx"] = arguments.value("dx", 0);
            request["dy"] = arguments.value("dy", 0);
        }
    } else if (call.tool == "type_text" || call.tool == "press_key") {
        // Two steps when a window is named. The keys are sent only after the driver has confirmed
        // the focus, as onDriverReply fails the call on a refusal; otherwise the text could end up
        // in whatever window has the focus.
        if (arguments.contains("window"))
            call.steps.push_back(json{{"op", "focus"}, {"window", arguments["window"]}});
        request = call.tool == "type_text"
                      ? json{{"op", "type"}, {"text", arguments["text"]}}
                      : json{{"op", "key"},
                             {"key", arguments["key"]},
                             {"modifiers", arguments.value("modifiers", json::array())}};
    } else if (call.tool == "focus_window") {
        request = json{{"op", "focus"}, {"window", arguments["window"]}};
    }
    call.steps.push_back(request);
}

// `reply` is the driver's answer to the last step, or for list_windows an object made from the
// list in hand. The input tools do not use it: their sentence is put together from the arguments,
// for example "Clicked left 1× at 10, 20 in window 5."
json McpServer::toolResult(const Call& call, const json& reply) const {
    if (call.tool == "list_windows") {
        const json windows = reply.value("windows", json::array());
        json result = textResult(windows.dump());
        result["structuredContent"] = json{{"windows", windows}};
        return result;
    }
    if (call.tool == "screenshot")
        return json{{"content", json::array({json{{"type", "image"},
                                                  {"mimeType", "image/png"},
                                                  {"data", reply.value("png", "")}}})}};
    if (call.tool == "read_text") {
        const json lines = reply.value("lines", json::array());
        std::string text;
        // A line may be a bare string or an object with "text": "a" and {"text": "b"} give two
        // lines, a and b. The structured result keeps the driver's entries unchanged, boxes
        // included.
        for (const auto& line : lines) {
            if (!text.empty())
                text += "\n";
            text += line.is_string() ? line.get<std::string>() : stringOf(line, "text");
        }
        json result = textResult(text);
        result["structuredContent"] = json{{"lines", lines}};
        return result;
    }
    const json& arguments = call.arguments;
    const std::string where = arguments.contains("window") ? " in window " + arguments["window"].dump() : "";
    if (call.tool == "click")
        return textResult("Clicked " + arguments.value("button", std::string("left")) + " " +
                          std::to_string(arguments.value("count", 1)) + "× at " + arguments["x"].dump() + ", " +
                          arguments["y"].dump() + where + ".");
    if (call.tool == "scroll")
        return textResult("Scrolled " + std::to_string(arguments.value("dx", 0)) + ", " +
                          std::to_string(arguments.value("dy", 0)) + " steps at " + arguments["x"].dump() + ", " +
                          arguments["y"].dump() + where + ".");
    if (call.tool == "type_text")
        return textResult("Typed " + std::to_string(arguments["text"].get<std::string>().size()) + " bytes" + where +
                          ".");
    if (call.tool == "press_key")
        return textResult("Pressed " + arguments["key"].get<std::string>() + where + ".");
    return textResult("Focused window " + arguments["window"].dump() + ".");
}

void McpServer::finish(std::uint64_t serial, const json& result) {
    const auto found = calls_.find(serial);
    if (found == calls_.end())
        return;
    // The call is taken out of the map before anything is sent. send can close the connection,
    // which cancels the calls it carries, or start on the client's next request, and neither must
    // meet this one again.
    Call call = std::move(found->second);
    calls_.erase(found);
    // Ends the control period before the client gets its answer, and for cancelled calls too,
    // which get no answer here. A call that has not reached controlReady has no period to end.
    if (call.controlOpen)
        host_.emitEvent(json{{"event", "control_end"}, {"pid", call.controlPid}});
    if (!call.cancelled)
        send(call.route, resultResponse(call.id, result), true);
}

// ---- The host's answers

bool McpServer::answerPair(const std::string& clientId, bool allowed, bool allApps) {
    // `clientId` is the key that the pair_request carried. False means that no session has this
    // question open any more, because it was answered or withdrawn.
    const auto session = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
        return entry.second.pairing && *entry.second.pairing == clientId;
    });
    if (session == sessions_.end())
        return false;
    Session& paired = session->second;
    paired.pairing.reset();
    const auto waiting = callsOf(paired.id, Stage::pairing);
    if (!allowed) {
        for (const auto serial : waiting)
            fail(serial, "The person denied pairing “" + paired.clientName +
                             "” with Tessary, so nothing was done. Ask them before you try again.");
        return true;
    }
    host_.clientRecords().push_back(json{{"id", clientId},
                                         {"name", paired.clientName},
                                         {"appIds", json::array()},
                                         {"allApps", allApps},
                                         {"browser", false},
                                         {"foreground", false},
                                         {"profiles", json::array({paired.profile})},
                                         {"lastUsedAt", nowMilliseconds()}});
    // Stored before the waiting calls go on, so that clientOf finds the new record by its id. The
    // calls start over from the first stage, where the pause and the revocation are tested again,
    // as time has passed since they arrived.
    paired.clientId = clientId;
    host_.clientsChanged();
    for (const auto serial : waiting) {
        calls_.at(serial).stage = Stage::start;
        advance(serial);
    }
    return true;
}

bool McpServer::answerForeground(const std::string& sessionId, bool allowed) {
    const auto session = sessions_.find(sessionId);
    if (session == sessions_.end() || !session->second.foregroundAsked)
        return false;
    // A refusal is not remembered: `foreground` stays false and the question counts as closed, so
    // the next input call of the session asks again. A consent holds for the whole session, and
    // the waiting calls go on to their control period.
    session->second.foregroundAsked = false;
    session->second.foreground = allowed;
    for (const auto serial : callsOf(sessionId, Stage::foreground)) {
        if (allowed)
            advance(serial);
        else
            fail(serial, "The person denied foreground control for this session, so nothing was done.");
    }
    return true;
}

bool McpServer::answerGrant(const std::string& requestId, const std::string& command) {
    const auto found = std::find_if(calls_.begin(), calls_.end(), [&](const auto& entry) {
        return entry.second.stage == Stage::granting && entry.second.grantKey == requestId && !entry.second.cancelled;
    });
    if (found == calls_.end())
        return false;
    Call& call = found->second;
    const auto serial = call.serial;
    if (command == "grant_deny") {
        fail(serial, "The person denied access to " + (call.app.empty() ? std::string("all apps") : call.app) +
                         ", so nothing was done.");
        return true;
    }
    const auto session = sessions_.find(call.session);
    json* record = session == sessions_.end() ? nullptr : clientOf(session->second);
    if (record == nullptr) {
        fail(serial, revokedText);
        return true;
    }
    // Any command other than grant_allow and grant_deny changes no record here; the call is simply
    // checked again against the record as it stands.
    if (command == "grant_allow") {
        if (call.app.empty()) {
            (*record)["allApps"] = true;
            (*record)["foreground"] = true;
        } else {
            // Added only when it is missing: another call for the same app may have been granted
            // in the meantime, since each call asks with its own key.
            json appIds = record->value("appIds", json::array());
            if (std::find(appIds.begin(), appIds.end(), call.app) == appIds.end())
                appIds.push_back(call.app);
            (*record)["appIds"] = appIds;
        }
        host_.clientsChanged();
    }
    // Back to the access check instead of past it, so that the record has the last word. If it
    // still does not cover the app, the call asks again with a new key.
    call.stage = Stage::access;
    advance(serial);
    return true;
}

// One control_ready opens one call. When two calls wait for the same process, each has sent its
// own control_begin, and the test of controlOpen leaves the second for the next answer.
bool McpServer::controlReady(std::int64_t pid) {
    const auto found = std::find_if(calls_.begin(), calls_.end(), [&](const auto& entry) {
        return entry.second.stage == Stage::control && !entry.second.controlOpen && entry.second.controlPid == pid;
    });
    if (found == calls_.end())
        return false;
    Call& call = found->second;
    call.controlOpen = true;
    // The host has opened the period although the call was cancelled meanwhile. controlOpen was
    // set above so that finish sends the matching control_end; no step goes to the driver.
    if (call.cancelled) {
        finish(call.serial, json());
        return true;
    }
    call.stage = Stage::driver;
    advance(call.serial);
    return true;
}

// The id may be any of three keys: that of a pairing, a session's id for foreground control or a
// call's grantKey. The question is marked as closed before its calls fail. False means that
// nothing was waiting under this id.
bool McpServer::withdraw(const std::string& requestId) {
    bool found = false;
    for (auto& [id, session] : sessions_) {
        if (session.pairing && *session.pairing == requestId) {
            session.pairing.reset();
            for (const auto serial : callsOf(id, Stage::pairing))
                fail(serial, withdrawnText);
            found = true;
        }
        if (session.foregroundAsked && id == requestId) {
            session.foregroundAsked = false;
            for (const auto serial : callsOf(id, Stage::foreground))
                fail(serial, withdrawnText);
            found = true;
        }
    }
    std::vector<std::uint64_t> grants;
    for (const auto& [serial, call] : calls_)
        if (call.stage == Stage::granting && call.grantKey == requestId && !call.cancelled)
            grants.push_back(serial);
    for (const auto serial : grants)
        fail(serial, withdrawnText);
    return found || !grants.empty();
}

// ---- Deadlines

std::optional<Clock::time_point> McpServer::nextDeadline() const {
    std::optional<Clock::time_point> deadline;
    const auto consider = [&](Clock::time_point candidate) {
        if (!deadline || candidate < *deadline)
            deadline = candidate;
    };
    for (const auto& [serial, call] : calls_)
        if (!call.cancelled && !call.progressToken.is_null() && !call.waitingFor.empty())
            consider(call.nextProgress);
    for (const auto& [descriptor, connection] : connections_)
        if (connection.http && !connection.exchange)
            consider(connection.lastActivity +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idleHttpSeconds)));
    return deadline;
}

void McpServer::onTime() {
    const auto now = Clock::now();
    for (auto& [serial, call] : calls_)
        if (!call.cancelled && !call.progressToken.is_null() && !call.waitingFor.empty() &&
            call.nextProgress <= now) {
            // Moved on before sending, counted from now and not from the missed time, so a loop
            // that was late sends one message instead of catching up.
            call.nextProgress = after(progressSeconds);
            sendProgress(call);
        }
    // Collected first, as closeConnection erases from connections_. A connection that last
    // received something at second 10 is closed from second 130 on, unless a request of it is
    // still being answered.
    std::vector<int> idle;
    for (const auto& [descriptor, connection] : connections_)
        if (connection.http && !connection.exchange &&
            connection.lastActivity +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idleHttpSeconds)) <=
                now)
            idle.push_back(descriptor);
    for (const int descriptor : idle)
        closeConnection(descriptor);
}

// ---- The driver

void McpServer::sendDriver(std::uint64_t serial, const json& request) {
    if (driver_ < 0) {
        // Connects on first need, and again for the first call after dropDriver. The socket is
        // made non-blocking afterwards, as readDriver and handle read and write until it would
        // block.
        driver_ = connectTo(driverSocket_);
        if (driver_ < 0) {
            fail(serial, "The desktop driver is not running, so nothing was done. Restart the service in Tessary.");
            return;
        }
        const int flags = ::fcntl(driver_, F_GETFL);
        ::fcntl(driver_, F_SETFL, flags | O_NONBLOCK);
    }
    // Noted before the request is added. Output left over from earlier means that the socket was
    // full, and the poll loop is already waiting to continue with it.
    const bool idle = driverOutput_.empty();
    driverOutput_ += request.dump() + "\n";
    // The driver's replies carry no id and are matched by order alone, so a line added to the
    // output needs exactly one entry here, in the same order. That holds for the watch request
    // below as well.
    driverWaiting_.push_back(serial);
    // Asked after the call's own request, so that the call does not wait for it.
    if (!watchAsked_ && Clock::now() >= watchRetryAt_) {
        watchAsked_ = true;
        driverOutput_ += json{{"op", "watch_windows"}}.dump() + "\n";
        driverWaiting_.push_back(watchSerial);
    }
    // Written at once when nothing waits ahead of it, instead of a turn of the poll loop later; what the socket does
    // not take now, and any error, is left to that turn.
    if (idle) {
        const ssize_t written = ::send(driver_, driverOutput_.data(), driverOutput_.size(), MSG_NOSIGNAL);
        if (written > 0)
            driverOutput_.erase(0, static_cast<std::size_t>(written));
    }
}

void McpServer::readDriver() {
    char chunk[65536];
    while (driver_ >= 0) {
        const ssize_t count = ::read(driver_, chunk, sizeof chunk);
        if (count > 0) {
            driverInput_.append(std::string_view(chunk, static_cast<std::size_t>(count)));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        dropDriver("the desktop driver closed its connection");
        return;
    }
    try {
        while (driver_ >= 0) {
            const auto line = driverInput_.next();
            if (!line)
                break;
            if (line->empty())
                continue;
            const json reply = json::parse(*line, nullptr, false);
            // An event comes unasked and must not take a place in the queue. With call 7, the
            // watch and call 8 waiting, the first reply goes to 7, an event in between to the
            // watch without removing anything, and the next reply to the watch.
            const bool event = reply.is_object() && reply.contains("event");
            if (!event && driverWaiting_.empty())
                continue;
            const auto serial = event ? watchSerial : driverWaiting_.front();
            if (!event)
                driverWaiting_.pop_front();
            if (serial == watchSerial) {
                onWatchedWindows(reply);
                continue;
            }
            try {
                // Text that is not JSON, or a "windows" that is no list, is turned into a refusal,
                // so that the call fails with a reason and the later code can rely on a list.
                onDriverReply(serial, reply.is_object() && !(reply.contains("windows") && !reply["windows"].is_array())
                                          ? reply
                                          : json{{"ok", false}, {"error", "the driver's answer is malformed"}});
            } catch (const json::exception& error) {
                fail(serial, std::string("The desktop driver's answer could not be used: ") + error.what());
            }
        }
    } catch (const StandinError&) {
        dropDriver("the desktop driver's answer was too large");
    }
}

// The watch's first answer, or a later change: the windows to answer list_windows with from now on. A refusal (no X
// display, a driver that cannot watch) or the X server's end leaves list_windows to ask the driver each time.
void McpServer::onWatchedWindows(const json& message) {
    // Events about changes may come without "ok", which then counts as true. A refusal clears the
    // list and lets sendDriver ask for the watch again, at the earliest five seconds later and
    // together with some call's request.
    if (message.is_object() && message.value("ok", true) == true && message.contains("windows") &&
        message["windows"].is_array()) {
        watchedWindows_ = message["windows"];
        return;
    }
    watchedWindows_.reset();
    watchAsked_ = false;
    watchRetryAt_ = Clock::now() + std::chrono::seconds(5);
}

void McpServer::dropDriver(const std::string& reason) {
    if (driver_ >= 0)
        ::close(driver_);
    driver_ = -1;
    // The list is no longer kept up to date once the driver is gone, so list_windows must not be
    // answered from it.
    watchedWindows_.reset();
    watchAsked_ = false;
    driverOutput_.clear();
    // A new buffer drops the unfinished line of the old connection, which would otherwise run into
    // the first reply of the next. Its limit is 268,435,456 bytes, as replies carry whole
    // pictures.
    driverInput_ = LineBuffer(std::size_t(256) << 20);
    // The queue is emptied before the calls are answered. Failing one may let a client's next
    // request in, which connects anew and queues its own entry; that one must not be mixed up with
    // those of the lost connection.
    const std::deque<std::uint64_t> waiting = std::move(driverWaiting_);
    driverWaiting_.clear();
    for (const auto serial : waiting)
        onDriverReply(serial, json{{"ok", false}, {"error", reason}});
}

void McpServer::onDriverReply(std::uint64_t serial, const json& reply) {
    const auto found = calls_.find(serial);
    if (found == calls_.end())
        return;
    Call& call = found->second;
    // The reply was awaited only to keep the queue in step. finish drops the call and ends its
    // control period if one is open; the remaining steps are not sent.
    if (call.cancelled) {
        finish(serial, json());
        return;
    }
    // "ok" must be there and true. The addition about nothing more is for input tools past the
    // window lookup, where an earlier step, such as the focus before typing, may already have
    // taken effect.
    if (reply.value("ok", false) != true) {
        fail(serial, "The desktop driver could not do it: " + stringOf(reply, "error", "no reason given") +
                         (call.stage == Stage::windows || !isInputTool(call.tool) ? "" : " (nothing more was done)"));
        return;
    }
    if (call.stage == Stage::windows) {
        call.windows = reply.value("windows", json::array());
        call.stage = Stage::access;
        advance(serial);
        return;
    }
    // For type_text with a window the first reply makes step 1 of 2 and the typing is sent; the
    // second makes it 2 and the call is finished with that last reply.
    if (++call.step < call.steps.size()) {
        advance(serial);
        return;
    }
    finish(serial, toolResult(call, reply));
}

// ---- Stop

void McpServer::stop() {
    // Serials are collected first because failing a call erases it from the map, and each is
    // looked up again because failing one may take others along. The calls are answered while
    // their connections are still open, so that clients learn why their call ended.
    std::vector<std::uint64_t> pending;
    for (const auto& [serial, call] : calls_)
        pending.push_back(serial);
    for (const auto serial : pending) {
        const auto found = calls_.find(serial);
        if (found == calls_.end())
            continue;
        found->second.controlOpen = false; // the host ends every control period of a stopped runtime itself
        fail(serial, stoppedText);
    }
    for (auto& [descriptor, connection] : connections_) {
        // One last try to hand over what is written; a client that reads nothing is not waited for.
        while (!connection.output.empty()) {
            const ssize_t written =
                ::send(descriptor, connection.output.data(), connection.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written <= 0)
                break;
            connection.output.erase(0, static_cast<std::size_t>(written));
        }
        ::close(descriptor);
    }
    connections_.clear();
    sessions_.clear();
    calls_.clear();
    if (driver_ >= 0)
        ::close(driver_);
    driver_ = -1;
    watchedWindows_.reset();
    watchAsked_ = false;
}

} // namespace tessary::standins::mcp
