// "tessary agent …": a simulated agent for people trying the host from a terminal. It talks to the runtime's
// socket the way an agent would, so the host shows its approval alert, and prints what the host answered.

#include "tools/standins/StandinSupport.h"
#include "tools/standins/cli/CliSupport.h"
#include "tools/standins/cli/CommandFamilies.h"

#include <cstdio>
#include <string>

namespace tessary::standins {
namespace {

using json = nlohmann::json;

// Runs the agent subcommands as a short exchange of JSON messages with the runtime's socket.
// runAgentCommands takes the shared options out of the argument list, builds the RuntimeConnection
// and hands both to the function of the chosen command. That function takes its own options out,
// rejects whatever is left and only then sends its request, so a mistyped argument never reaches
// the host. Requests that need an answer go through ask, which handles the pending stage; refusals
// end in refused. The functions' return values are the exit status: 0 for success, 1 for a
// refusal, denial or StandinError, 2 for wrong usage.
constexpr const char* usage =
    "usage: tessary agent COMMAND [--socket PATH] [--timeout SECONDS] [--json]\n"
    "\n"
    "Plays an agent against the running Tessary host, which asks you to approve each request.\n"
    "  pair [--name NAME] [--app APP_ID]... [--all-apps] [--browser] [--no-foreground]\n"
    "                    ask to pair a new client with the given app scope\n"
    "  grant --client ID [--app APP_ID | --all-apps]\n"
    "                    a paired client asks for all apps (or for one more app)\n"
    "  foreground [--client ID] [--target TITLE]\n"
    "                    a session asks to use foreground actions on one app\n"
    "  control [--pid PID]\n"
    "                    begin and end one period of foreground control; waits for the host\n"
    "  clients           list the paired clients\n"
    "\n"
    "--socket defaults to runtime.sock in ~/Library/Application Support/Tessary. Without --timeout the\n"
    "command waits for as long as the approval stays open. --json prints the runtime's replies as they are.\n";

// Gives an empty string when the key is absent or holds something other than a string, so callers
// can print the result without checking. The contains test has to come first, because operator[]
// on a const json must not be used with a missing key.
std::string text(const json& object, const char* key) {
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

// Sends `request`, prints the pending notice and waits for the host's answer. Gives the final reply.
json ask(RuntimeConnection& runtime, const json& request, std::optional<double> timeout, bool raw,
         const std::string& waitingText) {
    // The timeout applies to each receive separately, so with --timeout 30 a request that goes
    // pending can take up to 30 seconds for the first reply and another 30 for the decision.
    runtime.send(request);
    json reply = runtime.receive(timeout);
    if (raw)
        std::printf("%s\n", reply.dump().c_str());
    // Only a reply with both ok and pending true announces a second one. Anything else, such as an
    // immediate refusal, is already final, and waiting again would be waiting for a message that
    // was not promised.
    if (reply.value("ok", false) != true || reply.value("pending", false) != true)
        return reply;
    if (!raw) {
        std::printf("%s\n", waitingText.c_str());
        // When stdout is a pipe or a file it is buffered, and without the flush the notice would
        // appear only after the wait it announces.
        std::fflush(stdout);
    }
    reply = runtime.receive(timeout);
    if (raw)
        std::printf("%s\n", reply.dump().c_str());
    return reply;
}

// Prints a refusal of the runtime itself (not a decision of the host) and gives the exit status.
int refused(const json& reply) {
    const std::string error = text(reply, "error");
    if (error == "withdrawn")
        std::printf("The request was withdrawn before the host answered.\n");
    else
        std::fprintf(stderr, "tessary agent: the runtime refused: %s\n", error.empty() ? "no reason" : error.c_str());
    return 1;
}

// One line for a client: name, id, scope, then the extra rights it holds. Name Bot, id c1, appIds
// a and b and browser true give “Bot” c1 · a, b · browser. With allApps true the appIds are not
// looked at.
std::string describeClient(const json& client) {
    std::string scope;
    if (client.value("allApps", false) == true)
        scope = "all apps";
    else {
        for (const auto& app : client.value("appIds", json::array()))
            scope += (scope.empty() ? "" : ", ") + app.get<std::string>();
        if (scope.empty())
            scope = "no apps";
    }
    std::string line = "“" + text(client, "name") + "” " + text(client, "id") + " · " + scope;
    if (client.value("foreground", false) == true)
        line += " · foreground";
    if (client.value("browser", false) == true)
        line += " · browser";
    return line;
}

// The browser key is sent in every request, while allApps is sent only as true and foreground only
// as false; without their flags those two keys are left out and the runtime decides what absence
// means.
int pair(RuntimeConnection& runtime, std::vector<std::string>& arguments, std::optional<double> timeout, bool raw) {
    json request{{"op", "pair"}, {"name", takeOption(arguments, "--name").value_or("Simulated agent")}};
    request["appIds"] = takeOptionValues(arguments, "--app");
    if (takeFlag(arguments, "--all-apps"))
        request["allApps"] = true;
    request["browser"] = takeFlag(arguments, "--browser");
    if (takeFlag(arguments, "--no-foreground"))
        request["foreground"] = false;
    if (!arguments.empty())
        throw StandinError("unexpected argument \"" + arguments.front() + "\"");
    const json reply = ask(runtime, request, timeout, raw,
                           "Waiting for you to allow or deny “" + request["name"].get<std::string>() + "” in Tessary…");
    if (reply.value("ok", false) != true)
        return refused(reply);
    // Here ok says only that the runtime handled the request; the host's decision is in approved.
    // A missing approved counts as a denial.
    if (reply.value("approved", false) != true) {
        if (!raw)
            std::printf("Denied: the host did not pair the client.\n");
        return 1;
    }
    if (!raw)
        std::printf("Allowed: paired %s\n", describeClient(reply.value("client", json::object())).c_str());
    return 0;
}

// Sends one of three shapes: --app gives allApps false plus requestedAppId, --all-apps gives
// allApps true, and with neither option both keys are left out. Unlike pair, it accepts one app at
// most and rejects the two options together.
int grant(RuntimeConnection& runtime, std::vector<std::string>& arguments, std::optional<double> timeout, bool raw) {
    const auto client = takeOption(arguments, "--client");
    if (!client)
        throw StandinError("grant needs --client ID (see \"tessary agent clients\")");
    json request{{"op", "grant"}, {"clientId", *client}};
    const auto app = takeOption(arguments, "--app");
    const bool allApps = takeFlag(arguments, "--all-apps");
    if (app && allApps)
        throw StandinError("give --app or --all-apps, not both");
    if (app) {
        request["allApps"] = false;
        request["requestedAppId"] = *app;
    } else if (allApps) {
        request["allApps"] = true;
    }
    if (!arguments.empty())
        throw StandinError("unexpected argument \"" + arguments.front() + "\"");
    const json reply = ask(runtime, request, timeout, raw, "Waiting for you to answer the access request in Tessary…");
    if (reply.value("ok", false) != true)
        return refused(reply);
    if (reply.value("approved", false) != true) {
        if (!raw)
            std::printf("Denied: the client keeps its access.\n");
        return 1;
    }
    if (!raw)
        std::printf("Allowed (%s): %s\n", text(reply, "command").c_str(),
                    describeClient(reply.value("client", json::object())).c_str());
    return 0;
}

// Without --client the request carries no clientId at all rather than an empty one. Both decisions
// print the session id from the reply, and a denial still exits with 1.
int foreground(RuntimeConnection& runtime, std::vector<std::string>& arguments, std::optional<double> timeout,
               bool raw) {
    json request{{"op", "foreground"}, {"targetTitle", takeOption(arguments, "--target").value_or("TextEdit")}};
    if (const auto client = takeOption(arguments, "--client"))
        request["clientId"] = *client;
    if (!arguments.empty())
        throw StandinError("unexpected argument \"" + arguments.front() + "\"");
    const json reply = ask(runtime, request, timeout, raw,
                           "Waiting for you to allow foreground actions on “" +
                               request["targetTitle"].get<std::string>() + "” in Tessary…");
    if (reply.value("ok", false) != true)
        return refused(reply);
    const bool approved = reply.value("approved", false) == true;
    if (!raw)
        std::printf("%s: session %s\n", approved ? "Allowed" : "Denied", text(reply, "sessionId").c_str());
    return approved ? 0 : 1;
}

int control(RuntimeConnection& runtime, std::vector<std::string>& arguments, std::optional<double> timeout, bool raw) {
    json request{{"op", "control"}};
    if (const auto pid = takeOption(arguments, "--pid")) {
        try {
            // std::stoll throws for text that does not start with a number and for one out of
            // range. Both are turned into StandinError, which the handler in runAgentCommands
            // reports.
            request["pid"] = std::stoll(*pid);
        } catch (const std::exception&) {
            throw StandinError("--pid needs a process number");
        }
    }
    if (!arguments.empty())
        throw StandinError("unexpected argument \"" + arguments.front() + "\"");
    const json reply = ask(runtime, request, timeout, raw, "Waiting for the host to acknowledge foreground control…");
    if (reply.value("ok", false) != true)
        return refused(reply);
    // There is no approved check here: a final reply with ok is the acknowledgement. The pid is
    // dumped as JSON, so a number prints as it is and a missing one as null.
    if (!raw)
        std::printf("The host acknowledged foreground control of process %s; the period has ended.\n",
                    reply.value("pid", json()).dump().c_str());
    return 0;
}

// Listing needs no approval, so this bypasses ask and makes a single exchange, with a fixed wait
// of 10 seconds.
int clients(RuntimeConnection& runtime, std::vector<std::string>& arguments, bool raw) {
    if (!arguments.empty())
        throw StandinError("unexpected argument \"" + arguments.front() + "\"");
    runtime.send(json{{"op", "clients"}});
    const json reply = runtime.receive(10.0);
    if (raw) {
        std::printf("%s\n", reply.dump().c_str());
        // Raw output returns before refused is reached, so the exit status has to be taken from ok
        // here.
        return reply.value("ok", false) == true ? 0 : 1;
    }
    if (reply.value("ok", false) != true)
        return refused(reply);
    const json list = reply.value("clients", json::array());
    if (list.empty())
        std::printf("No paired clients.\n");
    for (const auto& client : list)
        std::printf("%s\n", describeClient(client).c_str());
    return 0;
}

} // namespace

int runAgentCommands(const std::vector<std::string>& given) {
    // Help is recognised only as the first argument. Asked for, it goes to stdout with status 0; a
    // call without arguments gets the same text on stderr with status 2.
    if (given.empty() || given[0] == "--help" || given[0] == "-h") {
        std::fputs(usage, given.empty() ? stderr : stdout);
        return given.empty() ? 2 : 0;
    }
    // Kept outside the try block so that the handler below can still name the command in its
    // message.
    const std::string command = given[0];
    std::vector<std::string> arguments(given.begin() + 1, given.end());
    try {
        const std::string socket = takeOption(arguments, "--socket").value_or(dataDirectory() + "/runtime.sock");
        std::optional<double> timeout;
        if (const auto seconds = takeOption(arguments, "--timeout")) {
            try {
                timeout = std::stod(*seconds);
            } catch (const std::exception&) {
                throw StandinError("--timeout needs a number of seconds");
            }
        }
        const bool raw = takeFlag(arguments, "--json");
        // Checked before the connection is built, so a misspelled command is reported as such even
        // when no runtime is listening. A new command must be added both here and to the dispatch
        // below, where whatever is not matched runs clients.
        if (command != "pair" && command != "grant" && command != "foreground" && command != "control" &&
            command != "clients") {
            std::fprintf(stderr, "tessary agent: unknown command \"%s\"\n\n%s", command.c_str(), usage);
            return 2;
        }
        RuntimeConnection runtime(socket);
        if (command == "pair")
            return pair(runtime, arguments, timeout, raw);
        if (command == "grant")
            return grant(runtime, arguments, timeout, raw);
        if (command == "foreground")
            return foreground(runtime, arguments, timeout, raw);
        if (command == "control")
            return control(runtime, arguments, timeout, raw);
        return clients(runtime, arguments, raw);
    } catch (const StandinError& error) {
        std::fprintf(stderr, "tessary agent %s: %s\n", command.c_str(), error.what());
        return 1;
    }
}

} // namespace tessary::standins
