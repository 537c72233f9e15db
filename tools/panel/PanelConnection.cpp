#include "tools/panel/PanelConnection.h"

#include "core/base/HostPaths.h"
#include "platform/Environment.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary::panel {

PanelConnection::PanelConnection(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("The socket path is too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("Cannot create a socket: ") + std::strerror(errno));
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("Cannot connect to " + path + ": " + std::strerror(error) +
                                 ". Is the application running?");
    }
}

PanelConnection::~PanelConnection() {
    if (fd_ >= 0)
        close(fd_);
}

std::string PanelConnection::request(const std::string& json, int timeoutSeconds) {
    // The panel ignores SIGPIPE, so a peer that has gone shows up here as EPIPE.
    if (platform::writeAll(fd_, json + "\n") != 0)
        throw std::runtime_error("The application closed the connection.");
    while (true) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string reply = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return reply;
        }
        pollfd descriptor{fd_, POLLIN, 0};
        const int ready = poll(&descriptor, 1, timeoutSeconds * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            throw std::runtime_error("The application did not answer in time.");
        char chunk[65536];
        const ssize_t count = recv(fd_, chunk, sizeof(chunk), 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw std::runtime_error("The application closed the connection.");
        buffer_.append(chunk, std::size_t(count));
    }
}

std::string defaultSocketPath() {
    std::filesystem::path home;
    try {
        home = platform::Environment::home();
    } catch (const std::runtime_error&) {
        // No home at all: connecting to the path below then reports that there is no such socket.
    }
    return (HostPaths({}, home).data() / "ui.sock").string();
}

} // namespace tessary::panel
