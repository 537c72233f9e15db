#pragma once

#include "app/host/ServiceState.h"
#include "core/base/HostPaths.h"
#include "core/clients/ClientGrantTracker.h"
#include "core/clients/ClientRecord.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

class UpdateController;

// What the Settings panes and the update controller may read from the supervisor and ask of it. They hold the
// supervisor only through this interface and never keep a copy of its state: every refresh reads it again.
class HostContext {
public:
    virtual ~HostContext() = default;

    virtual const HostPaths& paths() const = 0;
    // The runtime has reported "ready" in the current run of the service.
    virtual bool running() const = 0;
    virtual ServiceState serviceState() const = 0;
    // The status line of the menu.
    virtual std::string serviceStatus() const = 0;
    virtual const std::vector<ClientRecord>& clients() const = 0;
    virtual const ClientGrantTracker& clientGrants() const = 0;
    // The local HTTP endpoint was asked for in this run, and the runtime's last word on it.
    virtual bool httpEnabled() const = 0;
    virtual const std::optional<std::string>& httpStatus() const = 0;
    // Some process controls the computer in the foreground right now.
    virtual bool controlling() const = 0;

    virtual void grantAllApps(const std::string& clientID) = 0;
    virtual void revokeClient(const std::string& clientID) = 0;
    virtual void togglePause() = 0;
    virtual void emergencyStop() = 0;
    virtual void restartServices() = 0;
    virtual void setHTTPEnabled(bool enabled) = 0;
    // Marks the coming quit as one for an update, then asks the application to terminate.
    virtual void quitForUpdate() = 0;
    // The update controller, created on first use.
    virtual UpdateController& updates() = 0;
};

} // namespace tessary
