#include "app/startup/HostFaultRecoveryIPC.h"
#include "app/startup/HostStartup.h"
#include "core/startup/HostFaultRecoveryRequest.h"
#include "platform/Environment.h"

#include <unistd.h>

namespace tessary {

HostStartupServices HostStartupServices::system() {
    HostStartupServices services;
    services.callerSession = platform::SecuritySession::caller;
    services.realUserID = [] { return ::getuid(); };
    services.effectiveUserID = [] { return ::geteuid(); };
    services.currentIdentity = [] { return HostProcessIdentity::read(::getpid()); };
    services.mainBundle = platform::Bundle::mainBundle;
    services.bundleInfo = platform::Bundle::info;
    services.home = platform::Environment::home;
    services.openApplication = platform::Workspace::openApplication;
    services.requestRecovery = [](const HostProcessIdentity& sender, const HostProcessIdentity& target,
                                  std::function<void(const std::string&)> onResult) {
        const HostFaultRecoveryRequest request = HostFaultRecoveryRequest::make(sender, target);
        // The observer comes first, so that an answer cannot arrive before anyone listens for it.
        HostFaultRecoveryIPC::Observation observation =
            HostFaultRecoveryIPC::observeReply(request, std::move(onResult));
        // A request that could not be posted gets no answer; the invocation then runs into its deadline, as it
        // does when a host never answers.
        HostFaultRecoveryIPC::postRequest(request);
        return std::function<void()>(
            [observation] { platform::DistributedNotificationCenter::defaultCenter().removeObserver(observation); });
    };
    return services;
}

HostStartupResult HostStartup::ensureRunning(bool recoveringFault) {
    return ensureRunning(recoveringFault, HostStartupServices::system());
}

HostPaths HostStartup::validatePackage(const std::filesystem::path& app, const std::string& executable) {
    return validatePackage(app, executable, HostStartupServices::system());
}

} // namespace tessary
