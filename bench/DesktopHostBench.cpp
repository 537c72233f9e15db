// What the desktop front-end costs, on a private X server (Xvfb) with a private session bus and a tray host of the
// benchmark's own (the tests' desktop-bus-probe as StatusNotifierWatcher), against the same host headless:
//
// - start: from launching TessaryHost to the tray item registered with the watcher (and the host ready), over the
//   headless host's launch to ready. Goal: at most 150 ms more at the median.
// - approval: from an agent's pairing request on the runtime's socket to the dialog mapped on the X server. Goal:
//   median at most 50 ms.
// - idle: over a window (10 s by default) the voluntary context switches (wake-ups) of every thread of the ready host
//   with its tray, and of the headless host; resident memory with the tray, and with Settings open. Goals: no
//   wake-ups beyond the headless host's; at most 40 MiB, 60 MiB with Settings open.
//
//   DesktopHostBench [rounds] [idle-seconds]

#include "bench/HostBenchSupport.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <xcb/xcb.h>

namespace {

using namespace tessary::bench;
using json = nlohmann::json;

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool waitFor(const std::function<bool()>& condition, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> withVariables(std::vector<std::string> environment,
                                       const std::map<std::string, std::string>& variables) {
    std::erase_if(environment, [&](const std::string& entry) {
        const auto equals = entry.find('=');
        return variables.count(entry.substr(0, equals)) != 0;
    });
    for (const auto& [name, value] : variables)
        if (!value.empty())
            environment.push_back(name + "=" + value);
    return environment;
}

// An X server, a session bus and a tray host, all of the benchmark's own; everything ends with it.
class DesktopSession {
public:
    explicit DesktopSession(const BenchUser& user) : root_(user.root()) {
        for (int number = 300 + ::getpid() % 400;; ++number)
            if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) &&
                !fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
                display_ = ":" + std::to_string(number);
                break;
            }
        // -noreset: a desktop always has clients (its window manager, its panels), so its X server never resets
        // when the last one leaves. A bare Xvfb does, for a tenth of a second or more, each time the host's display
        // check lets go of its connection, and the host's start would wait for those resets.
        pids_.push_back(spawn({"Xvfb", display_, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                                    user.environment(), root_ / "xvfb.log"));
        if (!waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + display_.substr(1)); }, 10))
            fail("Xvfb did not start: " + readText(root_ / "xvfb.log"));
        const fs::path bus = root_ / "bus";
        busAddress_ = "unix:path=" + bus.string();
        pids_.push_back(spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress_},
                                    user.environment(), root_ / "bus.log"));
        if (!waitFor([&] { return socketAccepts(bus.string()); }, 10))
            fail("dbus-daemon did not start: " + readText(root_ / "bus.log"));
        pids_.push_back(spawn({TESSARY_DESKTOP_BUS_PROBE, "watcher"},
                                    withVariables(user.environment(), {{"DBUS_SESSION_BUS_ADDRESS", busAddress_}}),
                                    watcherLog()));
        if (!waitFor([&] { return readText(watcherLog()).find("\"ready\":true") != std::string::npos; }, 10))
            fail("the tray host did not start: " + readText(watcherLog()));
    }
    ~DesktopSession() {
        for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid)
            stopProcess(*pid);
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    const std::string& display() const { return display_; }
    fs::path watcherLog() const { return root_ / "watcher.log"; }
    std::size_t registrations() const {
        const std::string log = readText(watcherLog());
        std::size_t count = 0;
        for (auto at = log.find("\"registered\""); at != std::string::npos; at = log.find("\"registered\"", at + 1))
            ++count;
        return count;
    }
    std::map<std::string, std::string> variables() const {
        return {{"DISPLAY", display_},
                {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                {"WAYLAND_DISPLAY", ""},
                {"QT_QPA_PLATFORM", ""},
                {"TESSARY_FRONTEND", ""},
                {"TESSARY_AUTOMATION", "1"}};
    }

private:
    fs::path root_;
    std::string display_;
    std::string busAddress_;
    std::vector<pid_t> pids_;
};

// The host of the package for `user` with extra variables; stopped with SIGTERM at the end.
class Host {
public:
    Host(const BenchUser& user, const std::map<std::string, std::string>& variables)
        : user_(user),
          pid_(spawn({(packageDirectory / "Contents/MacOS/TessaryHost").string(), "--background"},
                           withVariables(user.environment(), variables), user.root() / "host.log")) {}
    ~Host() { stopProcess(pid_); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    pid_t pid() const { return pid_; }

    bool ready() const {
        return readText(user_.dataDirectory() / "host-state.json").find("\"state\":\"ready\"") != std::string::npos &&
               readText(user_.dataDirectory() / "host-state.json").find("\"pid\":" + std::to_string(pid_)) !=
                   std::string::npos &&
               socketAccepts(user_.runtimeSocket());
    }

private:
    const BenchUser& user_;
    pid_t pid_;
};

// Voluntary context switches of every thread of `pid`, and its resident memory in MiB.
std::pair<long, double> sample(pid_t pid) {
    long switches = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string status = readText(task.path() / "status");
        const auto at = status.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos)
            switches += std::strtol(status.c_str() + at + 25, nullptr, 10);
    }
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("\nVmRSS:");
    const double resident = at == std::string::npos ? 0 : double(std::strtol(status.c_str() + at + 7, nullptr, 10)) / 1024;
    return {switches, resident};
}

// Watches the X server for top-level windows being mapped.
class MapWatcher {
public:
    explicit MapWatcher(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_) != 0)
            fail("cannot connect to the X server " + display);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }
    ~MapWatcher() { xcb_disconnect(connection_); }
    MapWatcher(const MapWatcher&) = delete;
    MapWatcher& operator=(const MapWatcher&) = delete;

    void drain() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
            std::free(event);
    }
    // Waits until a window is mapped; false after `seconds`.
    bool waitForMap(double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
                std::free(event);
                if (mapped)
                    return true;
            }
            pollfd entry{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&entry, 1, 5);
        }
        return false;
    }

private:
    xcb_connection_t* connection_ = nullptr;
};

double milliseconds(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double idleSeconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;
    for (const char* program : {"Xvfb", "dbus-daemon"})
        if (std::system((std::string("command -v ") + program + " >/dev/null").c_str()) != 0)
            fail(std::string(program) + " is not installed (bash scripts/install-deps)");

    std::printf("DesktopHostBench: %d rounds, idle window %.0f s\n", rounds, idleSeconds);
    std::vector<double> headlessStarts;
    std::vector<double> desktopStarts;
    for (int round = 0; round < rounds; ++round) {
        {
            BenchUser user;
            const auto begin = Clock::now();
            Host host(user, {{"TESSARY_FRONTEND", "headless"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
            if (!waitFor([&] { return host.ready(); }, 60))
                fail("the headless host was not ready: " + readText(user.root() / "host.log"));
            headlessStarts.push_back(milliseconds(begin));
        }
        {
            BenchUser user;
            DesktopSession session(user);
            const auto begin = Clock::now();
            Host host(user, session.variables());
            if (!waitFor([&] { return host.ready() && session.registrations() > 0; }, 60))
                fail("the desktop host was not ready with its tray: " + readText(user.root() / "host.log"));
            desktopStarts.push_back(milliseconds(begin));
        }
    }
    const double headlessStart = percentile(headlessStarts, 0.5);
    const double desktopStart = percentile(desktopStarts, 0.5);
    std::printf("  start  headless to ready          median %7.1f ms\n", headlessStart);
    std::printf("         desktop to ready and tray  median %7.1f ms   %+7.1f ms   goal <= +150 ms: %s\n", desktopStart,
                desktopStart - headlessStart, desktopStart - headlessStart <= 150 ? "met" : "NOT MET");

    BenchUser user;
    DesktopSession session(user);
    Host host(user, session.variables());
    if (!waitFor([&] { return host.ready() && session.registrations() > 0; }, 60))
        fail("the desktop host was not ready with its tray: " + readText(user.root() / "host.log"));
    const std::string uiSocket = (user.dataDirectory() / "ui.sock").string();
    if (!waitFor([&] { return socketAccepts(uiSocket); }, 30))
        fail("the host opened no automation socket");
    LineConnection ui(uiSocket);
    MapWatcher windows(session.display());
    std::vector<double> approvals;
    for (int round = 0; round < std::max(rounds * 4, 10); ++round) {
        LineConnection agent(user.runtimeSocket());
        windows.drain();
        const auto begin = Clock::now();
        agent.send(json{{"op", "pair"}, {"name", "Bench agent " + std::to_string(round)}});
        if (!windows.waitForMap(30))
            fail("no dialog appeared for the pairing request");
        approvals.push_back(milliseconds(begin));
        if (!waitFor([&] { return ui.request(json{{"op", "snapshot"}})["alert"].is_object(); }, 30))
            fail("the host shows no alert");
        ui.request(json{{"op", "key"}, {"key", "escape"}});
        // The answer reaches the agent: the dialog is gone before the next request.
        for (json line = agent.receive(); line.value("pending", false); line = agent.receive()) {
        }
    }
    const double approval = percentile(approvals, 0.5);
    std::printf("  approval  request to dialog mapped  median %6.1f ms  p90 %6.1f ms   goal median <= 50 ms: %s\n",
                approval, percentile(approvals, 0.9), approval <= 50 ? "met" : "NOT MET");

    // Idle: the ready desktop host beside a ready headless one of another user, over the same window.
    BenchUser other;
    Host headless(other, {{"TESSARY_FRONTEND", "headless"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    if (!waitFor([&] { return headless.ready(); }, 60))
        fail("the headless host was not ready");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto desktopBefore = sample(host.pid());
    const auto headlessBefore = sample(headless.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const auto desktopAfter = sample(host.pid());
    const auto headlessAfter = sample(headless.pid());
    const long desktopWakeUps = desktopAfter.first - desktopBefore.first;
    const long headlessWakeUps = headlessAfter.first - headlessBefore.first;
    std::printf("  idle  wake-ups over %.0f s: desktop %ld, headless %ld   goal no more than headless: %s\n",
                idleSeconds, desktopWakeUps, headlessWakeUps, desktopWakeUps <= headlessWakeUps ? "met" : "NOT MET");
    std::printf("        resident: desktop %.1f MiB, headless %.1f MiB   goal <= 40 MiB: %s\n", desktopAfter.second,
                headlessAfter.second, desktopAfter.second <= 40 ? "met" : "NOT MET");
    ui.request(json{{"op", "chooseMenuItem"}, {"title", "Settings…"}});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double withSettings = sample(host.pid()).second;
    std::printf("        resident with Settings open: %.1f MiB   goal <= 60 MiB: %s\n", withSettings,
                withSettings <= 60 ? "met" : "NOT MET");
    return 0;
}
