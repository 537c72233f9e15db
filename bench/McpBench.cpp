// What the runtime's MCP server costs an agent, measured through the stdio bridge a configured MCP client starts
// (`bin/node runtime/cli.js mcp stdio`), with the host of the development package on a private X server (Xvfb) that
// shows one xmessage window:
//
// - round trip: a tools/call of list_windows against the server's own JSON-RPC ping over the same bridge and
//   runtime (the bare echo on the same path; both answered by the runtime). Goal: median ratio at most 2. For
//   information, a line echoed by `cat` over a pipe and the driver's own windows request on its socket are timed
//   beside them: the runtime answers list_windows from the listing the driver keeps current by watching the X
//   server, so the driver's request is what each call would cost more without that.
// - freshness, for information: how long after a change of the window (its name, set by `xprop`) list_windows
//   shows it, which is what answering from a watched listing costs.
// - screenshot: a tools/call of screenshot of the window against `xwd -id` of the same window, a program that writes
//   the window's picture to a file. Goal: median ratio at most 1. The driver's own screenshot request is timed beside
//   them, for information.
//
// The benchmark pairs its client as a person would, answering the host's approval alerts with Allow through the
// automation socket.
//
//   McpBench [round-trips] [screenshots]

#include "bench/BenchProcess.h"
#include "bench/HostBenchSupport.h"

#include <optional>
#include <poll.h>

namespace {

using namespace tessary::bench;
using json = nlohmann::json;

double millisecondsSince(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// A program with its standard input and output on pipes (errors into `log`), in a process group of its own.
class PipedProgram {
public:
    PipedProgram(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                 const fs::path& log) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            fail("pipe");
        const tessary::platform::CStringArray argv(command);
        const tessary::platform::CStringArray envp(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned = posix_spawnp(&pid_, argv.data()[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
        if (spawned != 0)
            fail("cannot start " + command[0]);
        stop_ = std::make_unique<OnFailure>([pid = pid_] { stopProcess(pid); });
    }
    ~PipedProgram() {
        ::close(input_);
        ::close(output_);
        stopProcess(pid_);
    }
    PipedProgram(const PipedProgram&) = delete;
    PipedProgram& operator=(const PipedProgram&) = delete;

    void writeLine(const std::string& line) {
        const std::string bytes = line + "\n";
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t count = ::write(input_, bytes.data() + written, bytes.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                fail("the program stopped reading");
            written += static_cast<std::size_t>(count);
        }
    }
    // The next line without its line feed; nothing when none came within `milliseconds`.
    std::optional<std::string> readLine(int milliseconds) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (true) {
            if (const auto feed = buffer_.find('\n'); feed != std::string::npos) {
                std::string line = buffer_.substr(0, feed);
                buffer_.erase(0, feed + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 0)
                return std::nullopt;
            pollfd entry{output_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left)) <= 0)
                continue;
            char chunk[1 << 16];
            const ssize_t count = ::read(output_, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                fail("the program closed its output");
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::unique_ptr<OnFailure> stop_;
};

// The line of a tools/call request.
std::string toolCall(int id, const std::string& tool, const json& arguments = json::object()) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}}
        .dump();
}

// An MCP client on the stdio bridge, one request at a time; it answers the host's alerts with Allow while a call
// waits for the person.
class StdioClient {
public:
    StdioClient(PipedProgram& bridge, LineConnection& ui) : bridge_(bridge), ui_(ui) {}

    json request(const std::string& method, const json& params = json::object()) {
        const int id = ++lastId_;
        bridge_.writeLine(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
        return responseTo(id, 30000);
    }
    void notify(const std::string& method) { bridge_.writeLine(json{{"jsonrpc", "2.0"}, {"method", method}}.dump()); }

    // The timed path: the request written, its response read and parsed, nothing else in between.
    json timedRequest(const std::string& line, int id) {
        bridge_.writeLine(line);
        return responseTo(id, 60000);
    }
    int nextId() { return ++lastId_; }

    // A tools/call that may need the person: alerts are answered until the result arrives.
    json approvedCall(const std::string& tool, const json& arguments) {
        const int id = ++lastId_;
        bridge_.writeLine(toolCall(id, tool, arguments));
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            if (const auto response = tryResponseTo(id, 20))
                return *response;
            const json snapshot = ui_.request(json{{"op", "snapshot"}});
            const json& alert = snapshot["alert"];
            if (!alert.is_object())
                continue;
            for (std::size_t button = 0; button < alert["buttons"].size(); ++button)
                if (alert["buttons"][button].value("title", "") == "Allow")
                    ui_.request(json{{"op", "respond"}, {"button", button}});
        }
        fail("no answer to the call of " + tool);
    }

private:
    json responseTo(int id, int timeoutMilliseconds) {
        if (auto response = tryResponseTo(id, timeoutMilliseconds))
            return *response;
        fail("no response to request " + std::to_string(id));
    }
    // Notifications and anything else on the way are passed over.
    std::optional<json> tryResponseTo(int id, int timeoutMilliseconds) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const auto line = bridge_.readLine(static_cast<int>(std::max<long>(left, 0)));
            if (!line)
                return std::nullopt;
            json message = json::parse(*line, nullptr, false);
            if (message.is_object() && message.value("id", json()) == id)
                return message;
        }
    }

    PipedProgram& bridge_;
    LineConnection& ui_;
    int lastId_ = 0;
};

void requireResult(const json& response, const std::string& what) {
    if (!response.contains("result") || response["result"].value("isError", false))
        fail(what + " failed: " + response.dump().substr(0, 2000));
}

// What the X programs run beside the server need: its display and nothing else.
std::vector<std::string> xEnvironment(const BenchDisplay& display) {
    return {"DISPLAY=" + display.name()};
}

void printRatio(const char* what, double subject, double baseline, double goal) {
    std::printf("  %-58s %6.2fx   goal <= %.0fx: %s\n", what, subject / baseline, goal,
                subject / baseline <= goal ? "met" : "NOT MET");
}

} // namespace

int main(int argc, char** argv) {
    const int roundTrips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int screenshots = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    for (const char* program : {"Xvfb", "xmessage", "xwd"})
        if (std::system((std::string("command -v ") + program + " >/dev/null").c_str()) != 0)
            fail(std::string(program) + " is not installed (bash scripts/install-deps)");

    BenchUser user;
    BenchDisplay display(user);
    const std::map<std::string, std::string> session{
        {"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}, {"TESSARY_FRONTEND", "headless"}};
    BenchHost host(user, session, user.root() / "host.log");
    host.waitUntilReady();
    const std::string uiSocket = (user.dataDirectory() / "ui.sock").string();
    if (!waitFor([&] { return socketAccepts(uiSocket); }, 30))
        fail("the host opened no automation socket: " + readText(user.root() / "host.log"));
    LineConnection ui(uiSocket);

    const std::string title = "MCP bench window";
    const pid_t message = spawn({"xmessage", "-title", title, "-buttons", "okay,cancel", "Measured by McpBench"},
                                withVariables(user.environment(), session));
    OnFailure closeMessage([message] { stopProcess(message); });

    const fs::path resources = packageDirectory / "Contents/Resources";
    PipedProgram bridge({(resources / "bin/node").string(), (resources / "runtime/cli.js").string(), "mcp", "stdio",
                         "--profile", "default"},
                        user.environment(), user.root() / "bridge.log");
    StdioClient client(bridge, ui);
    const json initialized =
        client.request("initialize", {{"protocolVersion", "2025-06-18"},
                                      {"capabilities", json::object()},
                                      {"clientInfo", {{"name", "McpBench"}, {"version", "1.0.0"}}}});
    if (!initialized.contains("result"))
        fail("initialize failed: " + initialized.dump() + "\n" + readText(user.root() / "bridge.log"));
    client.notify("notifications/initialized");

    // Paired (and the window's app granted) before anything is timed.
    json window;
    if (!waitFor(
            [&] {
                const json listed = client.approvedCall("list_windows", json::object());
                requireResult(listed, "list_windows");
                for (const json& candidate : listed["result"]["structuredContent"]["windows"])
                    if (candidate.value("title", "") == title)
                        window = candidate;
                return window.is_object();
            },
            30))
        fail("xmessage's window never appeared in list_windows");
    requireResult(client.approvedCall("screenshot", {{"window", window["id"]}}), "screenshot");

    std::printf("McpBench: %d round trips, %d screenshots of a %dx%d window\n", roundTrips, screenshots,
                window["frame"][2].get<int>(), window["frame"][3].get<int>());

    // Round trips, interleaved so that both sides see the same machine.
    PipedProgram echo({"cat"}, user.environment(), user.root() / "cat.log");
    // The driver's own listing on its socket, which the runtime asks for each call: what is left is MCP's part.
    LineConnection driver((user.dataDirectory() / "driver.sock").string());
    std::vector<double> pings;
    std::vector<double> calls;
    std::vector<double> echoes;
    std::vector<double> listings;
    for (int round = -10; round < roundTrips; ++round) {
        int id = client.nextId();
        const std::string ping = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump();
        auto begin = Clock::now();
        const json pong = client.timedRequest(ping, id);
        const double pingTime = millisecondsSince(begin);
        if (!pong.contains("result"))
            fail("ping failed: " + pong.dump());

        id = client.nextId();
        const std::string call = toolCall(id, "list_windows");
        begin = Clock::now();
        const json listed = client.timedRequest(call, id);
        const double callTime = millisecondsSince(begin);
        requireResult(listed, "list_windows");

        begin = Clock::now();
        echo.writeLine(ping);
        if (echo.readLine(10000) != ping)
            fail("cat did not echo the line");
        const double echoTime = millisecondsSince(begin);

        begin = Clock::now();
        if (!driver.request(json{{"op", "windows"}}).value("ok", false))
            fail("the driver did not list the windows");
        const double listingTime = millisecondsSince(begin);
        if (round < 0)
            continue; // warming up
        pings.push_back(pingTime);
        calls.push_back(callTime);
        echoes.push_back(echoTime);
        listings.push_back(listingTime);
    }
    const double ping = percentile(pings, 0.5);
    const double call = percentile(calls, 0.5);
    const double echoed = percentile(echoes, 0.5);
    std::printf("  round trip  ping through the bridge and runtime     median %7.3f ms  p90 %7.3f ms\n", ping,
                percentile(pings, 0.9));
    std::printf("              tools/call list_windows                 median %7.3f ms  p90 %7.3f ms\n", call,
                percentile(calls, 0.9));
    std::printf("              a line echoed by cat over a pipe         median %7.3f ms\n", echoed);
    std::printf("              the driver's own windows request         median %7.3f ms\n", percentile(listings, 0.5));
    printRatio("list_windows over ping (the bare echo on the same path)", call, ping, 2);
    std::printf("  %-58s %6.1fx   (for information)\n", "list_windows over the pipe echo", call / echoed);

    // Freshness: the window renamed by xprop, which returns once the server has made the change; then list_windows
    // until the name shows, the time counted from xprop's end.
    const std::string windowId = std::to_string(window["id"].get<long long>());
    std::vector<double> delays;
    std::vector<double> polls;
    for (int round = 0; round < 20; ++round) {
        const std::string name = title + " " + std::to_string(round);
        if (runProcess({"xprop", "-id", windowId, "-f", "WM_NAME", "8s", "-set", "WM_NAME", name}, "/dev/null",
                       "/dev/null", xEnvironment(display))
                .status != 0)
            fail("xprop could not rename the window");
        const auto renamed = Clock::now();
        for (int count = 1;; ++count) {
            const int id = client.nextId();
            const json listed = client.timedRequest(toolCall(id, "list_windows"), id);
            requireResult(listed, "list_windows");
            bool shown = false;
            for (const json& candidate : listed["result"]["structuredContent"]["windows"])
                shown = shown || candidate.value("title", "") == name;
            if (shown) {
                delays.push_back(millisecondsSince(renamed));
                polls.push_back(count);
                break;
            }
            if (millisecondsSince(renamed) > 10000)
                fail("list_windows never showed the window's new name");
        }
    }
    std::printf("  freshness   a rename shown by list_windows after      median %7.3f ms  p90 %7.3f ms"
                "  (in %.0f calls)\n",
                percentile(delays, 0.5), percentile(delays, 0.9), percentile(polls, 0.5));

    // Screenshots against xwd of the same window, interleaved.
    const fs::path picture = user.root() / "window.xwd";
    const std::vector<std::string> xwdEnvironment = xEnvironment(display);
    std::vector<double> shots;
    std::vector<double> dumps;
    std::vector<double> captures;
    std::size_t pngBytes = 0;
    for (int round = -3; round < screenshots; ++round) {
        const int id = client.nextId();
        const std::string request = toolCall(id, "screenshot", {{"window", window["id"]}});
        auto begin = Clock::now();
        const json shot = client.timedRequest(request, id);
        const double shotTime = millisecondsSince(begin);
        requireResult(shot, "screenshot");
        for (const json& content : shot["result"]["content"])
            if (content.value("type", "") == "image")
                pngBytes = content.value("data", "").size() * 3 / 4;

        const ProcessRun dump = runProcess({"xwd", "-silent", "-id", std::to_string(window["id"].get<long long>())},
                                           "/dev/null", picture, xwdEnvironment);
        if (dump.status != 0)
            fail("xwd failed with status " + std::to_string(dump.status));

        begin = Clock::now();
        if (!driver.request(json{{"op", "screenshot"}, {"window", window["id"]}}).value("ok", false))
            fail("the driver did not photograph the window");
        const double captureTime = millisecondsSince(begin);
        if (round < 0)
            continue;
        shots.push_back(shotTime);
        dumps.push_back(dump.milliseconds);
        captures.push_back(captureTime);
    }
    const double shot = percentile(shots, 0.5);
    const double dumped = percentile(dumps, 0.5);
    std::printf("  screenshot  tools/call screenshot (PNG, ~%zu bytes)   median %7.3f ms  p90 %7.3f ms\n", pngBytes,
                shot, percentile(shots, 0.9));
    std::printf("              xwd -id of the same window (%ju bytes)   median %7.3f ms  p90 %7.3f ms\n",
                static_cast<std::uintmax_t>(fs::file_size(picture)), dumped, percentile(dumps, 0.9));
    std::printf("              the driver's own screenshot request     median %7.3f ms\n", percentile(captures, 0.5));
    printRatio("screenshot over xwd", shot, dumped, 1);
    stopProcess(message);
    return 0;
}
