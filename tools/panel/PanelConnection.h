#pragma once

#include <string>

namespace tessary::panel {

// One connection to an application's automation socket: a request line out, its reply line back.
class PanelConnection {
public:
    // Connects to `path`; throws std::runtime_error with a message for people when it cannot.
    explicit PanelConnection(const std::string& path);
    ~PanelConnection();
    PanelConnection(const PanelConnection&) = delete;
    PanelConnection& operator=(const PanelConnection&) = delete;

    // Sends one request and waits for its reply. Throws std::runtime_error when the application closes the
    // connection or does not answer within `timeoutSeconds`.
    std::string request(const std::string& json, int timeoutSeconds = 30);

    // Readable between requests: the application has something to say unasked, which is only ever that it went
    // away. Throws std::runtime_error when it closed the connection; keeps anything it sent for the next reply.
    void takeUnasked();
    // To wait on together with the person's input.
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffer_;
};

// The socket of the current user's host: ui.sock in its data directory.
std::string defaultSocketPath();

} // namespace tessary::panel
