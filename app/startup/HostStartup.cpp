/*
 * Makes sure a host is running and ready, launching one or asking a failed one to recover, and
 * gives the outcome as a result. ensureRunning turns away callers without a graphical session; an
 * Invocation then validates the package, looks at the stored state, passes the gate and polls
 * until it has an answer or the deadline is reached. The stage is set ahead of the steps because
 * the catch blocks in ensureRunning read it to tell where a run failed. Callbacks reach the loop
 * through a shared WaitState that they hold only weakly.
 */
#include "app/startup/HostStartup.h"

#include "core/base/HostError.h"
#include "core/base/HostFailure.h"
#include "core/base/JSONDecoding.h"
#include "core/startup/HostStartupGate.h"
#include "core/startup/HostStartupPolicy.h"
#include "core/startup/HostStartupStore.h"
#include "core/startup/StartupFailure.h"
#include "platform/Clock.h"
#include "platform/DirectoryWatch.h"
#include "platform/FileDescriptor.h"
#include "platform/RunLoop.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tessary {
namespace {

// canonical follows symbolic links and needs the path to exist, so a missing file and a dangling
// link both give nullopt.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path result = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return result;
}

std::string readFile(const std::filesystem::path& path) {
    platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        throw PosixError(errno);
    std::string bytes;
    if (const int error = platform::readAll(file.get(), bytes))
        throw PosixError(error);
    return bytes;
}

// What one invocation keeps while it waits. Shared with the callbacks, which may still be delivered while the
// result is being printed.
struct WaitState {
    std::optional<std::string> reply;
    std::exception_ptr launchError;
};

// Removes the recovery reply observer however the wait ends.
class ReplyRegistration {
public:
    ReplyRegistration() = default;
    ~ReplyRegistration() {
        if (remove_)
            remove_();
    }
    ReplyRegistration(const ReplyRegistration&) = delete;
    ReplyRegistration& operator=(const ReplyRegistration&) = delete;

    bool sent() const { return sent_; }
    void markSent() { sent_ = true; }
    void hold(std::function<void()> remove) { remove_ = std::move(remove); }

private:
    bool sent_ = false;
    std::function<void()> remove_;
};

// A pid may have been reused by another process, so the host counts as alive only when the
// identity now read for that pid equals the recorded one. A true result also means that `state`
// holds a value, which wait relies on when it dereferences it.
bool isAlive(const std::optional<HostStartupState>& state, std::optional<HostProcessIdentity>& recorded) {
    if (!state)
        return false;
    recorded = HostProcessIdentity::read(state->process.pid);
    return recorded && *recorded == state->process;
}

// Ends the wait between two rounds early when the state file is replaced or the runtime's socket appears, so that a
// host that just became ready is found at once rather than at the next round. The rounds go on as they were: the
// watch only adds rounds, and without it (a directory that cannot be watched) the rounds alone do the work.
class RoundWake {
public:
    explicit RoundWake(const HostPaths& paths) : active_(std::make_shared<std::atomic<bool>>(true)) {
        std::vector<std::string> names{HostStartupStore::fileName,
                                       std::filesystem::path(paths.runtimeSocket()).filename().string()};
        watch_ = platform::DirectoryWatch::start(paths.data(), std::move(names), [active = active_] {
            platform::RunLoop::main().dispatch([active] {
                // A notice still queued after the wait is over must not end someone else's run of the loop.
                if (active->load())
                    platform::RunLoop::main().stop();
            });
        });
    }
    // The watch ends first and the flag is cleared after it, so a block that is already queued
    // finds false and leaves the loop alone.
    ~RoundWake() {
        watch_.reset();
        active_->store(false);
    }
    RoundWake(const RoundWake&) = delete;
    RoundWake& operator=(const RoundWake&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> active_;
    std::unique_ptr<platform::DirectoryWatch> watch_;
};

struct Invocation {
    bool recoveringFault;
    const HostStartupServices& services;
    double deadline;
    std::uint32_t sessionID;
    HostProcessIdentity own;
    HostStartupStage stage = HostStartupStage::package;

    HostStartupResult run() {
        const std::optional<std::filesystem::path> bundle = services.mainBundle();
        if (!bundle)
            throw HostFailure(HostFailure::resourcesUnavailable);
        const HostPaths paths = HostStartup::validatePackage(*bundle, own.executable, services);

        stage = HostStartupStage::initialState;
        const HostStartupStore store(paths.data());
        const std::optional<HostStartupState> initial = store.read();
        // Looked at before the gate, so that a blocking state is reported without waiting there.
        // wait reads the store again, since the state may have changed by then.
        if (initial) {
            std::optional<HostProcessIdentity> recorded;
            const bool live = isAlive(initial, recorded);
            if (auto code = HostStartupPolicy::blockingCode(initial, live, recoveringFault))
                return HostStartupResult::failure(*code);
        }

        stage = HostStartupStage::gate;
        // The gate object lives until wait has returned, so it spans the whole loop, and it gets
        // the same deadline as the loop.
        const HostStartupGate gate(paths.data(), deadline);
        return wait(*bundle, paths, store);
    }

    HostStartupResult wait(const std::filesystem::path& bundle, const HostPaths& paths, const HostStartupStore& store) {
        bool launched = false;
        const auto shared = std::make_shared<WaitState>();
        ReplyRegistration registration;

        if (platform::uptime() >= deadline)
            return HostStartupResult::failure("timeout");
        // Made before the first wait rather than at once: a call that finds a ready host never needs it.
        std::unique_ptr<RoundWake> wake;
        while (true) {
            stage = HostStartupStage::state;
            const std::optional<HostStartupState> current = store.read();
            std::optional<HostProcessIdentity> recorded;
            const bool alive = isAlive(current, recorded);

            if (auto code = HostStartupPolicy::blockingCode(current, alive, recoveringFault))
                return HostStartupResult::failure(*code);
            if (alive && !HostStartupPolicy::matches(*current, recorded, own.executable, sessionID))
                return HostStartupResult::launchFailure(HostStartupStage::existingIdentity, nullptr);
            // "ready" and "starting" do not end the wait, because readiness is judged from the
            // store and the socket below. Any other reply, such as "recovery_limited", becomes the
            // failure code.
            if (shared->reply && *shared->reply != "ready" && *shared->reply != "starting")
                return HostStartupResult::failure(*shared->reply);

            if (alive && current->state == StartupPhase::ready) {
                stage = HostStartupStage::socket;
                const bool socketReady = HostStartupPolicy::socketAcceptsConnections(paths.runtimeSocket());
                stage = HostStartupStage::confirmedState;
                // The state and the process are read again after the socket probe, since the host
                // may exit or change phase during it. When the two readings and the probe do not
                // satisfy the policy, the loop simply goes on.
                const std::optional<HostStartupState> confirmed = store.read();
                const std::optional<HostProcessIdentity> confirmedProcess =
                    HostProcessIdentity::read(current->process.pid);
                if (HostStartupPolicy::ready(*current, confirmed, confirmedProcess, own.executable, sessionID,
                                             socketReady))
                    return HostStartupResult::success();
            }

            if (recoveringFault && !registration.sent() && alive && current->state == StartupPhase::failed) {
                // Marked first: a request whose posting failed is not sent again.
                registration.markSent();
                std::weak_ptr<WaitState> weak = shared;
                registration.hold(services.requestRecovery(own, current->process, [weak](const std::string& result) {
                    if (auto state = weak.lock())
                        state->reply = result;
                }));
            }

            // Tested after readiness, so a launch error does not hide a host that has become ready
            // in the meantime.
            if (shared->launchError)
                return HostStartupResult::launchFailure(HostStartupStage::launch, shared->launchError);

            stage = HostStartupStage::launch;
            // `launched` limits an invocation to one launch. If a live host, old workers or an
            // existing instance stand in the way, nothing is started in this round and the next
            // one asks again.
            if (!launched && !alive && HostStartupPolicy::oldWorkersExited(current) &&
                !HostStartupGate::instanceExists(paths.data())) {
                HostStartup::preventOutputInheritance();
                launched = true;
                platform::Workspace::OpenConfiguration configuration;
                configuration.activates = false;
                configuration.allowsRunningApplicationSubstitution = false;
                configuration.createsNewApplicationInstance = true;
                // HostLaunchModes::parse maps this single argument to the background mode; a
                // second argument would make it refuse the command line.
                configuration.arguments = {"--background"};
                std::weak_ptr<WaitState> weak = shared;
                services.openApplication(bundle, configuration, [weak](std::exception_ptr error) {
                    // Delivered on the main run loop; the result of a finished invocation no longer needs it.
                    if (auto state = weak.lock(); state && error)
                        state->launchError = error;
                });
            }

            // The first round skips the pause and only sets up the watch; from the second on, each
            // ends by running the main loop. That run is more than a delay: it lets the callbacks
            // deliver a reply or a launch error for the next round to see.
            if (wake) {
                platform::RunLoop::main().runUntil(platform::uptime() + HostStartup::pollInterval);
            } else {
                // What changed before the watch began is not noticed by it; the next round, at once, looks.
                wake = std::make_unique<RoundWake>(paths);
            }
            if (platform::uptime() >= deadline)
                return HostStartupResult::failure("timeout");
        }
    }
};

} // namespace

HostStartupResult HostStartup::ensureRunning(bool recoveringFault, const HostStartupServices& services) {
    try {
        // Counted from the very start, so the session checks, the package validation, the gate and
        // the polling share one budget. An uptime of 100 and a budget of 20, for instance, give a
        // deadline of 120.
        const double deadline = platform::uptime() + services.budget;

        const std::optional<platform::SecuritySessionInfo> session = services.callerSession();
        const uid_t realUser = services.realUserID();
        // Root is refused, and so is a process whose real and effective users differ: real 501
        // with effective 0 fails the last test.
        if (!session || !session->hasGraphicAccess() || realUser == 0 || realUser != services.effectiveUserID())
            return HostStartupResult::failure("non_interactive");

        const std::optional<HostProcessIdentity> own = services.currentIdentity();
        if (!own)
            return HostStartupResult::launchFailure(HostStartupStage::identity, nullptr);

        Invocation invocation{recoveringFault, services, deadline, session->sessionID, *own};
        try {
            return invocation.run();
        } catch (const StartupFailure& failure) {
            // Running out of time gives the same code whatever the stage; other failures keep the
            // stage and the exception.
            if (failure == StartupFailure::timedOut)
                return HostStartupResult::failure("timeout");
            return HostStartupResult::launchFailure(invocation.stage, std::current_exception());
        } catch (...) {
            return HostStartupResult::launchFailure(invocation.stage, std::current_exception());
        }
    } catch (...) {
        // Only running out of memory gets here; the caller still gets its one line.
        return HostStartupResult::failure("launch_failed");
    }
}

// Returns the paths only when the bundle, its executable, its resources and its receipt all pass.
// `executable` must already be in canonical form, because it is compared as text with the resolved
// path inside the bundle. Errors from reading or parsing the receipt pass through as they are, and
// ensureRunning reports them under the package stage.
HostPaths HostStartup::validatePackage(const std::filesystem::path& app, const std::string& executable,
                                       const HostStartupServices& services) {
    const std::optional<std::filesystem::path> location = resolved(app);
    if (!location || location->extension() != ".app")
        throw HostFailure(HostFailure::resourcesUnavailable);

    const std::optional<platform::BundleInfo> info = services.bundleInfo(*location);
    if (!info || info->identifier != HostPaths::bundleID)
        throw HostFailure(HostFailure::resourcesUnavailable);

    const std::optional<std::filesystem::path> packagedExecutable = resolved(*location / "Contents/MacOS/TessaryHost");
    if (!packagedExecutable || packagedExecutable->string() != executable)
        throw HostFailure(HostFailure::resourcesUnavailable);
    if (!HostPaths::isAccessibleFile(executable, X_OK))
        throw HostFailure(HostFailure::resourcesUnavailable);

    HostPaths paths(*location / "Contents/Resources", services.home());
    paths.validateResources();

    const json::Json receipt = json::parse(readFile(paths.resources() / "build-receipt.json"));
    // A receipt that is not an object takes the same path as one without "owner": both yield
    // end(). The type is tested before get_ref asks for a string, so an owner of 3 is refused by
    // the condition itself.
    const auto owner = receipt.is_object() ? receipt.find("owner") : receipt.end();
    if (owner == receipt.end() || !owner->is_string() || owner->get_ref<const std::string&>() != "tessary-package-v1")
        throw HostFailure(HostFailure::resourcesUnavailable);

    if (!HostPaths::isAccessibleFile(paths.cliScript(), R_OK) || !HostPaths::isAccessibleFile(paths.cli(), X_OK))
        throw HostFailure(HostFailure::resourcesUnavailable);
    return paths;
}

// Marks descriptors 0 to 2 close-on-exec, which leaves them usable in this process but closes them
// in a program it executes. Otherwise a long-lived child could hold the caller's output pipe open,
// and its reader would wait for an end that does not come. A descriptor that is already closed is
// skipped.
void HostStartup::preventOutputInheritance() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        const int flags = ::fcntl(descriptor, F_GETFD);
        if (flags < 0) {
            if (errno == EBADF)
                continue;
            throw StartupFailure::ioError(errno);
        }
        if (::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0)
            throw StartupFailure::ioError(errno);
    }
}

void HostStartup::detachStandardStreams() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        throw StartupFailure::ioError(errno);
    // With null at 5, dup2 fills 0, 1 and 2, and 5 is closed afterwards. With only 1 closed at the
    // start, null is 1: it is copied to 0 and 2, keeps its own place, and must not be closed at
    // the end.
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        // When descriptor 0 was closed, the null device itself lands on it; dup2 onto itself would leave it
        // close-on-exec, and the host's children would start without a standard input.
        const int done = descriptor == null ? ::fcntl(null, F_SETFD, 0) : ::dup2(null, descriptor);
        if (done < 0) {
            // Saved before close, which may overwrite errno.
            const int error = errno;
            if (null > 2)
                ::close(null);
            throw StartupFailure::ioError(error);
        }
    }
    if (null > 2)
        ::close(null);
}

} // namespace tessary
