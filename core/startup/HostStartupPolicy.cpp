/*
 * Decides whether a host may be started, whether its old workers are gone and whether a running
 * host is ready. Nothing is stored between calls: the decisions rest on recorded states, on
 * identities read by pid and on a probe of the runtime socket. The worker checks take their
 * process readers as parameters, so callers can replace them.
 */
#include "core/startup/HostStartupPolicy.h"

#include "core/startup/LocalSocket.h"
#include "core/startup/StartupFailure.h"
#include "platform/PrivateDirectory.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

bool HostStartupPolicy::processExists(std::int32_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

bool HostStartupPolicy::mayStillBeWorker(const HostProcessIdentity& worker, const ProcessObserver& observe,
                                         const ProcessProbe& exists) {
    const auto observed = observe(worker.pid);
    if (!observed)
        return exists(worker.pid);
    // A pid alone proves nothing, as it may have been reused. If the worker started at 1000 and
    // the process now there started at 2000, the worker is gone.
    return observed->effectiveUID == worker.uid && observed->startTimeMicroseconds == worker.startTimeMicroseconds;
}

bool HostStartupPolicy::oldWorkersExited(const std::optional<HostStartupState>& previous, const IdentityReader& read,
                                         const WorkerProbe& mayStillRun) {
    if (!previous || !previous->workers)
        return true;
    // A worker counts as running in two cases: its identity can be read and is unchanged, or it
    // cannot be read and the probe does not rule the worker out. A readable but different identity
    // means that the pid was reused, so that worker has exited.
    for (const auto& worker : *previous->workers) {
        const auto current = read(worker.pid);
        if (!current && mayStillRun(worker))
            return false;
        if (current && *current == worker)
            return false;
    }
    return true;
}

bool HostStartupPolicy::socketAcceptsConnections(const std::string& path) {
    struct stat status {};
    // lstat looks at the path itself, so a symbolic link to a socket is rejected below as not
    // being a socket.
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return false;
        throw StartupFailure::ioError(errno);
    }
    if (!S_ISSOCK(status.st_mode) || !platform::ownedPrivately(status))
        throw StartupFailure(StartupFailure::unsafeState);
    return LocalSocket::connectionError(path) == 0;
}

std::optional<std::string> HostStartupPolicy::blockingCode(const std::optional<HostStartupState>& state, bool live,
                                                           bool recoveringFault) {
    if (!state)
        return std::nullopt;
    // A block reason counts even when the host is no longer alive, so it comes before the check of
    // `live`. A phase counts only for a living host: a recorded `stopped` without a reason stops
    // nothing once that process is gone.
    if (state->blockedReason)
        return std::string(rawValue(*state->blockedReason));
    if (!live)
        return std::nullopt;
    switch (state->state) {
    case StartupPhase::failed:
        // A caller that is recovering a fault may pass a failed host, but not a paused or stopped
        // one.
        if (recoveringFault)
            return std::nullopt;
        [[fallthrough]];
    case StartupPhase::paused:
    case StartupPhase::stopped:
    case StartupPhase::permissionsRequired:
        return std::string(rawValue(state->state));
    case StartupPhase::starting:
    case StartupPhase::ready:
    case StartupPhase::exited:
        break;
    }
    return std::nullopt;
}

bool HostStartupPolicy::matches(const HostStartupState& state, const std::optional<HostProcessIdentity>& process,
                                const std::string& executable, std::uint32_t sessionID) {
    // Comparing the whole identity rejects a new process that has taken over the recorded pid,
    // even if it runs the same executable.
    return process && state.process == *process && state.process.executable == executable &&
           state.sessionID == sessionID;
}

bool HostStartupPolicy::ready(const HostStartupState& before, const std::optional<HostStartupState>& after,
                              const std::optional<HostProcessIdentity>& process, const std::string& executable,
                              std::uint32_t sessionID, bool socketReady) {
    // A missing `after` state counts as not ready. Since both states must be equal, checking the
    // phase, the block and the identity on `before` covers `after` too.
    return socketReady && after && *after == before && before.state == StartupPhase::ready &&
           !before.autoStartBlocked && matches(before, process, executable, sessionID);
}

} // namespace tessary
