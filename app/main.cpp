#include "app/helpers/NativeHelperMode.h"
#include "app/host/HostMode.h"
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
        // The ensure-running request is not part of this executable yet; failing quietly tells a caller that no
        // host was started.
        return 1;
    case tessary::HostLaunchMode::background:
        return tessary::HostMode::run(true);
    case tessary::HostLaunchMode::interactive:
        return tessary::HostMode::run(false);
    }
    return 1;
}
