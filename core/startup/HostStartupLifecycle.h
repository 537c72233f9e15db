#pragma once

#include "core/startup/HostStartupState.h"

#include <optional>
#include <vector>

namespace tessary {

// The host's startup state machine. Every rule about when a phase change, a block, a restart or a fault recovery is
// allowed lives here; the host asks, then persists `state()`.
class HostStartupLifecycle {
public:
    // Only the block reason of `previous` carries over to a new run of the host.
    HostStartupLifecycle(HostProcessIdentity process, std::uint32_t sessionID,
                         const std::optional<HostStartupState>& previous);

    const HostStartupState& state() const { return state_; }
    bool restartRequested() const { return restartRequested_; }

    void block(StartupBlock reason);
    void resume();
    // False, changing nothing, when a blocked host is asked to become `starting` or `ready`.
    bool transition(StartupPhase phase);
    // Ignored while blocked.
    void requestRestart();
    void cancelRestart();
    void trackWorkers(std::vector<HostProcessIdentity> workers);
    // Consumes a pending restart; true when one was pending, the host is not blocked and the workers have exited.
    bool takeRestart(bool childrenExited);
    // A failed, unblocked host goes back to `starting` with a restart pending; anything else is refused.
    bool requestFaultRecovery();

private:
    bool blocked() const { return state_.autoStartBlocked; }

    HostStartupState state_;
    bool restartRequested_ = false;
};

} // namespace tessary
