#pragma once

#include "platform/UnixSocket.h"

#include <string>

namespace tessary {

// Questions about a Unix-domain socket path of the data directory, answered without ever touching a file that is
// not the user's own socket.
namespace LocalSocket {

// A socket address holds at most this many path bytes before its terminating NUL.
inline constexpr std::size_t maxPathBytes = platform::UnixSocket::maxPathBytes;

// The errno of one non-blocking connection attempt to `path`, 0 when it connected. Nothing is sent or read.
// Throws HostFailure::socketPathTooLong.
int connectionError(const std::string& path);

// Whether something accepts connections at `path`. Throws HostFailure::socketPathTooLong.
bool acceptsConnections(const std::string& path);

// Removes a leftover socket of an earlier run before a worker binds `path` again. Only the user's own socket that
// refuses connections is deleted; a missing path is fine. Throws HostFailure::socketOccupied (not a socket of the
// user's, or it cannot be removed), HostFailure::alreadyRunning (something listens there) or
// HostFailure::socketPathTooLong.
void removeStale(const std::string& path);

} // namespace LocalSocket
} // namespace tessary
