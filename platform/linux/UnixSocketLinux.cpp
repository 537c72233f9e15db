/*
 * Connects to Unix stream sockets by file path and clears away socket files that nobody listens on
 * any more. Paths are checked while the address is built, and a bad one throws, whereas a failed
 * connection is reported through errno. The cleanup looks at the file's type and owner first, then
 * probes it with a connection, and unlinks it only when that is refused.
 */
#include "platform/UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tessary::platform::UnixSocket {

static_assert(sizeof(sockaddr_un::sun_path) >= maxPathBytes + 1);

Address addressOf(const std::string& path) {
    // A NUL would cut the path short, and a leading one would name an abstract socket instead of the file.
    if (path.empty() || path.find('\0') != std::string::npos)
        throw std::system_error(EINVAL, std::generic_category(), "socket path");
    if (path.size() > maxPathBytes)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + path);
    Address result;
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, path.data(), path.size());
    result.address.sun_path[path.size()] = '\0';
    // The length counts the path and its NUL but not the unused rest of the array: a path of 6
    // bytes adds 7 to the offset.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return result;
}

int connectTo(const std::string& path, bool nonBlocking) {
    const Address address = addressOf(path);
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (descriptor < 0)
        return -1;
    int result;
    do {
        result = connect(descriptor, address.get(), address.length);
    } while (result != 0 && errno == EINTR && !nonBlocking);
    if (result != 0) {
        // close may change errno, which callers read after -1, so it is kept across the call.
        const int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

// The probe does not block: a listener with a full queue gives an error at once instead of holding
// up the caller.
int connectionError(const std::string& path) {
    const int descriptor = connectTo(path, true);
    if (descriptor < 0)
        return errno;
    close(descriptor);
    return 0;
}

StaleResult removeStale(const std::string& path) {
    // Called only for its exceptions, so that a path with a NUL never reaches lstat, which would
    // see it cut short.
    addressOf(path);
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return errno == ENOENT ? StaleResult{} : StaleResult{StaleCheck::failed, errno};
    // Where the directory lets others create files, the socket there may belong to someone else, dead or not.
    if (!S_ISSOCK(status.st_mode) || status.st_uid != getuid())
        return {StaleCheck::notOwnSocket, 0};
    switch (const int error = connectionError(path)) {
    // The file vanished between lstat and the probe, so the path is free.
    case ENOENT:
        return {};
    case ECONNREFUSED:
        // Nobody listens: a leftover of an earlier run.
        if (unlink(path.c_str()) == 0 || errno == ENOENT)
            return {};
        return {StaleCheck::failed, errno};
    // Everything else counts as in use, a successful connection (0) included, and the file is left
    // alone.
    default:
        return {StaleCheck::inUse, error};
    }
}

void removeStaleOrThrow(const std::string& path) {
    const StaleResult result = removeStale(path);
    switch (result.check) {
    case StaleCheck::free:
        return;
    case StaleCheck::notOwnSocket:
        throw std::system_error(EEXIST, std::generic_category(),
                                "socket path " + path + " holds another file or another user's socket");
    case StaleCheck::inUse:
        throw std::system_error(EADDRINUSE, std::generic_category(), "socket " + path + " is in use");
    case StaleCheck::failed:
        break;
    }
    throw std::system_error(result.error, std::generic_category(), "socket " + path);
}

} // namespace tessary::platform::UnixSocket
