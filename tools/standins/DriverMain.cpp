// The desktop driver (bin/cua-driver): it listens on the socket it is given, answers the requests of
// DriverRequests.h there (the windows of the X display, their pictures and text, input through XTEST), and ends when
// its standard input reaches end of file (the host closes that pipe first on every stop) or on SIGTERM, removing its
// socket. A scenario file can make it misbehave as the host's tests need. See docs/standins.md.

#include "tools/standins/DriverRequests.h"
#include "tools/standins/StandinSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessary::standins {
namespace {

// Printed, with exit status 2, both when the command line does not start as expected and when the
// socket path is missing.
constexpr const char* usage = "usage: cua-driver serve --embedded --parent-liveness-stdio --socket PATH\n"
                              "  (stand-in driver of the Tessary development package)\n";

// The defaults describe a driver that behaves well. exitStatus counts only when exitAfterSeconds
// runs out; the other ways out of the loop in serve return 0.
struct DriverScenario {
    bool createSocket = true;
    std::string socketWhenFileExists; // listens only once this file exists
    std::optional<double> exitAfterSeconds;
    int exitStatus = 1;
    bool ignoreSigterm = false;
    bool ignoreEndOfInput = false;
};

DriverScenario readScenario() {
    const nlohmann::json section = loadScenarioSection("driver");
    DriverScenario scenario;
    scenario.createSocket = scenarioBool(section, "createSocket", true);
    // A missing member leaves the path empty, which serve takes as having no file to wait for.
    if (section.contains("socketWhenFileExists")) {
        if (!section["socketWhenFileExists"].is_string())
            throw StandinError("scenario member \"socketWhenFileExists\" must be a path");
        scenario.socketWhenFileExists = section["socketWhenFileExists"].get<std::string>();
    }
    // Set only when the member is present, because 0 has a meaning of its own: serve then ends
    // right after its first poll.
    if (section.contains("exitAfterSeconds"))
        scenario.exitAfterSeconds = scenarioSeconds(section, "exitAfterSeconds", 0);
    scenario.exitStatus = scenarioInt(section, "exitStatus", 1);
    scenario.ignoreSigterm = scenarioBool(section, "ignoreSigterm", false);
    scenario.ignoreEndOfInput = scenarioBool(section, "ignoreEndOfInput", false);
    return scenario;
}

// Runs everything on one thread. A turn polls, checks the reasons to end, accepts, answers
// requests and then sends window events, so a slow request such as text recognition holds up the
// other connections meanwhile.
int serve(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0] != "serve" || !hasFlag(arguments, "--parent-liveness-stdio")) {
        std::fputs(usage, stderr);
        return 2;
    }
    const auto socketPath = optionValue(arguments, "--socket");
    if (!socketPath) {
        std::fputs(usage, stderr);
        return 2;
    }
    const DriverScenario scenario = readScenario();
    TerminationSignal termination(scenario.ignoreSigterm);

    int listener = -1;
    SocketFile socketFile;
    bool listenLater = scenario.createSocket;
    // Called before the loop and on every turn, but listenLater is cleared first, so listening is
    // tried once. Until then listener stays -1, an entry that poll skips.
    const auto listenWhenDue = [&] {
        if (!listenLater ||
            (!scenario.socketWhenFileExists.empty() && ::access(scenario.socketWhenFileExists.c_str(), F_OK) != 0))
            return;
        listenLater = false;
        listener = listenAt(*socketPath);
        socketFile = SocketFile(*socketPath);
    };
    listenWhenDue();
    const std::optional<Clock::time_point> exitAt =
        scenario.exitAfterSeconds ? std::optional(after(*scenario.exitAfterSeconds)) : std::nullopt;

    std::map<int, LineBuffer> connections;
    DriverRequests requests(packagedHost());
    bool watchInput = true;
    int status = 0;
    while (true) {
        listenWhenDue();
        // The code below relies on this order: 0 is the termination signal, 1 standard input, 2
        // the listener, then one entry for each connection, and the desktop's events last.
        std::vector<pollfd> entries;
        entries.push_back({termination.descriptor(), POLLIN, 0});
        entries.push_back({watchInput ? STDIN_FILENO : -1, POLLIN, 0});
        entries.push_back({listener, POLLIN, 0});
        for (const auto& [descriptor, buffer] : connections)
            entries.push_back({descriptor, POLLIN, 0});
        // The desktop's events wake the loop while someone watches; they are read on every turn, after the requests.
        entries.push_back({requests.eventDescriptor(), POLLIN, 0});
        // Changes that watchedChanges left for later must not wait for the next input, hence no
        // waiting at all.
        int timeout = requests.changesPending() ? 0 : pollTimeout(exitAt);
        if (listenLater) // the file it waits for is looked for every 20 ms
            timeout = timeout < 0 ? 20 : std::min(timeout, 20);
        if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR)
            break;
        if (exitAt && Clock::now() >= *exitAt) {
            status = scenario.exitStatus;
            break;
        }
        if (entries[0].revents != 0 && termination.received())
            break;
        // Any event counts, not just POLLIN, because a closed pipe can be reported as POLLHUP
        // alone. The bytes themselves are thrown away; only the end matters.
        if (entries[1].revents != 0) {
            char bytes[4096];
            const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
                // The parent is gone or stopping us.
                if (!scenario.ignoreEndOfInput)
                    break;
                // At end of file the descriptor stays ready for good, so polling it further would
                // make the loop spin.
                watchInput = false;
            }
        }
        // The new connection has no entry in this turn's list; it is first read on the next turn.
        if (entries[2].revents != 0) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection >= 0)
                connections.emplace(connection, LineBuffer(65536));
        }
        // The requests must forget the client together with the close, since the system reuses
        // descriptor numbers and a later client would otherwise inherit the watch.
        const auto drop = [&](int descriptor) {
            ::close(descriptor);
            connections.erase(descriptor);
            requests.forget(descriptor);
        };
        // Skips the three fixed entries and the last one. The list holds copies of the
        // descriptors, so dropping a connection here does not disturb the walk.
        for (std::size_t index = 3; index + 1 < entries.size(); ++index) {
            if (entries[index].revents == 0)
                continue;
            const int descriptor = entries[index].fd;
            LineBuffer& buffer = connections.at(descriptor);
            bool open = readInto(descriptor, buffer);
            try {
                // One read can bring several lines; they are answered in the order they came.
                while (open) {
                    const auto line = buffer.next();
                    if (!line)
                        break;
                    open = writeFully(descriptor, requests.answer(*line, descriptor).dump() + "\n");
                }
            } catch (const StandinError&) {
                open = false;
            }
            if (!open)
                drop(descriptor);
        }
        // A client may have been dropped by a failed write, and its number must not be written to
        // after the close.
        for (const auto& [descriptor, line] : requests.watchedChanges())
            if (connections.contains(descriptor) && !writeFully(descriptor, line))
                drop(descriptor);
    }
    for (const auto& [descriptor, buffer] : connections)
        ::close(descriptor);
    if (listener >= 0)
        ::close(listener);
    socketFile.remove();
    return status;
}

} // namespace
} // namespace tessary::standins

int main(int argc, char** argv) {
    // Writing to a client or a recognition helper that has gone now fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return tessary::standins::serve(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cua-driver: %s\n", error.what());
        return 2;
    }
}
