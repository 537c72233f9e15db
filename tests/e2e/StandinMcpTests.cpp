// The runtime's MCP server as an MCP client meets it: the package's `tessary mcp stdio` on pipes and the local HTTP
// endpoint, with the test playing the host on the runtime's pipes (approvals, control_ready, pause, revoke) and, for
// the tools that see and operate the desktop, the driver on an X server of the test's own.

#include "tests/e2e/support/DesktopSession.h"
#include "tests/e2e/support/E2ESupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessary::e2e {
namespace {

using namespace std::chrono_literals;

// The id is Json and not a number because the tests use both kinds, such as 1 and "init". Without
// params the request still carries an empty object.
Json rpc(const Json& id, const std::string& method, const Json& params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

// The name given here is the one the host later sees in pair_request, and together with the
// profile it decides whether a recorded client is recognised.
Json initializeParams(const std::string& name, const std::string& version = "2025-06-18") {
    return Json{{"protocolVersion", version},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", name}, {"version", "1.0"}}}};
}

// A null progressToken means none, and _meta is then left out altogether. The token may be a
// string or a number; the tests send "tok-1" and 7 and look for notifications/progress in return.
Json callParams(const std::string& tool, const Json& arguments = Json::object(), const Json& progressToken = nullptr) {
    Json params{{"name", tool}, {"arguments", arguments}};
    if (!progressToken.is_null())
        params["_meta"] = Json{{"progressToken", progressToken}};
    return params;
}

// Only the first content item is looked at. When the list is empty, or its first item is an image
// without text, the result is an empty string, which then matches no searched word.
std::string resultText(const Json& response) {
    const Json& content = response["result"]["content"];
    return content.is_array() && !content.empty() && content[0].contains("text") ? content[0]["text"].get<std::string>()
                                                                                 : std::string();
}

// A failed tool call is a normal result with isError set, unlike the protocol errors found under
// "error". Both the flag and the word must match, so a false answer rules out only this one
// failure: a call that failed for another reason gives false as well.
bool isToolError(const Json& response, const std::string& word) {
    return response["result"].value("isError", false) == true && resultText(response).find(word) != std::string::npos;
}

// `tessary mcp stdio` of the package, as an MCP client's configuration starts it.
class StdioClient {
public:
    StdioClient(const TestUser& user, const std::string& profile)
        : process_(Package::node().string(), {Package::cliScript().string(), "mcp", "stdio", "--profile", profile},
                   user.environment()) {}

    // A failed ASSERT in a helper returns from the helper only. The test goes on, and the missing
    // answer shows up in its later expectations.
    void sendLine(const std::string& line) { ASSERT_TRUE(process_.writeLine(line)); }
    void send(const Json& message) { sendLine(message.dump()); }

    // The next message that is not a notification; notifications met on the way are kept.
    Json response(Milliseconds timeout = defaultDeadline) {
        // Anything with a "method" counts as a notification. The timeout applies to each message
        // read, so a run of notifications can make the whole wait longer than the given value. A
        // null Json means that no message came.
        while (true) {
            const auto message = process_.readJSON(timeout);
            if (!message)
                return Json();
            if (message->contains("method"))
                notifications.push_back(*message);
            else
                return *message;
        }
    }
    // The next response is returned without comparing ids, so no other call may be waiting for its
    // answer here. Tests that leave a call open use send and response separately.
    Json request(const Json& id, const std::string& method, const Json& params = Json::object()) {
        send(rpc(id, method, params));
        return response();
    }
    // The second message has no id and therefore gets no answer, so nothing is read after it.
    // Tests that check the negotiation use the returned answer to the first.
    Json initialize(const std::string& name, const std::string& version = "2025-06-18") {
        const Json answer = request("init", "initialize", initializeParams(name, version));
        send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        return answer;
    }

    Process& process() { return process_; }
    // Filled by response() in order of arrival and not emptied between calls, so index 0 is the
    // first notification of the whole session.
    std::vector<Json> notifications;

private:
    Process process_;
};

// A status of 0 means that the connection ended or timed out before a complete response head
// arrived.
struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;                           // a chunked body joined
};

// A keep-alive HTTP/1.1 connection to the runtime's endpoint.
class HttpConnection {
public:
    explicit HttpConnection(int port) {
        // Close-on-exec keeps the descriptor out of programs started later by the test. A copy
        // held there would keep the connection open after this object closed its own.
        descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // After 30 seconds without data recv fails, fill() returns false and the readers give up,
        // so a silent server fails the test and does not hang it.
        timeval timeout{30, 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~HttpConnection() { ::close(descriptor_); }

    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the whole test program.
    void sendRaw(const std::string& bytes) { ASSERT_EQ(::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

    HttpAnswer post(const Json& body, const std::map<std::string, std::string>& headers = {},
                    const std::string& target = "/mcp") {
        return exchange("POST", target, body.dump(), headers);
    }
    HttpAnswer exchange(const std::string& method, const std::string& target, const std::string& body,
                        std::map<std::string, std::string> headers = {}) {
        // try_emplace leaves a header the caller has set as it is. The keys compare
        // case-sensitively, so an override must be spelled as here; an override with an empty
        // value drops the header, since the loop below skips empty values.
        headers.try_emplace("Host", "127.0.0.1");
        headers.try_emplace("Content-Type", "application/json");
        headers.try_emplace("Accept", "application/json, text/event-stream");
        std::string text = method + " " + target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : headers)
            if (!value.empty())
                text += name + ": " + value + "\r\n";
        // The length is sent for GET and DELETE too, as 0 for their empty body. The caller must
        // not pass its own Content-Length, which would then appear twice.
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        sendRaw(text);
        return read();
    }

    // One response; a streamed one is read to its end.
    HttpAnswer read() {
        HttpAnswer answer;
        const std::string head = until("\r\n\r\n");
        if (head.empty())
            return answer;
        // In "HTTP/1.1 200 OK" the version takes characters 0 to 7 and a space follows, so the
        // three digits of the status start at index 9.
        answer.status = std::stoi(head.substr(9, 3));
        std::size_t start = head.find("\r\n") + 2;
        while (start < head.size()) {
            // until() has cut off the blank line together with the last header's line end, so the
            // search finds nothing for that last header and min falls back to the end of head.
            // Adding 2 then moves start past the size, which ends the loop.
            const std::size_t end = std::min(head.find("\r\n", start), head.size());
            const std::string line = head.substr(start, end - start);
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& byte : name)
                byte = static_cast<char>(std::tolower(static_cast<unsigned char>(byte)));
            // For "Content-Length: 12" the colon is at 14 and the first character that is not a
            // space at 16, which leaves "12". A header that comes twice keeps its last value.
            answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            start = end + 2;
        }
        if (answer.headers.contains("content-length")) {
            // Exactly the announced number of bytes is taken. Whatever follows stays in buffer_
            // for the next response on this keep-alive connection.
            answer.body = take(std::stoul(answer.headers["content-length"]));
            return answer;
        }
        // Looking up a missing header adds an empty entry, which does not equal "chunked", so a
        // response with neither header ends with an empty body.
        while (answer.headers["transfer-encoding"] == "chunked") {
            const std::string size = until("\r\n");
            // Chunk sizes are hexadecimal: "1a" announces 26 bytes. The line end after the data is
            // not part of that count, so take(2) removes it; after the last chunk, of size 0, the
            // same call removes the closing empty line.
            const std::size_t length = std::stoul(size, nullptr, 16);
            answer.body += take(length);
            take(2);
            if (length == 0 || size.empty())
                break;
        }
        return answer;
    }

    // The JSON of every "data:" line of an event stream.
    static std::vector<Json> events(const std::string& body) {
        std::vector<Json> found;
        std::size_t start = 0;
        // The six characters of "data: " are skipped and the JSON runs to the line end, so each
        // event must have its JSON on a single line. The search resumes at that line end.
        while ((start = body.find("data: ", start)) != std::string::npos) {
            const std::size_t end = body.find('\n', start);
            found.push_back(Json::parse(body.substr(start + 6, end - start - 6)));
            start = end;
        }
        return found;
    }

    // recv gives 0 only when the peer has closed in order. An unread byte gives 1 and a timeout or
    // error gives -1, both of which count as not closed. Bytes already in buffer_ are not
    // considered.
    bool closedByServer() {
        char byte;
        return ::recv(descriptor_, &byte, 1, 0) == 0;
    }

private:
    // One read may bring part of a response or more than one, so the bytes are collected in
    // buffer_ and cut up by until and take. False covers the closed connection, an error and the
    // timeout alike.
    bool fill() {
        char chunk[65536];
        const ssize_t count = ::recv(descriptor_, chunk, sizeof chunk, 0);
        if (count <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(count));
        return true;
    }
    // Returns the text before the marker and removes both from the buffer. An empty string means
    // either that the marker came first or that the connection ended before it; in the second case
    // the bytes received so far stay buffered.
    std::string until(const std::string& marker) {
        std::size_t found;
        while ((found = buffer_.find(marker)) == std::string::npos)
            if (!fill())
                return {};
        std::string text = buffer_.substr(0, found);
        buffer_.erase(0, found + marker.size());
        return text;
    }
    // Gives fewer bytes than asked when the connection ends early, so a cut-off body shows as a
    // short one and not as an error.
    std::string take(std::size_t count) {
        while (buffer_.size() < count)
            if (!fill())
                break;
        std::string text = buffer_.substr(0, std::min(count, buffer_.size()));
        buffer_.erase(0, text.size());
        return text;
    }

    int descriptor_ = -1;
    std::string buffer_;
};

class StandinMcp : public ::testing::Test {
protected:
    // The order matters: the scenario file must exist before the processes start, and the driver
    // must be listening before the runtime comes up. A null scenario writes no file. The features
    // line goes in before the first event is awaited.
    void start(const Json& runtimeScenario = nullptr, const std::map<std::string, std::string>& environment = {}) {
        user.createDataDirectory();
        if (!runtimeScenario.is_null())
            user.writeScenario(Json{{"runtime", runtimeScenario}});
        driver = startDriver(user, environment);
        ASSERT_TRUE(LineClient(user.driverSocket()).connected());
        runtime = startRuntime(user, environment);
        ASSERT_TRUE(runtime->writeJSON(hostFeaturesLine()));
        // Both start-up events are consumed here, so the first event a test reads afterwards is
        // one that it caused itself.
        ASSERT_EQ(nextEvent(), (Json{{"event", "ready"}}));
        ASSERT_EQ(nextEvent()["event"], "clients");
    }

    // Takes the very next event whatever it is, which makes it the strict reader: an unexpected
    // event lands in the caller's comparison.
    Json nextEvent() {
        const auto event = runtime->readJSON();
        EXPECT_TRUE(event.has_value()) << "no event; errors: " << runtime->errorOutput();
        return event.value_or(Json());
    }
    // The next event named `name`, passing over others.
    Json event(const std::string& name) {
        // A missing event is not reported here. The caller gets a null Json, and its own
        // comparison of a field fails on that.
        return runtime->readJSONUntil([&](const Json& candidate) { return candidate["event"] == name; }).value_or(Json());
    }
    void control(const Json& line) { ASSERT_TRUE(runtime->writeJSON(line)); }
    // Events are written in order: when the status line of this switch comes next, nothing came before it.
    void expectNoEventBeforeMarker() {
        // A stray pair_request, for example, would be read in place of the status line and fail
        // the comparison. As a side effect the HTTP listener is off afterwards.
        control(Json{{"command", "http_disable"}});
        const Json marker = nextEvent();
        EXPECT_EQ(marker["message"], "HTTP listener stopped") << marker;
    }
    // stoi reads the digits right after the prefix and stops at the first other character, so text
    // behind the port does no harm. The port is taken from the message because the runtime, not
    // the test, chooses it.
    int enableHttp() {
        control(Json{{"command", "http_enable"}});
        const std::string message = event("status")["message"];
        const std::string prefix = "Local MCP: http://127.0.0.1:";
        EXPECT_TRUE(message.starts_with(prefix)) << message;
        return std::stoi(message.substr(prefix.size()));
    }

    // A client record of the scenario, paired under `profile`.
    static Json client(const std::string& id, const std::string& name, const Json& extra = Json::object()) {
        Json record{{"id", id}, {"name", name}, {"appIds", Json::array()}, {"browser", false},
                    {"profiles", {"default"}}};
        // Top-level keys of extra replace the defaults or add to them: {"appIds", {"Other"}} takes
        // the place of the empty array, it is not merged into it.
        record.update(extra);
        return record;
    }

    // Members are destroyed in reverse order: the runtime first, then the driver, and last the
    // user whose directory and socket paths both of them use.
    TestUser user;
    std::unique_ptr<Process> driver;
    std::unique_ptr<Process> runtime;
};

TEST_F(StandinMcp, NegotiatesTheProtocolVersion) {
    start();
    // The first three versions are echoed. The last is one the server does not know, and it is
    // answered with 2025-06-18 instead of an error.
    const std::vector<std::pair<std::string, std::string>> cases{{"2025-06-18", "2025-06-18"},
                                                                 {"2025-03-26", "2025-03-26"},
                                                                 {"2024-11-05", "2024-11-05"},
                                                                 {"2099-01-01", "2025-06-18"}};
    for (const auto& [asked, answered] : cases) {
        SCOPED_TRACE(asked);
        // Each version needs a session of its own, because a second initialize in the same one is
        // refused, as the malformed-message test shows with its last case.
        StdioClient mcp(user, "default");
        const Json answer = mcp.initialize("Version test", asked);
        EXPECT_EQ(answer["id"], "init");
        EXPECT_EQ(answer["result"]["protocolVersion"], answered) << answer;
        EXPECT_EQ(answer["result"]["serverInfo"]["name"], "tessary");
        EXPECT_TRUE(answer["result"]["capabilities"].contains("tools"));
        const Json tools = mcp.request(2, "tools/list")["result"]["tools"];
        std::vector<std::string> names;
        for (const Json& tool : tools) {
            names.push_back(tool["name"]);
            EXPECT_EQ(tool["inputSchema"]["type"], "object");
            EXPECT_FALSE(tool["description"].get<std::string>().empty());
        }
        // The comparison includes the order, and the two checks below depend on it: index 0 is
        // list_windows, which only reads, and index 3 is click, which acts.
        EXPECT_EQ(names, (std::vector<std::string>{"list_windows", "screenshot", "read_text", "click", "scroll",
                                                   "type_text", "press_key", "focus_window"}));
        EXPECT_EQ(tools[0]["annotations"]["readOnlyHint"], true);
        EXPECT_EQ(tools[3]["annotations"]["readOnlyHint"], false);
    }
}

TEST_F(StandinMcp, AnswersMalformedMessagesWithErrorsAndServesOn) {
    start();
    StdioClient mcp(user, "default");
    mcp.initialize("Malformed test");
    struct Case {
        std::string line;
        int code;
        Json id;
    };
    // The codes follow JSON-RPC: -32700 for text that is not JSON, -32600 for a message that is no
    // valid request, -32601 for an unknown method and -32602 for bad params. The id is echoed when
    // it is usable and null otherwise, as for the object id. The last case is well formed but
    // comes after initialize has already been done.
    const std::vector<Case> cases{
        {"{not json", -32700, nullptr},
        {"[1, 2]", -32600, nullptr},
        {"42", -32600, nullptr},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600, 1},
        {R"({"id":2,"method":"ping"})", -32600, 2},
        {R"({"jsonrpc":"2.0","id":3})", -32600, 3},
        {R"({"jsonrpc":"2.0","id":4,"method":7})", -32600, 4},
        {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":[1]})", -32600, 5},
        {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})", -32601, 6},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"no_such_tool"}})", -32602, 7},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})", -32602, 8},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"click","arguments":{"x":"left"}}})",
         -32602, 9},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"click","arguments":{"x":1,"y":2,"count":4}}})",
         -32602, 10},
        {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"screenshot","arguments":{"windowId":1}}})",
         -32602, 11},
        {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"type_text","arguments":[]}})", -32602, 12},
        {R"({"jsonrpc":"2.0","id":13,"method":"initialize","params":{}})", -32600, 13},
    };
    // All lines go through the same session, so each right answer also shows that the lines before
    // it did no lasting damage.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.line);
        mcp.sendLine(entry.line);
        const Json answer = mcp.response();
        EXPECT_EQ(answer["jsonrpc"], "2.0");
        EXPECT_EQ(answer["id"], entry.id) << answer;
        EXPECT_EQ(answer["error"]["code"], entry.code) << answer;
    }
    // Notifications that mean nothing here, and responses to requests never sent, are passed over in silence.
    mcp.sendLine(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
    mcp.sendLine(R"({"jsonrpc":"2.0","id":99,"result":{}})");
    // request returns the next response whatever its id, so an answer to either of the two lines
    // above would turn up here in place of the one to 14.
    EXPECT_EQ(mcp.request(14, "ping"), (Json{{"jsonrpc", "2.0"}, {"id", 14}, {"result", Json::object()}}));
    // Nothing of it reached the host.
    expectNoEventBeforeMarker();
}

TEST_F(StandinMcp, PairsAClientOnItsFirstCallOnlyWhenThePersonAllows) {
    start();
    // This profile differs from the "default" of the other tests, so that the record checked below
    // shows where its profile came from.
    StdioClient mcp(user, "work");
    mcp.initialize("Claude Test");

    // Denied: the call ends with a tool error that says so, and nothing is recorded.
    mcp.send(rpc(1, "tools/call", callParams("list_windows", Json::object(), "tok-1")));
    const Json request = event("pair_request");
    EXPECT_EQ(request["name"], "Claude Test");
    EXPECT_EQ(request["appIds"], Json::array());
    EXPECT_EQ(request["browser"], false);
    EXPECT_EQ(request["foreground"], false);
    ASSERT_TRUE(request["clientId"].is_string());
    ASSERT_TRUE(request["sessionId"].is_string());
    // The decision names the request by the ids the event carried. The call is still unanswered at
    // this point, which is why it was started with send and not with request.
    control(Json{{"command", "pair_deny"}, {"clientId", request["clientId"]}, {"sessionId", request["sessionId"]}});
    // response() passes over the progress notification on its way to the result and keeps it,
    // which the check after this one relies on.
    const Json denied = mcp.response();
    EXPECT_EQ(denied["id"], 1);
    EXPECT_TRUE(isToolError(denied, "denied")) << denied;
    // The person was asked while the call waited, and the client heard so.
    ASSERT_FALSE(mcp.notifications.empty());
    EXPECT_EQ(mcp.notifications[0]["method"], "notifications/progress");
    EXPECT_EQ(mcp.notifications[0]["params"]["progressToken"], "tok-1");

    // Allowed: the client is recorded under its profile, with its last use, and the call goes on to the desktop.
    mcp.send(rpc(2, "tools/call", callParams("list_windows")));
    const Json again = event("pair_request");
    // The denial left nothing behind: the same client asking again gets a new id, so an answer to
    // the old request cannot be mistaken for one to this.
    EXPECT_NE(again["clientId"], request["clientId"]);
    control(Json{{"command", "pair_allow"}, {"clientId", again["clientId"]}, {"sessionId", again["sessionId"]}});
    const Json clients = event("clients");
    ASSERT_EQ(clients["clients"].size(), 1u);
    const Json record = clients["clients"][0];
    EXPECT_EQ(record["id"], again["clientId"]);
    EXPECT_EQ(record["name"], "Claude Test");
    EXPECT_EQ(record["profiles"], Json{"work"});
    EXPECT_TRUE(record["lastUsedAt"].is_number_integer());
    const Json listed = mcp.response();
    EXPECT_EQ(listed["id"], 2);
    // This rules out a denial only. Whether the listing itself worked does not matter here; the
    // desktop tests below check that.
    EXPECT_FALSE(isToolError(listed, "denied")) << listed;

    // The same name under the same profile is the same client in a new session; under another profile it is not.
    StdioClient second(user, "work");
    second.initialize("Claude Test");
    second.send(rpc(3, "tools/call", callParams("list_windows")));
    // No decision is sent for this call, so an answer at all means that the earlier pairing was
    // found and used.
    EXPECT_EQ(second.response()["id"], 3);
    StdioClient other(user, "home");
    other.initialize("Claude Test");
    other.send(rpc(4, "tools/call", callParams("list_windows")));
    EXPECT_EQ(event("pair_request")["name"], "Claude Test");
    AgentClient agent(user);
    // The client under "home" is still waiting for its decision, so the one recorded client is the
    // one paired under "work".
    EXPECT_EQ(agent.request(Json{{"op", "clients"}})["clients"].size(), 1u);
}

TEST_F(StandinMcp, WithdrawnOrCancelledPairingsEndTheWait) {
    start();
    StdioClient mcp(user, "default");
    mcp.initialize("Withdraw Test");

    // Withdrawn elsewhere: the call hears so.
    mcp.send(rpc(1, "tools/call", callParams("screenshot")));
    const Json first = event("pair_request");
    AgentClient agent(user);
    // For a pairing, the requestId is the clientId from its pair_request. The withdrawal comes
    // over the agent's connection, not over the host's pipe.
    EXPECT_EQ(agent.request(Json{{"op", "withdraw"}, {"requestId", first["clientId"]}})["withdrawn"], true);
    const Json withdrawn = mcp.response();
    EXPECT_EQ(withdrawn["id"], 1);
    EXPECT_TRUE(isToolError(withdrawn, "withdrawn")) << withdrawn;

    // Cancelled by the client: the request is withdrawn from the person, and the call gets no answer at all.
    mcp.send(rpc(2, "tools/call", callParams("screenshot")));
    const Json second = event("pair_request");
    mcp.send(Json{{"jsonrpc", "2.0"},
                  {"method", "notifications/cancelled"},
                  {"params", {{"requestId", 2}, {"reason", "the user pressed Escape"}}}});
    EXPECT_EQ(event("decision_finished"),
              (Json{{"event", "decision_finished"}, {"requestId", second["clientId"]}, {"approved", false}}));
    // The ping's answer arriving as the next response proves that call 2 got none; otherwise its
    // id would show here.
    EXPECT_EQ(mcp.request(3, "ping")["id"], 3);
    // A late answer of the host changes nothing.
    control(Json{{"command", "pair_allow"}, {"clientId", second["clientId"]}});
    // Had the late decision still paired the client, a clients event would come before the marker.
    expectNoEventBeforeMarker();

    // A client that goes away withdraws what it waited for.
    mcp.send(rpc(4, "tools/call", callParams("screenshot")));
    const Json third = event("pair_request");
    // Closing the input is how this client leaves. The bridge must end with 0, and the runtime
    // must then tell the host that the open question is settled.
    mcp.process().closeInput();
    EXPECT_EQ(mcp.process().waitForExit(), 0);
    EXPECT_EQ(event("decision_finished")["requestId"], third["clientId"]);
}

TEST_F(StandinMcp, RefusesCallsWhilePausedAndForRevokedClients) {
    // The record has the name and profile that the client below uses, so its calls go ahead
    // without a pairing. The id c1 is what the later revoke refers to.
    start(Json{{"clients", {client("c1", "Paired Agent", {{"allApps", true}, {"foreground", true}})}}});
    StdioClient mcp(user, "default");
    mcp.initialize("Paired Agent");
    control(Json{{"command", "pause"}});
    AgentClient agent(user);
    // Control input and the client's calls arrive on different channels; the call comes once the pause is in.
    ASSERT_TRUE(test::waitUntil([&] { return agent.request(Json{{"op", "state"}})["paused"] == true; }));
    const Json paused = mcp.request(1, "tools/call", callParams("list_windows"));
    EXPECT_TRUE(isToolError(paused, "paused")) << paused;
    // Listing tools and pinging go on while paused.
    EXPECT_EQ(mcp.request(2, "tools/list")["result"]["tools"].size(), 8u);
    EXPECT_EQ(mcp.request(3, "ping")["id"], 3);
    control(Json{{"command", "resume"}});
    ASSERT_TRUE(test::waitUntil([&] { return agent.request(Json{{"op", "state"}})["paused"] == false; }));
    const Json resumed = mcp.request(4, "tools/call", callParams("list_windows"));
    EXPECT_FALSE(isToolError(resumed, "paused")) << resumed;

    control(Json{{"command", "revoke"}, {"clientId", "c1"}});
    // The emptied list is awaited before the next call, so that the call cannot overtake the
    // revocation, which travels on another channel.
    EXPECT_TRUE(runtime->readJSONUntil(
        [](const Json& line) { return line["event"] == "clients" && line["clients"] == Json::array(); }));
    const Json revoked = mcp.request(5, "tools/call", callParams("list_windows"));
    // The session that was paired before is told of the revocation; it does not lead to a fresh
    // pairing question.
    EXPECT_TRUE(isToolError(revoked, "revoked")) << revoked;
}

TEST_F(StandinMcp, StdioBridgeSaysWhenTessaryIsNotRunningAndReconnects) {
    // start() is left out on purpose: with only the data directory there, initialize and
    // tools/list must be answered by the bridge alone, and only a tool call reveals that no
    // runtime is up.
    user.createDataDirectory();
    StdioClient mcp(user, "default");
    const Json initialized = mcp.initialize("Early Agent", "2025-03-26");
    EXPECT_EQ(initialized["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(mcp.request(1, "tools/list")["result"]["tools"].size(), 8u);
    const Json offline = mcp.request(2, "tools/call", callParams("list_windows"));
    EXPECT_TRUE(isToolError(offline, "not running")) << offline;

    // Once Tessary runs, the next call reaches it: the runtime asks the person to pair the client.
    start(Json{{"clients", Json::array()}});
    mcp.send(rpc(3, "tools/call", callParams("list_windows")));
    const Json request = event("pair_request");
    EXPECT_EQ(request["name"], "Early Agent");

    // Tessary stops while the call waits: the call hears so, and the bridge serves on alone.
    control(Json{{"command", "stop"}});
    const Json stopped = mcp.response();
    EXPECT_EQ(stopped["id"], 3);
    EXPECT_TRUE(isToolError(stopped, "not running")) << stopped;
    // The next call waits for the runtime's exit, so it meets a runtime that is gone and not one
    // still shutting down.
    EXPECT_EQ(runtime->waitForExit(), 0);
    EXPECT_TRUE(isToolError(mcp.request(4, "tools/call", callParams("list_windows")), "not running"));
    mcp.process().closeInput();
    EXPECT_EQ(mcp.process().waitForExit(), 0);
}

TEST_F(StandinMcp, StdioBridgeRefusesABadProfile) {
    user.createDataDirectory();
    // The three cases are an empty name, one with a character that is not accepted, and one that
    // is too long at 65 letters. Each must end the bridge at once, before it has read any input.
    for (const std::string& profile : std::vector<std::string>{"", "has space", std::string(65, 'a')}) {
        Process bridge(Package::node().string(), {Package::cliScript().string(), "mcp", "stdio", "--profile", profile},
                       user.environment());
        EXPECT_EQ(bridge.waitForExit(), 1) << profile;
        EXPECT_NE(bridge.errorOutput().find("profile"), std::string::npos);
    }
}

TEST_F(StandinMcp, ServesStreamableHttpWithSessionAndOriginChecks) {
    start();
    const int port = enableHttp();
    HttpConnection http(port);

    // Without a session, with an unknown one, from a web page elsewhere, or another protocol version: refused.
    const Json ping = rpc(1, "ping");
    // The two refusals differ: 400 when the session header is missing, 404 when it names an
    // unknown session. The connection must survive both, since the requests after them use it
    // again.
    EXPECT_EQ(http.post(ping).status, 400);
    EXPECT_EQ(http.post(ping, {{"Mcp-Session-Id", "no-such-session"}}).status, 404);
    EXPECT_EQ(http.post(rpc(1, "initialize", initializeParams("Web")), {{"Origin", "http://evil.example"}}).status,
              403);
    EXPECT_EQ(http.exchange("GET", "/mcp", "").status, 405);
    EXPECT_EQ(http.post(ping, {}, "/other").status, 404);

    // initialize opens a session (for the profile of the address), on the same connection.
    const HttpAnswer opened = http.post(rpc(1, "initialize", initializeParams("HTTP Agent", "2025-03-26")),
                                        {{"Origin", "http://localhost:5173"}}, "/mcp?profile=web");
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.headers.at("content-type"), "application/json");
    // The session id comes in a response header and must be sent back with every later request of
    // this session. Any connection may carry it: the call further down uses a second one.
    const std::string session = opened.headers.at("mcp-session-id");
    EXPECT_EQ(Json::parse(opened.body)["result"]["protocolVersion"], "2025-03-26");
    const std::map<std::string, std::string> inSession{{"Mcp-Session-Id", session}};
    // A notification has no result to return, so it is acknowledged with 202 and not with 200.
    EXPECT_EQ(http.post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, inSession).status, 202);
    const HttpAnswer pong = http.post(rpc(2, "ping"), inSession);
    EXPECT_EQ(Json::parse(pong.body), (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
    EXPECT_EQ(http.post(rpc(3, "ping"), {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "1999-01-01"}}).status,
              400);
    EXPECT_EQ(http.post(rpc(3, "ping"), {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "2025-03-26"}}).status,
              200);
    const HttpAnswer malformed = http.exchange("POST", "/mcp", "{oops", inSession);
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(Json::parse(malformed.body)["error"]["code"], -32700);

    // A call that waits for the person answers as an event stream: progress, then the result.
    HttpConnection second(port);
    // post blocks until the event stream has ended, and the stream ends only after the host's
    // decision, so the decision has to come from another thread.
    std::thread answer([&] {
        const Json request = event("pair_request");
        EXPECT_EQ(request["name"], "HTTP Agent");
        control(Json{{"command", "pair_deny"}, {"clientId", request["clientId"]}});
    });
    const HttpAnswer streamed = second.post(rpc(4, "tools/call", callParams("list_windows", Json::object(), 7)),
                                            inSession);
    // While the thread runs, it alone reads the runtime's events. Joining it before anything else
    // is checked keeps that reading in one place and its expectations complete.
    answer.join();
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.headers.at("content-type"), "text/event-stream");
    const auto events = HttpConnection::events(streamed.body);
    // At least two events are needed for front and back to be different ones: a progress
    // notification and the result with id 4.
    ASSERT_GE(events.size(), 2u) << streamed.body;
    EXPECT_EQ(events.front()["method"], "notifications/progress");
    EXPECT_EQ(events.back()["id"], 4);
    EXPECT_TRUE(isToolError(events.back(), "denied")) << events.back();

    // DELETE ends the session.
    EXPECT_EQ(http.exchange("DELETE", "/mcp", "", inSession).status, 200);
    EXPECT_EQ(http.post(rpc(5, "ping"), inSession).status, 404);

    // Bytes that are no HTTP get 400 and the connection closes; the endpoint serves on.
    HttpConnection garbage(port);
    // The blank line ends what would be a request head, so the server has a complete head to judge
    // and need not wait for more.
    garbage.sendRaw("hello there\r\n\r\n");
    EXPECT_EQ(garbage.read().status, 400);
    EXPECT_TRUE(garbage.closedByServer());
    EXPECT_EQ(HttpConnection(port).post(rpc(1, "initialize", initializeParams("After"))).status, 200);
}

TEST_F(StandinMcp, RefusesHttpRequestsOverItsLimits) {
    start();
    const int port = enableHttp();
    // The body is a valid initialize request, so in the last case of the table only its content
    // type can be the reason for the refusal.
    const std::string body = rpc(1, "initialize", initializeParams("Limits")).dump();
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    // Each size lies just beyond its limit: 17 * 1024 = 17408 bytes of filler against 16384, and
    // 4194305 against 4 * 1024 * 1024 = 4194304. No body follows the announced 4194305 bytes, so
    // that refusal has to rest on the header alone.
    const std::vector<Case> cases{
        {"header over 16 KiB", "POST /mcp HTTP/1.1\r\nX-Filler: " + std::string(17 * 1024, 'x') + "\r\n\r\n", 431},
        {"body over 4 MiB", "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 4194305\r\n\r\n",
         413},
        {"chunked upload", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"bad length", "POST /mcp HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"another version", "POST /mcp HTTP/2.0\r\n\r\n", 505},
        {"not JSON", "POST /mcp HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body, 415},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each case gets a fresh connection, so bytes left over from a refused request cannot be
        // read as the start of the next one.
        HttpConnection connection(port);
        connection.sendRaw(entry.request);
        EXPECT_EQ(connection.read().status, entry.status);
    }
    EXPECT_EQ(HttpConnection(port).post(rpc(1, "initialize", initializeParams("After"))).status, 200);
}

TEST_F(StandinMcp, ServesHttpOnlyToProgramsOfItsOwnUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user (the unprivileged pass runs the rest)";
    start();
    const int port = enableHttp();
    // Another user of the computer connects to the loopback address: refused before anything is read.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group must be changed first: after setuid the process no longer has the right to
        // change it. From here on the child leaves through _exit, so that it does not run the test
        // program's exit handlers or the destructors of the processes it shares with the parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        char reply[64] = {};
        // Nothing was sent before this read, so the refusal has to come unasked. The compared
        // text, "HTTP/1.1 403", is 12 characters long.
        const ssize_t count = ::recv(descriptor, reply, sizeof reply - 1, 0);
        ::_exit(count > 12 && std::string_view(reply, 12) == "HTTP/1.1 403" ? 0 : 4);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The raw status is printed because the child's exit code tells the step that failed: 2 for
    // changing the user, 3 for connecting, 4 for an answer other than 403.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(HttpConnection(port).post(rpc(1, "initialize", initializeParams("Own user"))).status, 200);
}

// ---- The desktop: the driver on an X server of the test's own.

class StandinMcpDesktop : public StandinMcp {
protected:
    // A skip in SetUp keeps the test body from running, so the bodies may take it that xServer is
    // set.
    void SetUp() override {
        if (const auto why = VirtualDisplay::unavailable())
            GTEST_SKIP() << *why;
        if (::access("/usr/bin/xmessage", X_OK) != 0)
            GTEST_SKIP() << "/usr/bin/xmessage is not installed (bash scripts/install-deps)";
        xServer = std::make_unique<VirtualDisplay>();
    }

    // Needs a live xServer, so it may not be called after a test has reset it.
    std::map<std::string, std::string> display() const { return {{"DISPLAY", xServer->name()}}; }

    // The caller keeps the returned process, whose pid the tests compare with the one reported for
    // the window.
    std::unique_ptr<Process> showMessage(const std::string& title) {
        return std::make_unique<Process>("/usr/bin/xmessage", std::vector<std::string>{"-title", title, "Hello MCP"},
                                         user.environment(display()), false);
    }

    // The window titled `title` as list_windows gives it, once it is there.
    Json waitForWindow(StdioClient& mcp, const std::string& title) {
        Json found;
        // The polling uses ids from 1000 upwards, apart from the small ones the tests give their
        // own calls. No other call of the session may be open meanwhile, since request returns
        // whichever response comes next.
        int id = 1000;
        test::waitUntil([&] {
            const Json listed = mcp.request(id++, "tools/call", callParams("list_windows"));
            for (const Json& window : listed["result"]["structuredContent"]["windows"])
                if (window["title"] == title)
                    found = window;
            return !found.is_null();
        });
        // Stays null when the window did not appear in time, which is why callers check
        // is_object() before they use its fields.
        return found;
    }

    // A member of the derived class is destroyed before those of the base, so at the end of a test
    // the X server goes before the runtime and the driver.
    std::unique_ptr<VirtualDisplay> xServer;
};

TEST_F(StandinMcpDesktop, AsksForAGrantToSeeAnotherAppOrTheWholeScreen) {
    // The client is paired but may see only "Other", so Xmessage is outside its apps and a
    // screenshot of it must raise a question.
    start(Json{{"clients", {client("c1", "Seer", {{"appIds", {"Other"}}})}}}, display());
    const auto message = showMessage("MCP grant");
    StdioClient mcp(user, "default");
    mcp.initialize("Seer");
    const Json window = waitForWindow(mcp, "MCP grant");
    ASSERT_TRUE(window.is_object());
    EXPECT_EQ(window["app"], "Xmessage");
    EXPECT_EQ(window["pid"], message->pid());

    mcp.send(rpc(1, "tools/call", callParams("screenshot", {{"window", window["id"]}})));
    const Json grant = event("grant_request");
    EXPECT_EQ(grant["clientId"], "c1");
    EXPECT_EQ(grant["requestedAppId"], "Xmessage");
    EXPECT_EQ(grant["allApps"], false);
    EXPECT_EQ(grant["appIds"], Json{"Other"});
    control(Json{{"command", "grant_allow"}, {"clientId", "c1"}, {"requestId", grant["requestId"]}});
    // The granted app is added behind the existing one, and the new list reaches the host before
    // the waiting call is answered.
    EXPECT_EQ(event("clients")["clients"][0]["appIds"], (Json{"Other", "Xmessage"}));
    const Json shot = mcp.response();
    ASSERT_EQ(shot["id"], 1) << shot;
    const Json image = shot["result"]["content"][0];
    EXPECT_EQ(image["type"], "image");
    EXPECT_EQ(image["mimeType"], "image/png");
    // Every PNG file starts with the same signature, so its base64 text starts the same way too.
    // Eight characters cover the first six bytes.
    EXPECT_EQ(image["data"].get<std::string>().substr(0, 8), "iVBORw0K");

    // Now within its apps: no question.
    EXPECT_EQ(mcp.request(2, "tools/call", callParams("screenshot", {{"window", window["id"]}}))["result"]["content"][0]["type"],
              "image");
    // The whole screen is every app's: the person is asked for all apps, and a denial says so.
    mcp.send(rpc(3, "tools/call", callParams("screenshot")));
    const Json all = event("grant_request");
    EXPECT_EQ(all["allApps"], true);
    EXPECT_FALSE(all.contains("requestedAppId"));
    control(Json{{"command", "grant_deny"}, {"clientId", "c1"}, {"requestId", all["requestId"]}});
    EXPECT_TRUE(isToolError(mcp.response(), "denied"));
    // A window that is not there is a clear tool error.
    EXPECT_TRUE(isToolError(mcp.request(4, "tools/call", callParams("screenshot", {{"window", 1}})), "no window"));
}

TEST_F(StandinMcpDesktop, InputAsksForForegroundOncePerSessionAndHoldsAControlPeriod) {
    // Xmessage is already among the client's apps, so the only question left open is the one about
    // the foreground.
    start(Json{{"clients", {client("c1", "Operator", {{"appIds", {"Xmessage"}}, {"foreground", false}})}}}, display());
    const auto message = showMessage("MCP input");
    StdioClient mcp(user, "default");
    mcp.initialize("Operator");
    const Json window = waitForWindow(mcp, "MCP input");
    ASSERT_TRUE(window.is_object());

    mcp.send(rpc(1, "tools/call", callParams("focus_window", {{"window", window["id"]}})));
    const Json foreground = event("foreground_request");
    EXPECT_EQ(foreground["clientId"], "c1");
    EXPECT_EQ(foreground["clientName"], "Operator");
    EXPECT_EQ(foreground["targetTitle"], "MCP input");
    control(Json{{"command", "foreground_allow"}, {"clientId", "c1"}, {"sessionId", foreground["sessionId"]}});
    // The action waits for the host's acknowledgement of the control period, and ends it afterwards.
    EXPECT_EQ(event("control_begin"), (Json{{"event", "control_begin"}, {"pid", message->pid()}}));
    control(Json{{"command", "control_ready"}, {"pid", message->pid()}});
    EXPECT_EQ(event("control_end"), (Json{{"event", "control_end"}, {"pid", message->pid()}}));
    const Json focused = mcp.response();
    EXPECT_EQ(focused["id"], 1);
    EXPECT_NE(focused["result"].value("isError", false), true) << focused;
    // Focus may follow the answer with a delay, so the window is listed again until it shows as
    // focused. The key press below needs this state, because it names no window.
    EXPECT_TRUE(test::waitUntil([&] { return waitForWindow(mcp, "MCP input")["focused"] == true; }));

    // The second action of the session asks nothing more, but has its own control period.
    mcp.send(rpc(2, "tools/call", callParams("press_key", {{"key", "Escape"}})));
    // press_key was given no window, so the pid announced here is that of the window focused
    // before.
    EXPECT_EQ(event("control_begin")["pid"], message->pid());
    control(Json{{"command", "control_ready"}, {"pid", message->pid()}});
    EXPECT_EQ(event("control_end")["pid"], message->pid());
    EXPECT_EQ(mcp.response()["id"], 2);

    // A new session asks again; denied, nothing is done.
    StdioClient next(user, "default");
    next.initialize("Operator");
    next.send(rpc(1, "tools/call", callParams("focus_window", {{"window", window["id"]}})));
    const Json again = event("foreground_request");
    EXPECT_NE(again["sessionId"], foreground["sessionId"]);
    control(Json{{"command", "foreground_deny"}, {"sessionId", again["sessionId"]}});
    EXPECT_TRUE(isToolError(next.response(), "denied"));
    // With the foreground denied, no control period may begin. A control_begin would be read here
    // in place of the marker.
    expectNoEventBeforeMarker();
}

// list_windows is answered from the listing the driver keeps current, so it must follow the desktop, and a driver or
// X server that is gone must be an error rather than the windows last seen.
TEST_F(StandinMcpDesktop, ListWindowsFollowsTheDesktopAndSaysWhenItIsGone) {
    if (::access("/usr/bin/xdotool", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/xdotool is not installed (bash scripts/install-deps)";
    start(Json{{"clients", {client("c1", "Lister")}}}, display());
    auto message = showMessage("Listed");
    StdioClient mcp(user, "default");
    mcp.initialize("Lister");
    const Json window = waitForWindow(mcp, "Listed");
    ASSERT_TRUE(window.is_object());
    // xdotool takes the window as a decimal number on its command line, while the listing gives it
    // as a JSON number.
    const std::string id = std::to_string(window["id"].get<std::uint32_t>());
    const auto xdotool = [&](const std::vector<std::string>& arguments) {
        Process process("/usr/bin/xdotool", arguments, user.environment(display()), false);
        EXPECT_EQ(process.waitForExit(), 0) << process.errorOutput();
    };
    // Starts at 1, so these ids stay clear of the ones from 1000 on that waitForWindow uses in the
    // same session.
    int next = 1;
    const auto listed = [&] { return mcp.request(next++, "tools/call", callParams("list_windows")); };
    // Matches by id and not by title, because the title is about to change. A null result means
    // that the window is no longer listed.
    const auto shown = [&] {
        Json found;
        const Json response = listed();
        for (const Json& candidate : response["result"]["structuredContent"]["windows"])
            if (candidate["id"] == window["id"])
                found = candidate;
        return found;
    };

    xdotool({"set_window", "--name", "Relisted", id});
    xdotool({"windowmove", id, "300", "200"});
    EXPECT_TRUE(test::waitUntil([&] {
        const Json now = shown();
        // The frame is the window's inside: where it was put, plus its border.
        return now.is_object() && now["title"] == "Relisted" && now["frame"][0] >= 300 && now["frame"][0] < 310 &&
               now["frame"][1] >= 200 && now["frame"][1] < 210;
    })) << listed();
    // The X server removes the windows of a client whose connection ends, so killing the program
    // is enough to make its window disappear.
    message->signal(SIGKILL);
    EXPECT_TRUE(test::waitUntil([&] { return shown().is_null(); })) << listed();

    // Without the driver: an error; with it started again, the listing is its.
    message = showMessage("Listed again");
    ASSERT_TRUE(waitForWindow(mcp, "Listed again").is_object());
    driver->signal(SIGTERM);
    ASSERT_TRUE(driver->waitForExit());
    EXPECT_TRUE(test::waitUntil([&] { return isToolError(listed(), "driver"); })) << listed();
    // Only the driver is replaced. The runtime and the client's session stay as they are, so the
    // next listing shows that the runtime found the new driver by itself.
    driver = startDriver(user, display());
    ASSERT_TRUE(LineClient(user.driverSocket()).connected());
    EXPECT_TRUE(waitForWindow(mcp, "Listed again").is_object());

    // The X server's end.
    xServer.reset();
    // The driver still runs here, so the expected words differ from the case above, in which the
    // driver itself was missing.
    EXPECT_TRUE(test::waitUntil([&] { return isToolError(listed(), "could not do it"); })) << listed();
}

} // namespace
} // namespace tessary::e2e
