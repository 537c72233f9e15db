#include "core/startup/LocalSocket.h"

#include "core/base/HostFailure.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary {

int LocalSocket::connectionError(const std::string& path) {
    // The limit is that of the smallest socket address among the host's platforms (104 path bytes with the NUL), so
    // a path that works here works everywhere the host runs.
    if (path.size() > maxPathBytes)
        throw HostFailure(HostFailure::socketPathTooLong);
    static_assert(sizeof(sockaddr_un::sun_path) >= maxPathBytes + 1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    address.sun_path[path.size()] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return errno;
    int result = 0;
    const int flags = fcntl(descriptor, F_GETFL);
    // A non-blocking connect never waits for a peer: a listener with a full backlog answers EAGAIN at once.
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
        result = errno;
    else if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length) != 0)
        result = errno;
    close(descriptor);
    return result;
}

bool LocalSocket::acceptsConnections(const std::string& path) {
    return connectionError(path) == 0;
}

void LocalSocket::removeStale(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return;
        throw HostFailure(HostFailure::socketOccupied);
    }
    if (!S_ISSOCK(status.st_mode) || status.st_uid != getuid())
        throw HostFailure(HostFailure::socketOccupied);
    switch (connectionError(path)) {
    case ENOENT:
        return;
    case ECONNREFUSED:
        // Nobody listens: a leftover of an earlier run.
        if (unlink(path.c_str()) == 0 || errno == ENOENT)
            return;
        throw HostFailure(HostFailure::socketOccupied);
    default:
        throw HostFailure(HostFailure::alreadyRunning);
    }
}

} // namespace tessary
