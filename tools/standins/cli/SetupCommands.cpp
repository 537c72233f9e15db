// "tessary preflight --profile NAME" and "tessary skill prompt [--profile NAME]": the setup information that the
// host's Connect pane reads. By default the answers describe the development package and the profiles of the
// runtime stand-in's paired clients; the scenario's "cli" section makes them slow, large, failing or malformed.

#include "tools/standins/StandinSupport.h"
#include "tools/standins/cli/CliSupport.h"
#include "tools/standins/cli/CommandFamilies.h"

#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace tessary::standins {
namespace {

using json = nlohmann::json;

constexpr const char* preflightUsage = "usage: tessary preflight --profile NAME\n"
                                       "\n"
                                       "Prints, as one JSON document, the local connection profiles and the pairing\n"
                                       "state of profile NAME (\"default\" for the agent's own choice).\n";
constexpr const char* skillUsage = "usage: tessary skill prompt [--profile NAME]\n"
                                   "\n"
                                   "Prints the text to paste into an agent so that it installs the Tessary skill\n"
                                   "and connects, with profile NAME when one is given.\n";

// The same rule the host applies to profile names.
bool validProfile(const std::string& name) {
    // The length is counted in bytes, so 64 is accepted and 65 refused.
    if (name.empty() || name.size() > 64)
        return false;
    // The ranges are spelled out for ASCII, independent of locale; a byte of an accented UTF-8
    // letter matches none of them and refuses the name.
    for (const char byte : name)
        if (!((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
              byte == '_' || byte == '-'))
            return false;
    return true;
}

// The scenario's behaviour for one command ("preflight" or "prompt" in the "cli" section).
json behaviour(const char* command) {
    // A command the scenario does not mention gets an empty object, so the lookups made on it
    // later find no member and use their defaults.
    const json section = loadScenarioSection("cli");
    if (!section.contains(command))
        return json::object();
    if (!section[command].is_object())
        throw StandinError(std::string("the scenario's \"cli\" member \"") + command + "\" is not an object");
    return section[command];
}

// Writes straight to the descriptor, past stdio's buffer. Flushing first keeps anything printed
// earlier through stdout ahead of these bytes.
void writeOut(std::string_view bytes) {
    std::fflush(stdout);
    writeFully(STDOUT_FILENO, bytes);
}

// Carries out the scenario's delay, replacement output and exit status around the normal answer `answer`.
int respond(const json& scenario, const std::string& answer) {
    // Tested before the delay and the output, so a hanging command prints nothing at all.
    if (scenarioBool(scenario, "hang", false)) {
        // Never answers and never ends: only a signal stops it.
        for (;;)
            ::pause();
    }
    if (const double delay = scenarioSeconds(scenario, "delaySeconds", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    // A scenario "output" replaces the whole answer, including its final newline. The filler is
    // then appended to whichever text was chosen: an "outputBytes" of 1000 adds 1000 "x"
    // characters after it, which also leaves a JSON answer followed by text that is not JSON.
    std::string output = scenario.contains("output") ? scenarioString(scenario, "output", "") : answer;
    if (const int filler = scenarioInt(scenario, "outputBytes", 0); filler > 0)
        output.append(std::size_t(filler), 'x');
    writeOut(output);
    // Closing standard output lets a reader see the end of the output while the process still
    // runs; "lingerSeconds" then sets how long the exit lags behind. Without "closeOutput" the
    // linger is not looked at.
    if (scenarioBool(scenario, "closeOutput", false)) {
        ::close(STDOUT_FILENO);
        if (const double linger = scenarioSeconds(scenario, "lingerSeconds", 0); linger > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(linger));
    }
    // The status is independent of the output, so a scenario can pair a complete answer with a
    // failing exit.
    return scenarioInt(scenario, "exitStatus", 0);
}

// The profiles of the runtime stand-in's stored clients: the ones a demonstration has paired.
std::set<std::string> pairedProfiles() {
    // A set, because several clients may share a profile: each name is kept once, and the names
    // come out in sorted order.
    std::set<std::string> profiles;
    std::ifstream in(dataDirectory() + "/standin-clients.json", std::ios::binary);
    // A file that cannot be opened means no paired profiles rather than an error, and so does
    // content that is not a JSON array. Inside the array, entries of another shape are skipped one
    // by one.
    if (!in)
        return profiles;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const json clients = json::parse(bytes.str(), nullptr, false);
    if (!clients.is_array())
        return profiles;
    for (const auto& client : clients)
        if (client.is_object() && client.contains("profiles") && client["profiles"].is_array())
            for (const auto& profile : client["profiles"])
                if (profile.is_string())
                    profiles.insert(profile.get<std::string>());
    return profiles;
}

// Probes the socket by connecting and closing again without sending a request. Any failure to
// connect counts as "not_running".
std::string hostState() {
    const int socket = connectTo(dataDirectory() + "/runtime.sock");
    if (socket < 0)
        return "not_running";
    ::close(socket);
    return "ready";
}


int preflight(std::vector<std::string> arguments) {
    // Help is taken before the other options are parsed, so it wins over a missing or repeated
    // --profile.
    if (takeFlag(arguments, "--help") || takeFlag(arguments, "-h")) {
        std::fputs(preflightUsage, stdout);
        return 0;
    }
    const auto profile = takeOption(arguments, "--profile");
    // Anything still in the list after --profile was removed is unexpected. Wrong usage gives
    // status 2, a malformed profile name status 1.
    if (!profile || !arguments.empty()) {
        std::fputs(preflightUsage, stderr);
        return 2;
    }
    if (!validProfile(*profile)) {
        std::fprintf(stderr, "tessary preflight: \"%s\" is not a profile name\n", profile->c_str());
        return 1;
    }
    // Read only once the arguments are accepted, so usage errors come out the same under every
    // scenario.
    const json scenario = behaviour("preflight");

    std::set<std::string> known = pairedProfiles();
    json profiles = json::array();
    if (scenario.contains("profiles")) {
        // Given as they are, invalid names included.
        if (!scenario["profiles"].is_array())
            throw StandinError("scenario member \"profiles\" must be a list");
        profiles = scenario["profiles"];
    } else {
        for (const auto& name : known)
            profiles.push_back(name);
    }
    // The default state depends on the stored clients, not on a "profiles" list from the scenario.
    // If the scenario lists "work" but no stored client has it, the state is still "missing"
    // unless "states" has an entry for "work".
    std::string state = known.count(*profile) != 0 ? "valid" : "missing";
    if (scenario.contains("states")) {
        if (!scenario["states"].is_object())
            throw StandinError("scenario member \"states\" must be an object");
        state = scenarioString(scenario["states"], profile->c_str(), state);
    }

    const std::string resources = packageResources();
    json paths{{"node", resources + "/bin/node"}, {"cli", resources + "/runtime/cli.js"}};
    paths["host"] = resources + "/bin/tessary";
    paths["packageRoot"] = resources;
    // "profileName" changes only the name reported back; the state beside it was still looked up
    // under the name given on the command line.
    const json document{{"schemaVersion", scenarioInt(scenario, "schemaVersion", 1)},
                        {"version", "standin"},
                        {"platform", platformName()},
                        {"paths", paths},
                        {"host", {{"state", hostState()}}},
                        {"profiles", profiles},
                        {"profile", {{"name", scenarioString(scenario, "profileName", *profile)}, {"state", state}}}};
    return respond(scenario, document.dump() + "\n");
}

std::string promptText(const std::optional<std::string>& profile) {
    // The option carries its own leading space, so the commands in the text read correctly with or
    // without it: "tessary doctor" or "tessary doctor --profile work".
    const std::string option = profile ? " --profile " + *profile : "";
    return "Set up Tessary so that you can see and operate the apps I allow on this computer.\n"
           "\n"
           "1. Install the Tessary skill: run `tessary skill install" +
           option +
           "`.\n"
           "2. Connect: run `tessary connect --name \"<your name>\"" +
           option +
           "`. I will approve the pairing in the Tessary app.\n"
           "3. Check the connection with `tessary doctor" +
           option + "` and tell me what it reports.\n";
}

int skill(std::vector<std::string> arguments) {
    if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h") {
        std::fputs(skillUsage, arguments.empty() ? stderr : stdout);
        return arguments.empty() ? 2 : 0;
    }
    if (arguments[0] != "prompt") {
        std::fprintf(stderr, "tessary skill: unknown command \"%s\"; this stand-in has only \"prompt\"\n",
                     arguments[0].c_str());
        return 2;
    }
    // The subcommand is removed first, so that after --profile is taken an empty list means
    // nothing unexpected was given.
    arguments.erase(arguments.begin());
    const auto profile = takeOption(arguments, "--profile");
    if (!arguments.empty()) {
        std::fputs(skillUsage, stderr);
        return 2;
    }
    // Unlike preflight, the profile is optional here; without one the prompt's commands simply
    // have no --profile option.
    if (profile && !validProfile(*profile)) {
        std::fprintf(stderr, "tessary skill prompt: \"%s\" is not a profile name\n", profile->c_str());
        return 1;
    }
    return respond(behaviour("prompt"), promptText(profile));
}

} // namespace

// Turns a StandinError from parsing, the scenario or the home directory lookup into a message on
// standard error and status 2. Other exception types are not caught here.
int runPreflightCommand(const std::vector<std::string>& arguments) {
    try {
        return preflight(arguments);
    } catch (const StandinError& error) {
        std::fprintf(stderr, "tessary preflight: %s\n", error.what());
        return 2;
    }
}

int runSkillCommands(const std::vector<std::string>& arguments) {
    try {
        return skill(arguments);
    } catch (const StandinError& error) {
        std::fprintf(stderr, "tessary skill: %s\n", error.what());
        return 2;
    }
}

} // namespace tessary::standins
