#pragma once

#include "core/startup/HostStartupState.h"

#include <optional>
#include <string_view>

namespace tessary {

// What the menu and the panes show about the service.
enum class ServiceState { stopped, starting, ready, paused, failed, needsPermissions, installing };

namespace ServiceStates {

// The phase written to the state file for a state.
StartupPhase phase(ServiceState state);
// What a waiting fault-recovery request is told once the service reaches `state`; nothing while it is starting.
std::optional<std::string_view> recoveryAnswer(ServiceState state);

} // namespace ServiceStates
} // namespace tessary
