/*
 * Sends one request line over a Unix socket and hands back the reply line, turning a failed
 * connection, a timeout or a closed peer into a std::runtime_error worded for people. What is
 * received goes into buffer_, from which request cuts a reply at the first line feed. takeUnasked
 * fills the same buffer without waiting, so bytes it picks up between requests are kept for the
 * next request.
 */
#include "tools/panel/PanelConnection.h"

#include "core/base/HostPaths.h"
#include "platform/Environment.h"
#include "platform/FileDescriptor.h"
#include "platform/UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace tessary::panel {

PanelConnection::PanelConnection(const std::string& path) {
    try {
        fd_ = platform::UnixSocket::connectTo(path);
    } catch (const std::system_error& error) {
        throw std::runtime_error(error.code().value() == ENAMETOOLONG ? "The socket path is too long: " + path
                                                                      : "Not a socket path: " + path);
    }
    // A constructor that throws runs no destructor, but fd_ is negative here, so there is nothing
    // to close.
    if (fd_ < 0)
        throw std::runtime_error("Cannot connect to " + path + ": " + std::strerror(errno) +
                                 ". Is the application running?");
}

PanelConnection::~PanelConnection() {
    if (fd_ >= 0)
        close(fd_);
}

namespace {

// The application ends its side of the connection only when it quits (or crashes); a person should know at once.
std::runtime_error closedByApplication() {
    return std::runtime_error("The application closed the connection: it has quit.");
}

} // namespace

std::string PanelConnection::request(const std::string& json, int timeoutSeconds) {
    // The panel ignores SIGPIPE, so a peer that has gone shows up here as EPIPE.
    if (platform::writeAll(fd_, json + "\n") != 0)
        throw closedByApplication();
    // The buffer is searched before each wait: a whole line may be there already, and poll would
    // then wait for bytes that need not come.
    while (true) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string reply = buffer_.substr(0, end);
            // What follows the line feed stays buffered: from "{}\nab" the reply is "{}" and "ab"
            // remains.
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
            throw closedByApplication();
        buffer_.append(chunk, std::size_t(count));
    }
}

void PanelConnection::takeUnasked() {
    char chunk[65536];
    while (true) {
        // MSG_DONTWAIT applies to this call alone, so the loop drains what has arrived and never
        // blocks the person's input.
        const ssize_t count = recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (count > 0) {
            buffer_.append(chunk, std::size_t(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Reached when the peer ended the stream (count 0) or on a real error; an open socket with
        // nothing to read has returned above.
        throw closedByApplication();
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
