#include "core/startup/LocalSocket.h"

#include "core/base/HostFailure.h"
#include "platform/UnixSocket.h"

#include <cerrno>
#include <system_error>

namespace tessary {
namespace {

void checkLength(const std::string& path) {
    if (path.size() > LocalSocket::maxPathBytes)
        throw HostFailure(HostFailure::socketPathTooLong);
}

} // namespace

int LocalSocket::connectionError(const std::string& path) {
    checkLength(path);
    try {
        return platform::UnixSocket::connectionError(path);
    } catch (const std::system_error& error) {
        // Only a path no socket can have gets here (empty, or holding a NUL); nothing can listen there.
        return error.code().value() == EINVAL ? ENOENT : error.code().value();
    }
}

bool LocalSocket::acceptsConnections(const std::string& path) {
    return connectionError(path) == 0;
}

void LocalSocket::removeStale(const std::string& path) {
    checkLength(path);
    try {
        platform::UnixSocket::removeStaleOrThrow(path);
    } catch (const std::system_error& error) {
        // Something that answers there is a service of a host that already runs; anything else holds the path.
        throw HostFailure(error.code() == std::errc::address_in_use ? HostFailure::alreadyRunning
                                                                    : HostFailure::socketOccupied);
    }
}

} // namespace tessary
