#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tessary::toolkit {

// The automation socket: a Unix-domain stream socket at a path the application chooses (the host: `ui.sock` in
// its data directory, once it holds its lock). Mode 0600; a peer of another user is refused. One thread accepts,
// reads and writes; every request runs on the main RunLoop, so socket I/O never blocks the interface.
class AutomationServer {
public:
    struct Limits {
        std::size_t maxRequestBytes = 65536;    // a longer line is answered with an error and the connection closes
        std::size_t maxClients = 16;            // further connections are answered with an error and closed
        std::size_t maxPendingRequests = 32;    // per connection; reading pauses until replies catch up
        std::size_t maxReplyBacklog = 16 << 20; // a client that stops reading is dropped
    };

    // Creates the socket and starts serving. A stale socket at `path` (one nobody listens on) is replaced; any
    // other file there, a live socket, or a path too long for a socket address is an error (std::system_error).
    explicit AutomationServer(std::string path);
    AutomationServer(std::string path, Limits limits);
    // Stops serving, flushes what it can of pending replies and removes the socket.
    ~AutomationServer();
    AutomationServer(const AutomationServer&) = delete;
    AutomationServer& operator=(const AutomationServer&) = delete;

    const std::string& path() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tessary::toolkit
