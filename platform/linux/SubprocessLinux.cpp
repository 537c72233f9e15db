#include "platform/BackgroundFailure.h"
#include "platform/CStringArray.h"
#include "platform/FileDescriptor.h"
#include "platform/Subprocess.h"
#include "platform/linux/SystemError.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tessary::platform {

struct Subprocess::State {
    // Set under the mutex once the child exists; the watcher starts before the child and waits for it, so a child
    // is never left without someone to reap it.
    pid_t pid = -1;
    bool abandoned = false; // the launch failed after the watcher started
    std::mutex mutex;
    std::condition_variable ended;
    // Set once the child has ended; it is reaped only after this is set, so while it is unset the pid still names
    // the child and may be signalled safely.
    std::optional<Termination> termination;
    bool handlerDone = false;
    std::function<void(Termination)> handler;
    std::thread watcher;
};

namespace {

void closeDescriptor(int& descriptor) {
    if (descriptor >= 0) {
        close(descriptor);
        descriptor = -1;
    }
}

// Descriptors opened for one launch, closed on every way out.
struct LaunchDescriptors {
    int nullDevice = -1;
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};

    ~LaunchDescriptors() {
        closeDescriptor(nullDevice);
        for (auto& pipe : pipes) {
            closeDescriptor(pipe[0]);
            closeDescriptor(pipe[1]);
        }
    }
};

Subprocess::Termination terminationOf(const siginfo_t& info) {
    Subprocess::Termination termination;
    if (info.si_code == CLD_EXITED) {
        termination.reason = Subprocess::Termination::exit;
        termination.status = info.si_status;
    } else {
        termination.reason = Subprocess::Termination::uncaughtSignal;
        termination.status = info.si_status;
    }
    return termination;
}

void watch(const std::shared_ptr<Subprocess::State>& state) {
    {
        std::unique_lock lock(state->mutex);
        state->ended.wait(lock, [&] { return state->pid > 0 || state->abandoned; });
        if (state->abandoned)
            return;
    }
    siginfo_t info{};
    // Wait without reaping, so that the pid cannot be reused before the end is recorded.
    while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            info.si_code = CLD_KILLED;
            info.si_status = 0;
            break;
        }
    }
    const auto termination = terminationOf(info);
    std::function<void(Subprocess::Termination)> handler;
    {
        std::lock_guard lock(state->mutex);
        state->termination = termination;
        int status = 0;
        while (waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
        }
        handler = std::move(state->handler);
    }
    if (handler) {
        try {
            handler(termination);
        } catch (...) {
            reportBackgroundFailure("subprocess termination handler", std::current_exception());
        }
    }
    {
        std::lock_guard lock(state->mutex);
        state->handlerDone = true;
    }
    state->ended.notify_all();
}

} // namespace

std::unique_ptr<Subprocess> Subprocess::launch(Configuration configuration) {
    LaunchDescriptors descriptors;
    const Stream streams[3] = {configuration.standardInput, configuration.standardOutput, configuration.standardError};
    for (int stream = 0; stream < 3; ++stream) {
        if (streams[stream] == Stream::pipe && (pipe2(descriptors.pipes[stream], O_CLOEXEC) != 0 ||
                                                !moveAboveStandardStreams(descriptors.pipes[stream][0]) ||
                                                !moveAboveStandardStreams(descriptors.pipes[stream][1])))
            fail(errno, "pipe");
        if (streams[stream] == Stream::nullDevice && descriptors.nullDevice < 0) {
            descriptors.nullDevice = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (descriptors.nullDevice < 0 || !moveAboveStandardStreams(descriptors.nullDevice))
                fail(errno, "/dev/null");
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int error = posix_spawn_file_actions_init(&actions))
        fail(error, "posix_spawn_file_actions_init");
    if (int error = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        fail(error, "posix_spawnattr_init");
    }
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attributes;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(actions);
            posix_spawnattr_destroy(attributes);
        }
    } cleanup{&actions, &attributes};

    int error = 0;
    for (int stream = 0; stream < 3 && error == 0; ++stream) {
        if (streams[stream] == Stream::pipe) {
            // The child reads standard input from the read end and writes the others to the write end.
            const int childEnd = descriptors.pipes[stream][stream == 0 ? 0 : 1];
            error = posix_spawn_file_actions_adddup2(&actions, childEnd, stream);
        } else if (streams[stream] == Stream::nullDevice) {
            error = posix_spawn_file_actions_adddup2(&actions, descriptors.nullDevice, stream);
        }
    }
    if (error == 0)
        error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The parent may ignore or block signals (the host ignores SIGPIPE); a child starts with the defaults.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (error == 0)
        error = posix_spawnattr_setsigdefault(&attributes, &all);
    if (error == 0)
        error = posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (configuration.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (error == 0)
            error = posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (error == 0)
        error = posix_spawnattr_setflags(&attributes, flags);
    if (error != 0)
        fail(error, "posix_spawn attributes");

    const CStringArray argv(configuration.executable, configuration.arguments);
    std::vector<std::string> environmentStrings;
    for (const auto& [name, value] : configuration.environment)
        environmentStrings.push_back(name + "=" + value);
    const CStringArray envp(std::move(environmentStrings));

    // The watcher comes first: when no thread can be started (the process or user is at its thread limit), the
    // launch fails before there is a child that nobody would reap.
    auto state = std::make_shared<State>();
    state->handler = std::move(configuration.terminationHandler);
    try {
        state->watcher = std::thread([state] { watch(state); });
    } catch (const std::system_error& failure) {
        fail(failure.code().value(), "subprocess watcher thread");
    }
    const auto abandon = [&state] {
        {
            std::lock_guard lock(state->mutex);
            state->abandoned = true;
        }
        state->ended.notify_all();
        state->watcher.join();
    };

    pid_t pid = -1;
    error = posix_spawn(&pid, configuration.executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (error != 0) {
        abandon();
        fail(error, configuration.executable.c_str());
    }
    {
        std::lock_guard lock(state->mutex);
        state->pid = pid;
    }
    state->ended.notify_all();

    std::unique_ptr<Subprocess> process(new Subprocess());
    process->pid_ = pid;
    process->ownProcessGroup_ = configuration.ownProcessGroup;
    // Keep the parent's ends; the child's ends and the null device close with `descriptors`.
    process->standardInput_ = std::exchange(descriptors.pipes[0][1], -1);
    process->standardOutput_ = std::exchange(descriptors.pipes[1][0], -1);
    process->standardError_ = std::exchange(descriptors.pipes[2][0], -1);

    process->state_ = std::move(state);
    return process;
}

Subprocess::~Subprocess() {
    closeDescriptor(standardInput_);
    closeDescriptor(standardOutput_);
    closeDescriptor(standardError_);
    if (!state_)
        return;
    std::unique_lock lock(state_->mutex);
    const bool finished = state_->handlerDone;
    lock.unlock();
    // A finished watcher is joined; one still waiting for the child keeps the shared state alive on its own and
    // reports the end later. A handler that drops the last reference runs on the watcher itself.
    if (finished && state_->watcher.get_id() != std::this_thread::get_id())
        state_->watcher.join();
    else
        state_->watcher.detach();
}

int Subprocess::takeStandardInput() {
    return std::exchange(standardInput_, -1);
}
int Subprocess::takeStandardOutput() {
    return std::exchange(standardOutput_, -1);
}
int Subprocess::takeStandardError() {
    return std::exchange(standardError_, -1);
}
void Subprocess::closeStandardInput() {
    closeDescriptor(standardInput_);
}

bool Subprocess::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return !state_->termination.has_value();
}

std::optional<Subprocess::Termination> Subprocess::termination() const {
    std::lock_guard lock(state_->mutex);
    return state_->termination;
}

Subprocess::Termination Subprocess::waitUntilExit() const {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [&] { return state_->handlerDone; });
    return *state_->termination;
}

void Subprocess::terminate() {
    sendSignal(SIGTERM);
}

void Subprocess::sendSignal(int signal) {
    // Under the lock the child has not been reaped yet, so its pid cannot name another process.
    std::lock_guard lock(state_->mutex);
    if (!state_->termination)
        ::kill(pid_, signal);
}

bool Subprocess::signalProcessGroup(int signal) {
    // The group keeps the leader's pid as its id while any member lives, so the id cannot name another group yet.
    return ownProcessGroup_ && pid_ > 0 && ::kill(-pid_, signal) == 0;
}

bool Subprocess::kill(pid_t pid) {
    return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

} // namespace tessary::platform
