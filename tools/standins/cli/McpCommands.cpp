// "tessary mcp stdio --profile NAME": what an MCP client's configuration starts (the Connect pane copies it). It
// speaks MCP on standard input and output (newline-delimited JSON-RPC) by relaying both ways to the runtime's
// socket, where the runtime's MCP server holds the session, the approvals and the driver.
//
// When Tessary is not running, the bridge does not just die, which an agent would only show as a server that failed
// to start: it answers initialize, ping and tools/list itself, and every tool call with a tool error that says
// Tessary is not running and how to start it. Each tool call tries the runtime again, so starting Tessary later is
// enough; the same holds when the runtime goes away during a session (a restart of the service, an emergency stop).

#include "tools/standins/StandinSupport.h"
#include "tools/standins/cli/CliSupport.h"
#include "tools/standins/cli/CommandFamilies.h"
#include "tools/standins/mcp/McpProtocol.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace tessary::standins {
namespace {

using json = nlohmann::json;

constexpr const char* mcpUsage = "usage: tessary mcp stdio [--profile NAME] [--socket PATH]\n"
                                 "\n"
                                 "Serves MCP on standard input and output for an agent, through the running Tessary\n"
                                 "host, which asks you to approve the agent, the apps it uses and foreground control.\n"
                                 "NAME (default \"default\") is the local connection profile the agent pairs under.\n";

// The id under which the bridge repeats the client's initialize to a runtime it reached only later.
constexpr const char* replayId = "tessary-bridge-initialize";

class McpBridge {
public:
    McpBridge(std::string socketPath, std::string profile)
        : socketPath_(std::move(socketPath)), profile_(std::move(profile)) {}

    int run() {
        connect(false);
        LineBuffer input(std::size_t(64) << 20);
        while (true) {
            pollfd entries[2] = {{STDIN_FILENO, POLLIN, 0}, {runtime_, POLLIN, 0}};
            if (::poll(entries, runtime_ >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return 1;
            }
            if (runtime_ >= 0 && entries[1].revents != 0)
                readRuntime();
            if (entries[0].revents != 0) {
                const bool open = readInto(STDIN_FILENO, input);
                try {
                    while (const auto line = input.next())
                        fromClient(*line);
                } catch (const StandinError&) {
                    answer(mcp::errorResponse(nullptr, mcp::invalidRequest, "Invalid request: the message is too large"));
                    return 1;
                }
                if (!open)
                    break;
            }
        }
        // End of input ends the session; the runtime withdraws what it still waited for.
        if (runtime_ >= 0)
            ::close(runtime_);
        return 0;
    }

private:
    // Connects to the runtime and opens an MCP session there; `replay` repeats the client's initialize first.
    bool connect(bool replay) {
        const int descriptor = connectTo(socketPath_);
        if (descriptor < 0)
            return false;
        runtime_ = descriptor;
        fromRuntime_ = LineBuffer(std::size_t(512) << 20);
        if (!toRuntime(json{{"op", "mcp"}, {"profile", profile_}}.dump()))
            return false;
        if (replay && !initialize_.is_null()) {
            json again = initialize_;
            again["id"] = replayId;
            toRuntime(again.dump());
            toRuntime(mcp::notification("notifications/initialized", json::object()).dump());
        }
        return runtime_ >= 0;
    }

    bool toRuntime(const std::string& line) {
        if (runtime_ >= 0 && writeFully(runtime_, line + "\n"))
            return true;
        lost();
        return false;
    }

    void answer(const json& message) { writeFully(STDOUT_FILENO, message.dump() + "\n"); }

    void fromClient(const std::string& line) {
        if (line.find_first_not_of(" \t") == std::string::npos)
            return;
        const mcp::Message message = mcp::classify(line);
        if (message.kind == mcp::MessageKind::request) {
            if (message.method == "initialize")
                initialize_ = json::parse(line);
            if (runtime_ < 0 && message.method == "tools/call")
                connect(true);
            // Owed by the runtime once it has the request; a request it never got is answered here.
            if (runtime_ >= 0 && toRuntime(line)) {
                pending_[message.id.dump()] = message.method;
                return;
            }
            offline(message);
            return;
        }
        if (runtime_ >= 0 && toRuntime(line))
            return;
        if (message.kind == mcp::MessageKind::invalid)
            answer(message.error);
    }

    // What the client hears while no runtime answers.
    void offline(const mcp::Message& message) {
        if (message.method == "initialize") {
            const json params = message.params.is_object() ? message.params : json::object();
            answer(mcp::resultResponse(message.id, mcp::initializeResult(mcp::negotiateVersion(
                                                       params.value("protocolVersion", json())))));
        } else if (message.method == "ping") {
            answer(mcp::resultResponse(message.id, json::object()));
        } else if (message.method == "tools/list") {
            answer(mcp::resultResponse(message.id, json{{"tools", mcp::toolList()}}));
        } else if (message.method == "tools/call") {
            answer(mcp::resultResponse(message.id, mcp::textResult(notRunningText(), true)));
        } else {
            answer(mcp::errorResponse(message.id, mcp::methodNotFound, "Method not found: " + message.method));
        }
    }

    static std::string notRunningText() {
        const std::string resources = packageResources();
        std::string text = "Tessary is not running, so nothing was done. Ask the person to start Tessary";
        if (!resources.empty())
            text += " (or run " + resources.substr(0, resources.rfind('/')) + "/MacOS/TessaryHost --ensure-running)";
        return text + ", then call the tool again.";
    }

    void readRuntime() {
        const bool open = readInto(runtime_, fromRuntime_);
        try {
            while (const auto line = fromRuntime_.next()) {
                const mcp::Message message = mcp::classify(*line);
                if (message.kind == mcp::MessageKind::response) {
                    if (message.id == replayId)
                        continue; // the answer to the repeated initialize: the client has had its own
                    pending_.erase(message.id.dump());
                }
                if (message.kind == mcp::MessageKind::invalid && message.error["error"]["code"] == mcp::parseError)
                    continue;
                writeFully(STDOUT_FILENO, *line + "\n");
            }
        } catch (const StandinError&) {
            lost();
            return;
        }
        if (!open)
            lost();
    }

    // The runtime went away: requests it never answered get their answer here, and the bridge serves on alone.
    void lost() {
        if (runtime_ >= 0)
            ::close(runtime_);
        runtime_ = -1;
        const auto unanswered = std::move(pending_);
        pending_.clear();
        for (const auto& [id, method] : unanswered) {
            const json requestId = json::parse(id);
            if (method == "tools/call")
                answer(mcp::resultResponse(requestId, mcp::textResult(notRunningText(), true)));
            else
                answer(mcp::errorResponse(requestId, mcp::internalError, "Tessary is not running"));
        }
    }

    std::string socketPath_;
    std::string profile_;
    int runtime_ = -1;
    LineBuffer fromRuntime_;
    json initialize_;
    std::map<std::string, std::string> pending_; // id (as JSON text) → method, of requests the runtime owes
};

} // namespace

int runMcpCommands(const std::vector<std::string>& given) {
    if (given.empty() || given[0] == "--help" || given[0] == "-h") {
        std::fputs(mcpUsage, given.empty() ? stderr : stdout);
        return given.empty() ? 2 : 0;
    }
    std::vector<std::string> arguments(given.begin() + 1, given.end());
    try {
        if (given[0] != "stdio") {
            std::fprintf(stderr, "tessary mcp: unknown command \"%s\"\n\n%s", given[0].c_str(), mcpUsage);
            return 2;
        }
        const std::string socket = takeOption(arguments, "--socket").value_or(dataDirectory() + "/runtime.sock");
        const std::string profile = takeOption(arguments, "--profile").value_or("default");
        if (!arguments.empty()) {
            std::fprintf(stderr, "tessary mcp stdio: unexpected argument \"%s\"\n\n%s", arguments.front().c_str(),
                         mcpUsage);
            return 2;
        }
        if (!mcp::validProfileName(profile)) {
            std::fprintf(stderr, "tessary mcp stdio: the profile must be 1 to 64 letters, digits, \"_\" or \"-\"\n");
            return 1;
        }
        return McpBridge(socket, profile).run();
    } catch (const StandinError& error) {
        std::fprintf(stderr, "tessary mcp %s: %s\n", given[0].c_str(), error.what());
        return 2;
    }
}

} // namespace tessary::standins
