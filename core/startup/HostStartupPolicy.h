#pragma once

#include "core/startup/HostStartupState.h"
#include "platform/ProcessTable.h"

#include <functional>
#include <optional>
#include <string>

namespace tessary {

// Stateless decisions of the ensure-running mode and of the host at start.
namespace HostStartupPolicy {

using IdentityReader = std::function<std::optional<HostProcessIdentity>(std::int32_t pid)>;
using ProcessProbe = std::function<bool(std::int32_t pid)>;
using ProcessObserver = std::function<std::optional<platform::ProcessObservation>(std::int32_t pid)>;
// Whether the process at the pid of a recorded worker, whose identity cannot be read, may still be that worker.
using WorkerProbe = std::function<bool(const HostProcessIdentity& worker)>;

// A process exists unless signal 0 to it fails with ESRCH; another user's process (EPERM) counts as existing.
bool processExists(std::int32_t pid);

// Whether an unidentifiable process at the pid of `worker` may still be that worker. What anyone may see of a
// process (`observe`: its user and start time) tells another user's process or a kernel thread that took over the
// pid from the worker: it is not the worker when its user or its start time differ. When not even that can be seen,
// any process there (`exists`) may be the worker.
bool mayStillBeWorker(const HostProcessIdentity& worker,
                      const ProcessObserver& observe = platform::ProcessTable::observe,
                      const ProcessProbe& exists = processExists);

// False while any worker recorded in `previous` still runs, or a process sits at its pid that cannot be identified
// and may still be that worker (`mayStillRun`).
bool oldWorkersExited(
    const std::optional<HostStartupState>& previous, const IdentityReader& read = HostProcessIdentity::read,
    const WorkerProbe& mayStillRun = [](const HostProcessIdentity& worker) { return mayStillBeWorker(worker); });

// Whether the runtime socket at `path` accepts connections. A missing path is false. Throws
// StartupFailure::unsafeState unless it is a socket of the real user with no group or other permission bits,
// StartupFailure::io for another lstat failure, and HostFailure::socketPathTooLong.
bool socketAcceptsConnections(const std::string& path);

// The code that stops an automatic start, or nothing.
std::optional<std::string> blockingCode(const std::optional<HostStartupState>& state, bool live, bool recoveringFault);

// Whether the recorded host is the living process `process`, runs `executable` and belongs to session `sessionID`.
bool matches(const HostStartupState& state, const std::optional<HostProcessIdentity>& process,
             const std::string& executable, std::uint32_t sessionID);

// Whether the recorded host is ready for this caller. `before` and `after` are the states read around the socket
// probe; any difference between them means the host changed meanwhile.
bool ready(const HostStartupState& before, const std::optional<HostStartupState>& after,
           const std::optional<HostProcessIdentity>& process, const std::string& executable, std::uint32_t sessionID,
           bool socketReady);

} // namespace HostStartupPolicy
} // namespace tessary
