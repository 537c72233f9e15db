#pragma once

#include "core/base/HostPaths.h"
#include "platform/ComputerControl.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Environment.h"
#include "platform/SecuritySession.h"
#include "platform/SystemAlert.h"

#include <functional>
#include <memory>
#include <optional>

namespace tessary {

class UpdateController;

// The operating-system services the supervisor asks, gathered so that a test can replace one without touching the
// others.
struct HostServices {
    // The package and data layout; the main bundle and the user's home directory by default.
    std::function<HostPaths()> paths;
    std::function<bool()> accessibilityTrusted;
    std::function<bool()> screenCaptureGranted;
    std::function<bool()> launchedAsLoginItem;
    std::function<std::optional<platform::SecuritySessionInfo>()> securitySession;
    // Looked up on first use: loading the accessibility services costs nothing until a process takes control.
    std::function<platform::ComputerControl::Registrar()> computerControl;
    std::function<platform::DistributedNotificationCenter&()> notifications;
    // The environment the workers inherit, before the filtering every child gets.
    std::function<HostPaths::Environment()> environment;
    // Shows the alert of a host that cannot start when it has nothing of its own a person can reach
    // (platform::SystemAlert::show by default; a desktop front-end may show it instead).
    std::function<std::unique_ptr<platform::SystemAlert>(const platform::SystemAlert::Content&, std::function<void()>)>
        systemAlert;
    // Creates the update controller (UpdateController::forHost by default).
    std::function<std::shared_ptr<UpdateController>(const HostPaths&)> updates;
    // Serve the automation socket "ui.sock" in the data directory: the way a person reaches this headless interface.
    bool automation = true;

    static HostServices system();
};

// The running host's own environment as a map.
inline HostPaths::Environment processEnvironment() {
    return platform::Environment::variables();
}

} // namespace tessary
