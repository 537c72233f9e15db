// Starting, watching and stopping the two workers, and every change of the service state.

#include "app/host/HostApplication.h"
#include "app/startup/HostFaultRecoveryIPC.h"
#include "core/base/HostError.h"
#include "core/base/UserText.h"
#include "core/events/HostControl.h"
#include "core/events/LineFramer.h"
#include "core/l10n/L10n.h"
#include "core/startup/HostProcessIdentity.h"
#include "core/startup/LocalSocket.h"
#include "platform/Clock.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tessary {

using platform::RunLoop;
using platform::Subprocess;
using platform::UUID;

// A pipe whose only purpose is to wake the event reader: the host stops listening to a runtime whose output may
// stay open (a process the runtime left behind can hold it), and the reader must not wait for it.
class EventReaderCancel {
public:
    EventReaderCancel() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        read_.reset(ends[0]);
        write_.reset(ends[1]);
    }
    void cancel() {
        if (write_.get() >= 0)
            (void)!::write(write_.get(), "x", 1);
    }
    int descriptor() const { return read_.get(); }

private:
    platform::FileDescriptor read_;
    platform::FileDescriptor write_;
};

namespace {

constexpr double driverPollInterval = 0.1;
constexpr double driverDeadline = 15;
// A socket is created before it listens: a notice of it that comes too early is followed by a few quick looks.
constexpr double driverRecheckInterval = 0.002;
constexpr int driverRechecks = 10;
constexpr double runtimeReadiness = 15;
constexpr double stopDelay = 1.0;
constexpr std::size_t failureMessageCharacters = 200;

std::string describe(const std::exception& error) {
    if (const auto* hostError = dynamic_cast<const HostError*>(&error))
        return hostError->description();
    return error.what();
}

// Whether our own child `pid` has ended, reaped or not: an exited child that its watcher has not collected yet has
// no readable identity but still answers signal 0, and must not count as a worker that vanished unexplained.
bool childEnded(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid;
    if (errno == ECHILD)
        return true;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// What the state file records for a running worker: its identity, or that it has ended. A worker that is ending right
// now has, for a moment, let go of its executable without being a zombie yet; it gets that moment before it counts as
// a process that cannot be identified (one the state file must not leave out).
struct WorkerRecord {
    std::optional<HostProcessIdentity> identity;
    bool ended = false;
};

WorkerRecord recordWorker(pid_t pid) {
    const double deadline = platform::uptime() + 0.1;
    for (;;) {
        if (auto identity = HostProcessIdentity::read(pid))
            return {std::move(identity), false};
        if (childEnded(pid))
            return {std::nullopt, true};
        if (platform::uptime() >= deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool waitWhileRunning(const Subprocess& process, double seconds) {
    const double deadline = platform::uptime() + seconds;
    while (process.isRunning()) {
        if (platform::uptime() >= deadline)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void closeDescriptor(int& descriptor) {
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

} // namespace

Subprocess::Configuration HostApplication::workerConfiguration(Child child, const UUID& token) {
    Subprocess::Configuration configuration;
    configuration.executable = (child == Child::driver ? paths_.driver() : paths_.node()).string();
    configuration.arguments = child == Child::driver ? paths_.driverArguments() : paths_.runtimeArguments();
    configuration.environment = HostPaths::childEnvironment(services_.environment());
    configuration.standardInput = Subprocess::Stream::pipe;
    configuration.standardError = Subprocess::Stream::nullDevice;
    // A group of its own, so that stopping a worker also stops whatever it started.
    configuration.ownProcessGroup = true;
    configuration.terminationHandler = [weak = weak_from_this(), token, child](Subprocess::Termination) {
        RunLoop::main().dispatch([weak, token, child] {
            if (auto self = weak.lock())
                self->childExited(token, child);
        });
    };
    return configuration;
}

void HostApplication::startServices() {
    if (driver_ || runtime_ || stopping_ || terminating_ || statePersistenceFailed_)
        return;
    if (startupLifecycle_ && startupLifecycle_->state().autoStartBlocked)
        return;
    if (!services_.accessibilityTrusted() || !services_.screenCaptureGranted()) {
        setStatus(tr(L10nKey::statusPermissionsNeeded), ServiceState::needsPermissions);
        return;
    }
    try {
        paths_.validateResources();
        LocalSocket::removeStale(paths_.driverSocket());
        LocalSocket::removeStale(paths_.runtimeSocket());
    } catch (const std::exception& error) {
        fail(describe(error));
        return;
    }

    const UUID token;
    clearClientGrant();
    generation_ = token;

    auto configuration = workerConfiguration(Child::driver, token);
    configuration.standardOutput = Subprocess::Stream::nullDevice;
    try {
        driver_ = Subprocess::launch(std::move(configuration));
    } catch (const std::exception& error) {
        fail(describe(error));
        return;
    }
    // Never written: the driver ends when this end closes, which is also what the host's own death does.
    liveness_ = driver_->takeStandardInput();

    if (!setStatus(tr(L10nKey::statusStartingDriver), ServiceState::starting))
        return;
    const double deadline = platform::uptime() + driverDeadline;
    std::weak_ptr<HostApplication> weak = weak_from_this();
    startupTimer_ =
        RunLoop::main().scheduleTimer(driverPollInterval, true, [weak, token, deadline](RunLoop::Timer& timer) {
            auto self = weak.lock();
            if (!self) {
                timer.invalidate();
                return;
            }
            if (self->generation_ != token) {
                timer.invalidate();
                return;
            }
            self->pollDriver(token, deadline);
        });
    // The driver usually listens long before the next tick; noticing its socket as it appears starts the runtime at
    // once. Without a watch, the poll alone does it.
    const std::filesystem::path socket = paths_.driverSocket();
    const auto noticed = [weak, token, deadline] {
        RunLoop::main().dispatch([weak, token, deadline] {
            if (auto self = weak.lock())
                self->driverSocketNoticed(token, deadline, driverRechecks);
        });
    };
    driverWatch_ = platform::DirectoryWatch::start(socket.parent_path(), {socket.filename().string()}, noticed);
    // The driver may have listened before the watch began: one look now covers that.
    if (driverWatch_)
        noticed();
}

void HostApplication::driverSocketNoticed(const UUID& token, double deadline, int rechecks) {
    // The poll may have got there first, or the service moved on.
    if (generation_ != token || !driverWatch_ || stopping_)
        return;
    pollDriver(token, deadline);
    if (!driverWatch_ || rechecks <= 0)
        return;
    std::weak_ptr<HostApplication> weak = weak_from_this();
    RunLoop::main().after(driverRecheckInterval, [weak, token, deadline, rechecks] {
        if (auto self = weak.lock())
            self->driverSocketNoticed(token, deadline, rechecks - 1);
    });
}

void HostApplication::pollDriver(const UUID& token, double deadline) {
    bool accepting = false;
    try {
        accepting = LocalSocket::acceptsConnections(paths_.driverSocket());
    } catch (const std::exception& error) {
        invalidateStartupTimer();
        fail(describe(error));
        return;
    }
    if (!accepting) {
        if (platform::uptime() > deadline) {
            invalidateStartupTimer();
            fail(tr(L10nKey::failureDriverTimeout));
        }
        return;
    }
    invalidateStartupTimer();
    try {
        startRuntime(token);
    } catch (const std::exception& error) {
        fail(describe(error));
    }
}

void HostApplication::invalidateStartupTimer() {
    if (startupTimer_)
        startupTimer_->invalidate();
    startupTimer_.reset();
    driverWatch_.reset();
}

void HostApplication::startRuntime(const UUID& token) {
    auto configuration = workerConfiguration(Child::runtime, token);
    configuration.standardOutput = Subprocess::Stream::pipe;
    runtime_ = Subprocess::launch(std::move(configuration));
    input_ = runtime_->takeStandardInput();
    platform::FileDescriptor output(runtime_->takeStandardOutput());
    // A runtime that stops reading must not freeze the interface once its pipe is full: a control line that cannot
    // be written at once is a failed write.
    ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);

    try {
        (void)platform::writeAll(input_, HostControl::encode("host_features", std::nullopt, std::nullopt, std::nullopt,
                                                             std::nullopt, std::nullopt, HostControl::features));
    } catch (const std::exception&) {
        // Announcing the features is a courtesy; a runtime that cannot read it fails on its own terms.
    }

    if (!setStatus(tr(L10nKey::statusStartingRuntime), ServiceState::starting))
        return;
    readerCancel_ = std::make_shared<EventReaderCancel>();
    readEvents(output.release(), token);
    startupTimer_ = RunLoop::main().after(runtimeReadiness, [weak = weak_from_this(), token] {
        auto self = weak.lock();
        if (self && self->generation_ == token && !self->running_)
            self->fail(tr(L10nKey::failureRuntimeTimeout));
    });
}

void HostApplication::readEvents(int descriptor, const UUID& token) {
    std::weak_ptr<HostApplication> weak = weak_from_this();
    auto output = std::make_shared<platform::FileDescriptor>(descriptor);
    auto cancel = readerCancel_;
    readerQueue_.async([weak, token, output, cancel] {
        // Events of one chunk travel together; the main thread re-checks the run before each of them.
        auto deliver = [&](std::vector<HostEvent> events, std::optional<std::string> error) {
            if (events.empty() && !error)
                return;
            RunLoop::main().dispatch([weak, token, events = std::move(events), error = std::move(error)] {
                auto self = weak.lock();
                if (!self)
                    return;
                for (const auto& event : events) {
                    if (self->generation_ != token || self->stopping_)
                        return;
                    self->handle(event);
                }
                if (error && self->generation_ == token && !self->stopping_)
                    self->fail(tr(L10nKey::failureReadEvents, *error));
            });
        };
        // Events are read and framed in place: no chunk is allocated or copied on the way from the pipe to the
        // parser, which is the path of every foreground-control acknowledgement.
        LineReader reader(1 << 20);
        std::vector<HostEvent> events;
        try {
            for (;;) {
                pollfd waits[2] = {{output->get(), POLLIN, 0}, {cancel->descriptor(), POLLIN, 0}};
                if (::poll(waits, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    throw std::system_error(errno, std::generic_category(), "poll");
                }
                if (waits[1].revents != 0)
                    return;
                if (reader.receive(output->get()) == 0)
                    return;
                for (const std::string_view line : reader.frame())
                    events.push_back(HostEvent::parse(line));
                deliver(std::exchange(events, {}), std::nullopt);
            }
        } catch (const std::exception& error) {
            deliver(std::move(events), describe(error));
        }
    });
}

void HostApplication::childExited(const UUID& token, Child child) {
    if (generation_ != token || stopping_)
        return;
    fail(tr(L10nKey::failureChildExited, tr(child == Child::driver ? L10nKey::childDriver : L10nKey::childRuntime)));
}

bool HostApplication::send(std::string_view command, const std::optional<std::string>& clientID,
                           const std::optional<std::string>& sessionID, std::optional<std::int64_t> pid,
                           std::optional<bool> allApps, const std::optional<std::string>& requestID,
                           const std::optional<std::vector<std::string>>& features) {
    if (input_ < 0)
        return false;
    bool written = false;
    try {
        written = platform::writeAll(input_, HostControl::encode(command, clientID, sessionID, pid, allApps, requestID,
                                                                 features)) == 0;
    } catch (const std::exception&) {
        written = false;
    }
    if (!written && !stopping_)
        fail(tr(L10nKey::failureSendControl));
    return written;
}

bool HostApplication::setStatus(const std::string& text, std::optional<ServiceState> state) {
    if (state) {
        if (startupLifecycle_ && !statePersistenceFailed_) {
            std::vector<HostProcessIdentity> workers;
            for (const auto* worker : {driver_.get(), runtime_.get()}) {
                if (!worker)
                    continue;
                auto record = recordWorker(worker->pid());
                if (record.identity) {
                    workers.push_back(std::move(*record.identity));
                } else if (!record.ended) {
                    stateStoreFailed();
                    return false;
                }
            }
            auto lifecycle = *startupLifecycle_;
            lifecycle.trackWorkers(std::move(workers));
            if (!lifecycle.transition(ServiceStates::phase(*state)))
                return false;
            try {
                startupStore_.write(lifecycle.state());
            } catch (const std::exception&) {
                startupLifecycle_ = std::move(lifecycle);
                stateStoreFailed();
                return false;
            }
            startupLifecycle_ = std::move(lifecycle);
        }
        statusText_ = text;
        serviceState_ = *state;
        if (recoveryRequest_ && *state != ServiceState::starting) {
            const auto request = std::exchange(recoveryRequest_, std::nullopt);
            replyToRecovery(*request, *ServiceStates::recoveryAnswer(*state));
        }
    } else {
        statusText_ = text;
    }
    refresh();
    return true;
}

void HostApplication::fail(const std::string& message) {
    stopServices(UserText::prefix(message, failureMessageCharacters), ServiceState::failed);
}

void HostApplication::stopServices(const std::string& message, ServiceState state,
                                   std::function<void(bool)> completion) {
    if (stopping_)
        return;
    stopping_ = true;
    running_ = false;
    clearClientGrant();
    for (const auto pid : controlLease_.endAll())
        registerComputerControl(static_cast<std::int32_t>(pid), false);
    invalidateStartupTimer();
    approvals_.removeAll();
    abortActiveAlert();
    send("stop");
    generation_ = UUID();
    httpEnabled_ = false;
    httpStatus_.reset();
    clients_.clear();
    setStatus(message, state);

    // In every mode: a question left open on screen (a confirmation) must not keep the workers running, nor hold up
    // a quit asked for by a signal.
    std::weak_ptr<HostApplication> weak = weak_from_this();
    RunLoop::main().after(
        stopDelay,
        [weak, completion = std::move(completion)] {
            auto self = weak.lock();
            if (!self)
                return;
            const bool ok = self->terminateChildren();
            self->stopping_ = false;
            if (completion)
                completion(ok);
            if (!ok) {
                if (self->startupLifecycle_)
                    self->startupLifecycle_->cancelRestart();
                self->setStatus(tr(L10nKey::failureRuntime), ServiceState::failed);
            }
            if (!self->terminating_ && self->startupLifecycle_ && self->startupLifecycle_->takeRestart(ok))
                self->startServices();
        },
        RunLoop::commonModes);
}

void HostApplication::closeRuntimeChannels() {
    closeDescriptor(liveness_);
    closeDescriptor(input_);
    if (readerCancel_) {
        readerCancel_->cancel();
        readerCancel_.reset();
    }
}

bool HostApplication::terminateChildren() {
    closeDescriptor(liveness_);
    closeDescriptor(input_);
    for (auto* worker : {&runtime_, &driver_}) {
        auto& process = *worker;
        if (!process)
            continue;
        if (process->isRunning()) {
            // The whole group, so that what a worker started itself ends with it.
            if (!process->signalProcessGroup(SIGTERM))
                process->terminate();
            if (waitWhileRunning(*process, 0.15)) {
                if (!process->signalProcessGroup(SIGKILL))
                    Subprocess::kill(process->pid());
                waitWhileRunning(*process, 0.5);
            }
        }
        if (!process->isRunning()) {
            // Whatever the worker left behind in its group goes too.
            process->signalProcessGroup(SIGKILL);
            process.reset();
        }
    }
    closeRuntimeChannels();
    return !runtime_ && !driver_;
}

void HostApplication::stateStoreFailed() {
    statePersistenceFailed_ = true;
    if (startupLifecycle_)
        startupLifecycle_->cancelRestart();
    if (stopping_) {
        statusText_ = tr(L10nKey::failureStartupState);
        serviceState_ = ServiceState::failed;
        refresh();
    } else {
        stopServices(tr(L10nKey::failureStartupState), ServiceState::failed);
    }
}

void HostApplication::replyToRecovery(const HostFaultRecoveryRequest& request, std::string_view result) {
    try {
        HostFaultRecoveryIPC::reply(request, std::string(result), services_.notifications());
    } catch (const std::exception&) {
        // The requester's own deadline ends its wait; nothing else depends on the answer.
    }
}

} // namespace tessary
