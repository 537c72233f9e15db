#include "app/helpers/NativeHelperMode.h"
#include "app/startup/HostLaunchMode.h"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before anything else: a write to a closed pipe must fail with EPIPE, not kill the process, in every mode.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto mode = tessary::HostLaunchModes::parse(arguments);
    if (!mode)
        return 2;

    switch (*mode) {
    case tessary::HostLaunchMode::pasteSession:
        return tessary::NativeHelperMode::pasteSession();
    case tessary::HostLaunchMode::recognizeText:
        return tessary::NativeHelperMode::recognizeText();
    case tessary::HostLaunchMode::ensureRunning:
    case tessary::HostLaunchMode::recoverFault:
    case tessary::HostLaunchMode::background:
    case tessary::HostLaunchMode::interactive:
        // The host application and the ensure-running request need the supervisor and the startup coordination,
        // which this executable does not have yet; failing quietly tells a caller that no host was started.
        return 1;
    }
    return 1;
}
