#pragma once

// A child process of the real executable with its three standard streams on pipes, for tests that talk to a
// helper mode the way its callers do.

#include "platform/FileDescriptor.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessary::test {

class HelperProcess {
public:
    // Starts `executable` with `arguments`; `environment` entries replace or add variables of this process's own.
    HelperProcess(const std::string& executable, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment = {}) {
        int input[2], output[2], error[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, error[1], 2);

        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable(*entry);
            if (!environment.contains(variable.substr(0, variable.find('='))))
                variables.push_back(variable);
        }
        for (const auto& [name, value] : environment)
            variables.push_back(name + "=" + value);

        const int spawned = spawnProcess(pid_, executable, arguments, variables, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        ::close(error[1]);
        input_ = input[1];
        output_ = output[0];
        error_ = error[0];
        if (spawned != 0)
            throw std::runtime_error("posix_spawn " + executable);
    }

    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    ~HelperProcess() {
        closeInput();
        closeOutput();
        if (error_ >= 0)
            ::close(error_);
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitForProcess(pid_);
        }
    }

    pid_t pid() const { return pid_; }

    // Writes all of `bytes` to the child's standard input; false once the child stopped reading.
    bool write(std::string_view bytes) { return platform::writeAll(input_, bytes) == 0; }

    void closeInput() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }

    // Stands for a caller that went away without reading.
    void closeOutput() {
        if (output_ >= 0)
            ::close(output_);
        output_ = -1;
    }

    // The next line of standard output without its line feed, or nothing when the output ends first or nothing
    // comes within the (generous) deadline.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto end = outputBuffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = outputBuffer_.substr(0, end);
                outputBuffer_.erase(0, end + 1);
                return line;
            }
            if (!readSome(output_, outputBuffer_, deadline))
                return std::nullopt;
        }
    }

    struct Ending {
        int status = -1;    // exit status, or -1 when killed by a signal
        std::string output; // standard output not read before
        std::string error;  // everything on standard error
    };

    // Closes the child's input, collects what is left on its output streams and waits for it to exit.
    Ending finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        closeInput();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Ending ending;
        std::string errorBytes;
        while (output_ >= 0 && readSome(output_, outputBuffer_, deadline)) {
        }
        while (error_ >= 0 && readSome(error_, errorBytes, deadline)) {
        }
        const int status = waitForProcess(pid_);
        status_ = status;
        ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ending.output = std::move(outputBuffer_);
        ending.error = std::move(errorBytes);
        return ending;
    }

private:
    static bool readSome(int descriptor, std::string& into, std::chrono::steady_clock::time_point deadline) {
        if (descriptor < 0)
            return false;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd entry{descriptor, POLLIN, 0};
            const int ready = poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char buffer[65536];
            const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
            into.append(buffer, static_cast<std::size_t>(count));
            return true;
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::string outputBuffer_;
    std::optional<int> status_;
};

} // namespace tessary::test
