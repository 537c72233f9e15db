#pragma once

#include "core/base/HostPaths.h"
#include "core/startup/HostProcessIdentity.h"
#include "core/startup/HostStartupResult.h"
#include "platform/Bundle.h"
#include "platform/SecuritySession.h"
#include "platform/Workspace.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tessary {

// What the ensure-running mode asks of the system. `system()` gives the real services; a test replaces single
// entries to reach a branch that the machine it runs on cannot (a graphic session, a user other than root).
struct HostStartupServices {
    // Seconds on the uptime clock from the start of an invocation until it gives up.
    double budget = 35;
    std::function<std::optional<platform::SecuritySessionInfo>()> callerSession;
    std::function<uid_t()> realUserID;
    std::function<uid_t()> effectiveUserID;
    // The identity of this very process.
    std::function<std::optional<HostProcessIdentity>()> currentIdentity;
    std::function<std::optional<std::filesystem::path>()> mainBundle;
    std::function<std::optional<platform::BundleInfo>(const std::filesystem::path&)> bundleInfo;
    std::function<std::filesystem::path()> home;
    std::function<void(const std::filesystem::path&, const platform::Workspace::OpenConfiguration&,
                       std::function<void(std::exception_ptr)>)>
        openApplication;
    // Registers for the reply to a new fault-recovery request from `sender` to the host `target`, then posts the
    // request. `onResult` receives the host's result code on the main run loop. The returned function removes the
    // reply observer.
    std::function<std::function<void()>(const HostProcessIdentity& sender, const HostProcessIdentity& target,
                                        std::function<void(const std::string&)> onResult)>
        requestRecovery;

    static HostStartupServices system();
};

namespace HostStartup {

// Seconds between two rounds of the wait loop, during which the main run loop delivers the launch completion and
// the recovery reply.
inline constexpr double pollInterval = 0.05;

// Starts or finds the host of this package for a command-line caller and reports whether it is ready. Never
// throws: every problem is a failure result. With `recoveringFault`, a live host that failed is asked once to
// recover instead of being reported as failed.
HostStartupResult ensureRunning(bool recoveringFault);
HostStartupResult ensureRunning(bool recoveringFault, const HostStartupServices& services);

// The paths of the package at `app`, whose executable must be the running `executable`. Throws
// HostFailure::resourcesUnavailable when a check fails, PosixError when the build receipt cannot be read and
// DecodingError when it is not JSON.
HostPaths validatePackage(const std::filesystem::path& app, const std::string& executable);
HostPaths validatePackage(const std::filesystem::path& app, const std::string& executable,
                          const HostStartupServices& services);

// Marks the standard descriptors close-on-exec so that a launched host does not hold the caller's pipes open.
// Throws StartupFailure::io.
void preventOutputInheritance();

// Points descriptors 0, 1 and 2 at /dev/null, so that nothing a background host writes reaches the process that
// launched it. Throws StartupFailure::io.
void detachStandardStreams();

} // namespace HostStartup
} // namespace tessary
