#pragma once

#include <cerrno>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tessary::test {

// Another process that does something (takes a lock, listens on a socket) and keeps it until the object goes away.
// The body runs right after fork in a single-threaded test process; the child never returns into the test runner.
class ForkedChild {
public:
    explicit ForkedChild(const std::function<void()>& body) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            try {
                body();
            } catch (...) {
                _exit(2);
            }
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1)
                _exit(3);
            char ignored;
            while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char byte = 0;
        ssize_t count;
        while ((count = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        if (count != 1) {
            finish();
            throw std::runtime_error("the child process failed to set up");
        }
    }
    ~ForkedChild() { finish(); }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    pid_t pid() const { return pid_; }

    // Ends the child and waits for it; whatever it held is released by the system.
    void finish() {
        if (release_ >= 0) {
            close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

} // namespace tessary::test
