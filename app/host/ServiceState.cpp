/*
 * Translates the service state for its two outside readers: the startup phase that setStatus
 * records in the state file, and the word sent to a waiting recovery request. Both are pure
 * mappings without shared state.
 */
#include "app/host/ServiceState.h"

namespace tessary::ServiceStates {

StartupPhase phase(ServiceState state) {
    switch (state) {
    case ServiceState::stopped:
        return StartupPhase::stopped;
    case ServiceState::starting:
        return StartupPhase::starting;
    case ServiceState::ready:
        return StartupPhase::ready;
    case ServiceState::paused:
        return StartupPhase::paused;
    case ServiceState::failed:
        return StartupPhase::failed;
    case ServiceState::needsPermissions:
        return StartupPhase::permissionsRequired;
    case ServiceState::installing:
        // A quit for an update ends this host; the next one starts from its own state.
        return StartupPhase::exited;
    }
    // Reached only by a value outside the enumeration, which then counts as a failure.
    return StartupPhase::failed;
}

std::optional<std::string_view> recoveryAnswer(ServiceState state) {
    switch (state) {
    case ServiceState::starting:
        // The only state without an answer: setStatus keeps the request pending here and
        // dereferences the result for every other state.
        return std::nullopt;
    case ServiceState::ready:
        return "ready";
    case ServiceState::paused:
        return "paused";
    case ServiceState::failed:
        return "recovery_failed";
    case ServiceState::needsPermissions:
        return "permissions_required";
    case ServiceState::stopped:
    case ServiceState::installing:
        return "stopped";
    }
    return "recovery_failed";
}

} // namespace tessary::ServiceStates
