/*
 * Finds out whether a display server really answers, by connecting to the addresses that the
 * environment names. findDisplayServer tries WAYLAND_DISPLAY and then DISPLAY; each value is
 * turned into a Unix socket path or a TCP host and port, and the connection is closed as soon as
 * its outcome is known. The helpers return an errno, 0 for success, which ends up in the text of
 * the problem.
 */
#include "platform/DisplayServer.h"


#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary::platform {
namespace {

// An unset variable and an empty one are treated alike.
std::string displayVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// 0 when a Unix-domain socket at `path` (a leading NUL: an abstract one) takes a connection, else the errno.
int unixConnectionError(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() > sizeof(address.sun_path) - 1)
        return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    // In an abstract name each byte within the length counts, so no terminating NUL is included; a
    // file path includes one. "/tmp/.X11-unix/X0" has 17 bytes and counts 18, and its abstract
    // twin has 18 with the leading NUL and counts 18 too.
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1));
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    // EAGAIN means that the listener's backlog is full, so somebody is listening.
    const int error = result == 0 || errno == EAGAIN ? 0 : errno;
    ::close(fd);
    return error;
}

// 0 when `host` takes a TCP connection on `port` within a few seconds, else an errno.
int tcpConnectionError(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
        return EHOSTUNREACH;
    // A nonzero start value lets the loop begin; it ends at the first address that connects, or
    // leaves the error of the last one tried.
    int error = ECONNREFUSED;
    for (addrinfo* candidate = found; candidate != nullptr && error != 0; candidate = candidate->ai_next) {
        const int fd = ::socket(candidate->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (::connect(fd, candidate->ai_addr, candidate->ai_addrlen) == 0) {
            error = 0;
        } else if (errno == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            // This value stands when poll runs out its 3000 ms; otherwise SO_ERROR replaces it
            // with the outcome of the connection, 0 for success. The wait applies to each address
            // separately.
            int pending = ETIMEDOUT;
            socklen_t size = sizeof pending;
            if (::poll(&wait, 1, 3000) == 1)
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);
            error = pending;
        } else {
            error = errno;
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    return error;
}

// An absolute name is the socket's path itself, any other is taken inside XDG_RUNTIME_DIR. `name`
// must not be empty, which findDisplayServer checks.
int waylandConnectionError(const std::string& name) {
    if (name[0] == '/')
        return unixConnectionError(name);
    const std::string runtime = displayVariable("XDG_RUNTIME_DIR");
    if (runtime.empty() || runtime[0] != '/')
        return ENOENT;
    return unixConnectionError(runtime + "/" + name);
}

// DISPLAY is [host]:number[.screen]; no host (or "unix") is the local socket of that number, a host is TCP port
// 6000 + number.
int x11ConnectionError(const std::string& name) {
    // The last colon separates the number, so a host that contains colons stays whole.
    // "localhost:10.0" gives host "localhost" and number 10, hence port 6010.
    const auto colon = name.rfind(':');
    if (colon == std::string::npos)
        return EINVAL;
    const std::string host = name.substr(0, colon);
    const std::string rest = name.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(rest.c_str(), &end, 10);
    // Only a NUL or the dot before the screen may follow the number. 59535 is the highest number
    // whose port still fits: 6000 + 59535 = 65535.
    if (end == rest.c_str() || (*end != '\0' && *end != '.') || errno != 0 || number < 0 || number > 59535)
        return EINVAL;
    // A host part that starts with a slash is a socket path, and the number belongs to the file's
    // name.
    if (!host.empty() && host[0] == '/')
        return unixConnectionError(host + ":" + std::to_string(number));
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        // The server listens on an abstract socket of the same name too, reachable where /tmp is private.
        if (unixConnectionError(std::string(1, '\0') + path) == 0)
            return 0;
        return unixConnectionError(path);
    }
    return tcpConnectionError(host, 6000 + int(number));
}

std::string unreachableDisplay(const char* variableName, const std::string& value, int error) {
    return std::string("no display server answers at ") + variableName + "=" + value + " (" + std::strerror(error) +
           ")";
}

} // namespace

// Wayland wins when both answer. With neither variable set, no server and no problem text are
// filled in, which differs from a server that was named but did not answer.
DisplayProbe findDisplayServer() {
    DisplayProbe probe;
    const std::string wayland = displayVariable("WAYLAND_DISPLAY");
    if (!wayland.empty()) {
        const int error = waylandConnectionError(wayland);
        if (error == 0) {
            probe.server = DisplayServer{DisplayServer::Kind::wayland, wayland};
            return probe;
        }
        probe.problem = unreachableDisplay("WAYLAND_DISPLAY", wayland, error);
    }
    const std::string x11 = displayVariable("DISPLAY");
    if (!x11.empty()) {
        const int error = x11ConnectionError(x11);
        if (error == 0) {
            probe.server = DisplayServer{DisplayServer::Kind::x11, x11};
            // Drops the complaint about Wayland, since a usable server was found after all.
            probe.problem.clear();
            return probe;
        }
        probe.problem += (probe.problem.empty() ? "" : "; ") + unreachableDisplay("DISPLAY", x11, error);
    }
    return probe;
}

} // namespace tessary::platform
