/*
 * Gives toolkit tests a line-based socket client, a fixture that resets shared application state
 * around a test, and printers for geometry values in failure messages. The client writes one JSON
 * text per line and matches replies to requests by their order alone. A fixture that overrides
 * SetUp or TearDown has to call the versions here as well.
 */
#pragma once

#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"
#include "toolkit/Application.h"
#include "toolkit/StatusBar.h"

#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary::toolkit::test {

// A client of the automation socket, as a person's panel or an end-to-end test is.
class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Client() { close(fd_); }

    bool connected() const { return connected_; }
    int descriptor() const { return fd_; }
    void sendRaw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // The socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // closed peer into an error return, where SIGPIPE would end the test process.
            const ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            done += std::size_t(sent);
        }
    }
    // The next reply line; empty at end of stream or after 30 seconds.
    std::string readLine() {
        while (true) {
            // The buffer is searched before the socket is read, since one read can bring several
            // lines: after "a\nb\n" the first call returns "a" and the second finds "b" without
            // waiting.
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd descriptor{fd_, POLLIN, 0};
            if (poll(&descriptor, 1, 30000) <= 0)
                return {};
            char chunk[65536];
            const ssize_t count = recv(fd_, chunk, sizeof(chunk), 0);
            if (count <= 0)
                return {};
            buffer_.append(chunk, std::size_t(count));
        }
    }
    // Returns a null value when no reply came; a reply that is not JSON throws from parse.
    nlohmann::json request(const nlohmann::json& message) {
        sendRaw(message.dump() + "\n");
        const std::string line = readLine();
        return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// The application object is process-wide; every toolkit test starts and ends with a clean one.
class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        Application::shared().reset();
        StatusBar::system().reset();
    }
    void TearDown() override {
        Application::shared().reset();
        StatusBar::system().reset();
        // Leave nothing posted behind for the next test.
        platform::RunLoop::main().dispatch([] { platform::RunLoop::main().stop(); });
        // Blocks until stopped, so the stop has to be posted beforehand.
        platform::RunLoop::main().run();
    }
};

} // namespace tessary::toolkit::test

namespace tessary::toolkit {
// GoogleTest finds these printers by the namespace of their argument, so they must stay beside the
// geometry types.
inline void PrintTo(const Size& size, std::ostream* out) {
    *out << "{" << size.width << ", " << size.height << "}";
}
inline void PrintTo(const Point& point, std::ostream* out) {
    *out << "(" << point.x << ", " << point.y << ")";
}
inline void PrintTo(const Rect& rect, std::ostream* out) {
    *out << "[(" << rect.origin.x << ", " << rect.origin.y << ") " << rect.size.width << "×" << rect.size.height << "]";
}
} // namespace tessary::toolkit
