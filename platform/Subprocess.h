#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessary::platform {

// A child process started from an executable path with an exact environment. Its end is reported once, on a private
// thread; whoever needs it elsewhere posts it on.
class Subprocess {
public:
    // What one standard stream of the child is connected to.
    enum class Stream { inherit, nullDevice, pipe };

    struct Termination {
        enum Reason { exit, uncaughtSignal };
        Reason reason = exit;
        // The exit status, or the number of the signal that ended the process.
        int status = 0;

        bool operator==(const Termination&) const = default;
    };

    struct Configuration {
        std::string executable;
        // Without the program name: the child sees `executable` as its first argument.
        std::vector<std::string> arguments;
        // The child's whole environment; nothing of the parent's is added.
        std::map<std::string, std::string> environment;
        Stream standardInput = Stream::nullDevice;
        Stream standardOutput = Stream::nullDevice;
        Stream standardError = Stream::nullDevice;
        // Called once on a private thread when the child has ended. Whatever it throws is contained on that thread
        // and handed to reportBackgroundFailure; the end is recorded and waiters are released all the same.
        std::function<void(Termination)> terminationHandler;
        // Starts the child as the leader of a process group of its own, so that signalProcessGroup reaches whatever
        // it starts itself too.
        bool ownProcessGroup = false;
    };

    // Starts the child. Every descriptor other than its three standard streams is closed in it, and every signal
    // starts with its default action and unblocked. Throws std::system_error with the errno of the failure (a
    // missing or non-executable file included; EAGAIN when no thread can be started to watch the child, in which case
    // no child was started either).
    static std::unique_ptr<Subprocess> launch(Configuration configuration);

    // Does not wait for the child; its termination handler still runs when it ends.
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }

    // The parent's ends of the pipes (the write end for standard input, read ends for the others), -1 when that
    // stream is not a pipe or has been taken. The Subprocess closes what has not been taken.
    int standardInput() const { return standardInput_; }
    int standardOutput() const { return standardOutput_; }
    int standardError() const { return standardError_; }
    // Hands a pipe end over to the caller, who closes it from then on.
    int takeStandardInput();
    int takeStandardOutput();
    int takeStandardError();
    // Closes the parent's end of the standard input pipe (the child reads end of file).
    void closeStandardInput();

    bool isRunning() const;
    std::optional<Termination> termination() const;
    // Blocks until the child has ended and its termination handler has returned.
    Termination waitUntilExit() const;
    // Sends SIGTERM while the child runs; nothing once it has ended.
    void terminate();
    // Sends `signal` while the child runs; nothing once it has ended.
    void sendSignal(int signal);
    // Sends `signal` to the child's own process group (ownProcessGroup), also after the child itself has ended, as
    // long as a process it started is left in the group. False when there is no such group or nobody is left in it.
    bool signalProcessGroup(int signal);

    // Sends SIGKILL to `pid`; false, with errno set, when it cannot.
    static bool kill(pid_t pid);

    // Shared with the thread that waits for the child; defined by the implementation.
    struct State;

private:
    Subprocess() = default;

    pid_t pid_ = -1;
    bool ownProcessGroup_ = false;
    int standardInput_ = -1;
    int standardOutput_ = -1;
    int standardError_ = -1;
    std::shared_ptr<State> state_;
};

} // namespace tessary::platform
