#pragma once

#include <cstddef>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace tessary::platform::UnixSocket {

// A socket address holds at most this many path bytes before its terminating NUL: the smallest limit among the
// systems the host runs on (104 bytes with the NUL), so a path that works here works everywhere.
inline constexpr std::size_t maxPathBytes = 103;

struct Address {
    sockaddr_un address{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The address of the socket file at `path`. Throws std::system_error: EINVAL for an empty path or one holding a NUL,
// ENAMETOOLONG for one longer than maxPathBytes.
Address addressOf(const std::string& path);

// Connects a new close-on-exec stream socket to `path`, non-blocking when asked (such a connect never waits for a
// peer: a listener with a full backlog answers EAGAIN at once). Gives the descriptor, or -1 with errno set. Throws
// what addressOf throws.
int connectTo(const std::string& path, bool nonBlocking = false);

// The errno of one non-blocking connection attempt to `path`, 0 when it connected: the liveness probe. Nothing is
// sent or read. Throws what addressOf throws.
int connectionError(const std::string& path);

// What removeStale found at a path.
enum class StaleCheck {
    free,         // nothing there, or the user's own socket that nobody listened on, now removed
    notOwnSocket, // another kind of file, or a socket of another user: never removed
    inUse,        // something answered the probe (errno in `error`: 0, EAGAIN, EACCES, ...)
    failed,       // the path could not be examined or the socket not removed (errno in `error`)
};
struct StaleResult {
    StaleCheck check = StaleCheck::free;
    int error = 0;
};

// Makes way for binding `path` again: removes a socket left over from an earlier run, but only a socket of the
// user's own that refuses connections. Throws what addressOf throws.
StaleResult removeStale(const std::string& path);

// removeStale for a caller that binds `path` next and cannot while anything else is there: returns when the path is
// free, else throws std::system_error in the generic category: EEXIST for another kind of file or another user's
// socket, EADDRINUSE when something answers there, the errno of the step that failed otherwise; and what addressOf
// throws.
void removeStaleOrThrow(const std::string& path);

} // namespace tessary::platform::UnixSocket
