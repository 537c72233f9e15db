/*
 * Keeps the host's recorded state together with a flag for a pending restart. `block` and `resume`
 * change the reason, the blocked flag and the phase together, and the other rules consult the
 * blocked flag. A restart takes two steps: a request sets the flag, and `takeRestart` later
 * consumes it. The flag is not part of `state_`, so it is lost when the process ends.
 */
#include "core/startup/HostStartupLifecycle.h"

namespace tessary {
namespace {

StartupPhase phaseOf(StartupBlock reason) {
    return reason == StartupBlock::paused ? StartupPhase::paused : StartupPhase::stopped;
}

} // namespace

HostStartupLifecycle::HostStartupLifecycle(HostProcessIdentity process, std::uint32_t sessionID,
                                           const std::optional<HostStartupState>& previous)
    : state_(std::move(process), sessionID, StartupPhase::starting) {
    // An inherited block replaces the initial `starting` phase, so the new run begins as paused or
    // stopped.
    if (previous && previous->blockedReason)
        block(*previous->blockedReason);
}

void HostStartupLifecycle::block(StartupBlock reason) {
    // Dropping the pending restart here keeps an old request from firing after a later `resume`.
    restartRequested_ = false;
    state_.blockedReason = reason;
    state_.autoStartBlocked = true;
    state_.state = phaseOf(reason);
}

void HostStartupLifecycle::resume() {
    restartRequested_ = false;
    state_.blockedReason.reset();
    state_.autoStartBlocked = false;
    state_.state = StartupPhase::starting;
}

bool HostStartupLifecycle::transition(StartupPhase phase) {
    // A blocked host can still move to the other phases, such as `failed` or `exited`.
    if (blocked() && (phase == StartupPhase::starting || phase == StartupPhase::ready))
        return false;
    state_.state = phase;
    if (phase == StartupPhase::exited)
        restartRequested_ = false;
    return true;
}

void HostStartupLifecycle::requestRestart() {
    if (!blocked())
        restartRequested_ = true;
}

void HostStartupLifecycle::cancelRestart() {
    restartRequested_ = false;
}

void HostStartupLifecycle::trackWorkers(std::vector<HostProcessIdentity> workers) {
    state_.workers = std::move(workers);
}

bool HostStartupLifecycle::takeRestart(bool childrenExited) {
    const bool pending = restartRequested_;
    // The request is cleared whatever the answer. If the workers have not exited yet, this call
    // returns false and so does the next one, unless a restart is requested again.
    restartRequested_ = false;
    return pending && !blocked() && childrenExited;
}

bool HostStartupLifecycle::requestFaultRecovery() {
    if (state_.state != StartupPhase::failed || blocked())
        return false;
    restartRequested_ = true;
    // Leaving `failed` here means that a second recovery request is refused until the host fails
    // again.
    state_.state = StartupPhase::starting;
    return true;
}

} // namespace tessary
