/*
 * Starts the command-line tool as a child process and collects its answer under a time and a size
 * limit. execute() checks the two files, launches the child in its own process group and then
 * loops over a non-blocking pipe, looking at the clock before each read. Success needs both the
 * end of the pipe and a clean exit; output gathered before any failure is discarded. run() moves
 * this blocking work to a background queue and returns the result through the main queue.
 */
#include "core/connect/ConnectCommand.h"

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Environment.h"
#include "platform/FileDescriptor.h"
#include "platform/Subprocess.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tessary {

namespace {

bool isRegularFile(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void pause(double seconds) {
    timespec interval{};
    // tv_sec stays 0, so the duration must be below one second; the poll interval of 0.01 gives
    // 10,000,000 ns. When a signal interrupts the sleep, nanosleep writes the remaining time back
    // and the loop sleeps only that.
    interval.tv_nsec = static_cast<long>(seconds * 1e9);
    while (::nanosleep(&interval, &interval) != 0 && errno == EINTR) {
    }
}

// Waits until the pipe has something to read (data, its end or an error), but never past `seconds`.
void waitForInput(int descriptor, double seconds) {
    pollfd entry{descriptor, POLLIN, 0};
    // Rounded up and at least 1, because a timeout of 0 makes poll return at once and the read
    // loop would spin: 0.0004 s becomes 1 ms.
    const int milliseconds = std::max(1, static_cast<int>(std::ceil(seconds * 1000)));
    ::poll(&entry, 1, milliseconds);
}

// The tool and whatever it started are abandoned together: a helper that kept the pipe open would otherwise live on.
void kill(platform::Subprocess& process) {
    if (!process.signalProcessGroup(SIGKILL))
        process.terminate();
}

} // namespace

ConnectResult ConnectCommand::execute(const HostPaths& paths, const std::vector<std::string>& arguments, double timeout,
                                      std::size_t outputLimit) {
    const std::filesystem::path node = paths.node();
    const std::filesystem::path script = paths.cliScript();
    // The interpreter is executed and needs the execute permission; the script is only read by it.
    if (!isRegularFile(node) || ::access(node.c_str(), X_OK) != 0 || !isRegularFile(script) ||
        ::access(script.c_str(), R_OK) != 0)
        return ConnectFailure(ConnectFailure::unavailable);

    platform::Subprocess::Configuration configuration;
    configuration.executable = node.string();
    configuration.arguments.push_back(script.string());
    configuration.arguments.insert(configuration.arguments.end(), arguments.begin(), arguments.end());
    configuration.environment = HostPaths::childEnvironment(platform::Environment::variables());
    configuration.standardInput = platform::Subprocess::Stream::nullDevice;
    configuration.standardOutput = platform::Subprocess::Stream::pipe;
    configuration.standardError = platform::Subprocess::Stream::nullDevice;
    // Lets kill() reach the tool's helpers through the group without touching the host's own
    // group.
    configuration.ownProcessGroup = true;

    std::unique_ptr<platform::Subprocess> process;
    try {
        process = platform::Subprocess::launch(std::move(configuration));
    } catch (const std::exception&) {
        return ConnectFailure(ConnectFailure::unavailable);
    }
    // The child's end of the pipe is closed here already, so the pipe ends once the tool and its helpers are gone.
    const platform::FileDescriptor pipe(process->takeStandardOutput());
    // A blocking read on a silent tool would never get back to the deadline check.
    const int flags = ::fcntl(pipe.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        kill(*process);
        return ConnectFailure(ConnectFailure::unavailable);
    }

    const double deadline = platform::uptime() + timeout;
    std::string output;
    char buffer[readChunk];
    for (;;) {
        const double now = platform::uptime();
        // Checked on every pass, even while data keeps arriving, so a tool that writes steadily
        // cannot outlive its time.
        if (now >= deadline) {
            kill(*process);
            return ConnectFailure(ConnectFailure::timeout);
        }
        const ssize_t count = ::read(pipe.get(), buffer, sizeof buffer);
        if (count > 0) {
            // Tested before appending, so the output never grows past the limit; exactly the limit
            // is allowed. With a limit of 10 and 8 bytes held, 2 more fit and 3 fail.
            if (output.size() + static_cast<std::size_t>(count) > outputLimit) {
                kill(*process);
                return ConnectFailure(ConnectFailure::output);
            }
            output.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        // The end arrives only when no process holds the writing end any more, so a helper that
        // keeps it open can run the call into the timeout even after the tool has exited.
        if (count == 0) {
            // The tool closed its output but may still be on its way out.
            const auto termination = process->termination();
            if (!termination) {
                pause(std::min(pollInterval, deadline - now));
                continue;
            }
            if (termination->reason == platform::Subprocess::Termination::exit && termination->status == 0)
                return output;
            return ConnectFailure(ConnectFailure::command);
        }
        // Nothing to read yet or an interrupted call is no error; any other errno ends the run.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            waitForInput(pipe.get(), std::min(pollInterval, deadline - now));
            continue;
        }
        kill(*process);
        return ConnectFailure(ConnectFailure::output);
    }
}

void ConnectCommand::run(const HostPaths& paths, std::vector<std::string> arguments, double timeout,
                         std::size_t outputLimit, std::function<void(ConnectResult)> completion) {
    // The closure owns copies of its inputs, since the caller's may be gone before it runs.
    platform::DispatchQueue::global(platform::DispatchQueue::QualityOfService::utility)
        .async([paths, arguments = std::move(arguments), timeout, outputLimit,
                completion = std::move(completion)]() mutable {
            ConnectResult result = execute(paths, arguments, timeout, outputLimit);
            platform::DispatchQueue::main().async(
                [completion = std::move(completion), result = std::move(result)]() mutable {
                    completion(std::move(result));
                });
        });
}

} // namespace tessary
