/*
 * Brings up a private X server and a private D-Bus session bus as child processes and runs small
 * probe programs against them for end-to-end tests. The static checks come first: the constructors
 * take the installed programs for granted and throw when a started one does not announce itself. A
 * server reports on its standard output, by display number or bus address, and that line is both
 * the sign of readiness and the value passed on in environments. Probes get those values through
 * inheritedEnvironment() and answer with a line of JSON, which the functions at the end search for
 * nodes and labels.
 */
#include "tests/e2e/support/DesktopSession.h"

#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#ifndef TESSARY_DESKTOP_BUS_PROBE
#define TESSARY_DESKTOP_BUS_PROBE ""
#endif
#ifndef TESSARY_DESKTOP_A11Y_PROBE
#define TESSARY_DESKTOP_A11Y_PROBE ""
#endif

namespace tessary::e2e {

// Walks the colon-separated list and returns the first match that this process may execute. With
// "/usr/bin:/bin" (13 characters) the pieces are 0 to 8 and 9 to 13; start then becomes 14, past
// the size, and the loop ends. An empty entry gives the bare name, which is looked up in the
// current folder.
std::optional<std::filesystem::path> programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

// Merges the overrides into a copy of this process's environment and returns "NAME=value" entries,
// the form Process takes. The map holds one value for a name, so an override replaces the
// inherited value instead of standing beside it. An override can set a variable but not remove it.
std::vector<std::string> inheritedEnvironment(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        // Split at the first "=", since a value may hold further ones.
        const auto equals = variable.find('=');
        if (equals != std::string::npos)
            variables[variable.substr(0, equals)] = variable.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides)
        variables[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

} // namespace

std::optional<std::string> VirtualDisplay::unavailable() {
    if (!programOnPath("Xvfb"))
        return std::string("Xvfb is not installed (Debian: xvfb; bash scripts/install-deps)");
    return std::nullopt;
}

VirtualDisplay::VirtualDisplay() {
    // A display far above those that desktops and other tests' servers take first (those choose the lowest free
    // one), so that a server of another test that ends and leaves its socket behind never meets ours; the server
    // says the number once it accepts connections, and ends at once when the display is taken. Without -noreset the
    // server resets whenever its last client leaves, and a client that connects during the reset is dropped: the host's
    // check that the display answers is such a last client, so the host's own connection right after it could fail.
    for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt) {
        // Numbers fall between 300 and 3299. Process 1000 tries 300 + 13000 % 3000 = 1300 first,
        // then 300 + 13037 % 3000 = 1337, so tests running side by side tend to start from
        // different numbers.
        const int number = 300 + static_cast<int>((::getpid() * 13 + attempt * 37) % 3000);
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
            continue;
        // The path is dereferenced untested, so unavailable() must have returned nothing before.
        // "-displayfd 1" sends the server's number to the pipe that readLine() reads.
        auto server = std::make_unique<Process>(
            programOnPath("Xvfb")->string(),
            std::vector<std::string>{":" + std::to_string(number), "-displayfd", "1", "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-noreset"},
            inheritedEnvironment({}), false);
        // No line comes when the server ends early or stays silent past the timeout; server then
        // goes out of scope, which kills it, and the next number is tried.
        const auto ready = server->readLine();
        if (ready && *ready == std::to_string(number)) {
            server_ = std::move(server);
            name_ = ":" + *ready;
        }
    }
    if (name_.empty())
        throw std::runtime_error("Xvfb did not start on any of the displays tried");
}

VirtualDisplay::~VirtualDisplay() {
    // Asked to end, the server removes its socket and lock file; killed, it would leave both in /tmp.
    if (server_)
        server_->stop(std::chrono::seconds(5));
}

std::optional<std::string> DesktopSession::unavailable() {
    if (std::string(TESSARY_DESKTOP_BUS_PROBE).empty())
        return "this build has no desktop front-end";
    if (auto why = VirtualDisplay::unavailable())
        return why;
    if (!programOnPath("dbus-daemon"))
        return std::string("dbus-daemon is not installed (Debian: dbus-daemon; bash scripts/install-deps)");
    return std::nullopt;
}

// xServer_ is declared first, so the display is already up when this body runs, and it is taken
// down again if the bus fails and this throws.
DesktopSession::DesktopSession(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // The name adds 12 characters with its slash: a folder of 87 characters gives 99 and still
    // gets a socket file, one of 88 gives 100 and does not.
    const auto socket = folder / "session-bus";
    // A socket path longer than the kernel takes goes to an abstract socket instead.
    const std::string listen =
        socket.string().size() < 100 ? "unix:path=" + socket.string() : std::string("unix:tmpdir=/tmp");
    const auto config = folder / "session-bus.conf";
    // The policy lets a connection own whatever name it asks for, so the probes can pose as the
    // desktop's services. EXTERNAL authenticates by the user id at the other end of the socket.
    test::writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig>\n"
                            "  <type>session</type>\n"
                            "  <listen>" + listen + "</listen>\n"
                            "  <auth>EXTERNAL</auth>\n"
                            "  <policy context=\"default\">\n"
                            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                            "    <allow eavesdrop=\"true\"/>\n"
                            "    <allow own=\"*\"/>\n"
                            "  </policy>\n"
                            "</busconfig>\n");
    bus_ = std::make_unique<Process>(
        programOnPath("dbus-daemon")->string(),
        std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--nosyslog", "--print-address=1"},
        inheritedEnvironment({}), false);
    // The printed address is kept rather than the listen string: with tmpdir the daemon picks the
    // socket's name itself, and nobody knows it before this line.
    const auto address = bus_->readLine();
    if (!address || address->empty())
        throw std::runtime_error("dbus-daemon did not start: " + bus_->errorOutput());
    busAddress_ = *address;
}

// Members go in reverse order of declaration: the bus is killed first, then the X server is asked
// to stop.
DesktopSession::~DesktopSession() = default;

// These are overrides, not a whole environment; they are to be merged over an inherited one, as
// TestUser::environment() does with its extra variables.
std::map<std::string, std::string> DesktopSession::environment() const {
    return {{"DISPLAY", display()},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"QT_QPA_PLATFORM", ""},
            {"TESSARY_FRONTEND", ""}};
}

// The offscreen platform lets a Qt program run without connecting to a display.
std::vector<std::string> DesktopSession::probeEnvironment() const {
    return inheritedEnvironment({{"DBUS_SESSION_BUS_ADDRESS", busAddress_}, {"QT_QPA_PLATFORM", "offscreen"}});
}

std::unique_ptr<Process> DesktopSession::serve(const std::string& role) const {
    auto probe = std::make_unique<Process>(TESSARY_DESKTOP_BUS_PROBE, std::vector<std::string>{role},
                                           probeEnvironment(), false);
    // Blocks until the probe's first line, so a caller can start the application as soon as this
    // returns. A line that is not JSON fails the is_object() test, and throwing kills the probe
    // along with its pointer.
    const auto ready = probe->readJSON();
    if (!ready || !ready->is_object() || ready->value("ready", false) != true)
        throw std::runtime_error("the " + role + " did not come up: " + probe->errorOutput() +
                                 (ready ? ready->dump() : ""));
    return probe;
}

Json DesktopSession::ask(const std::vector<std::string>& arguments) const {
    Process probe(TESSARY_DESKTOP_BUS_PROBE, arguments, probeEnvironment(), false);
    const auto answer = probe.readJSON();
    // Waiting here lets the message below include what the probe wrote to its error output on the
    // way out.
    probe.waitForExit();
    return answer ? *answer : Json{{"error", "no answer: " + probe.errorOutput()}};
}

namespace {
// A full path, because programOnPath() searches PATH and libexec folders are normally not on it.
const std::filesystem::path accessibilityLauncher = "/usr/libexec/at-spi-bus-launcher";
} // namespace

std::optional<std::string> DesktopSession::accessibilityUnavailable() {
    if (std::string(TESSARY_DESKTOP_A11Y_PROBE).empty())
        return "this build has no desktop front-end";
    if (::access(accessibilityLauncher.c_str(), X_OK) != 0)
        return "at-spi-bus-launcher is not installed (Debian: at-spi2-core; bash scripts/install-deps)";
    return std::nullopt;
}

std::unique_ptr<Process> DesktopSession::startAccessibility() const {
    auto launcher = std::make_unique<Process>(
        accessibilityLauncher.string(), std::vector<std::string>{"--launch-immediately"},
        inheritedEnvironment({{"DBUS_SESSION_BUS_ADDRESS", busAddress_}, {"DISPLAY", display()}}), false);
    // An application looks for the bus once, as it starts: the bus must answer before anything of the test starts.
    // A reader that reaches it finds no such application yet.
    const std::string reached = "no such application on the accessibility bus";
    // Each round runs a new probe. The comparison is with the probe's exact wording, so a change
    // of that text there makes this wait run out and throw.
    if (!test::waitUntil([&] { return askAccessibility({"tree", ""}).value("error", "") == reached; }))
        throw std::runtime_error("the accessibility bus did not come up: " + launcher->errorOutput());
    return launcher;
}

// Unlike ask(), this passes the session's display and leaves the Qt platform as inherited.
Json DesktopSession::askAccessibility(const std::vector<std::string>& arguments) const {
    Process probe(TESSARY_DESKTOP_A11Y_PROBE, arguments,
                  inheritedEnvironment({{"DBUS_SESSION_BUS_ADDRESS", busAddress_}, {"DISPLAY", display()}}), false);
    const auto answer = probe.readJSON();
    probe.waitForExit();
    return answer ? *answer : Json{{"error", "no answer: " + probe.errorOutput()}};
}

// A match is copied with its whole subtree and the search continues below it, so a matching node
// inside another appears twice: within the outer copy and as an entry of its own.
std::vector<Json> accessibleNodes(const Json& tree, const std::string& role) {
    std::vector<Json> found;
    if (!tree.is_object())
        return found;
    if (tree.value("role", "") == role)
        found.push_back(tree);
    for (const Json& child : tree.value("children", Json::array()))
        for (Json& node : accessibleNodes(child, role))
            found.push_back(std::move(node));
    return found;
}

// Compares the node itself before its children, so a match at the root returns the whole layout.
std::optional<Json> menuNode(const Json& layout, const std::string& label) {
    if (!layout.is_object())
        return std::nullopt;
    const Json properties = layout.value("properties", Json::object());
    if (properties.value("label", "") == label)
        return layout;
    for (const auto& child : layout.value("children", Json::array()))
        if (auto found = menuNode(child, label))
            return found;
    return std::nullopt;
}

std::vector<std::string> menuLabels(const Json& layout) {
    std::vector<std::string> labels;
    for (const auto& child : layout.value("children", Json::array())) {
        const Json properties = child.value("properties", Json::object());
        // An item without a "visible" property counts as shown; an explicit false hides it.
        if (properties.value("visible", true) == false)
            continue;
        labels.push_back(properties.value("type", "") == "separator" ? "-" : properties.value("label", ""));
    }
    return labels;
}

} // namespace tessary::e2e
