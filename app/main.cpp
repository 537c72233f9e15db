#include "app/helpers/NativeHelperMode.h"
#include "app/host/HostMode.h"
#include "app/startup/HostLaunchMode.h"
#include "app/startup/HostStartup.h"
#include "platform/FileDescriptor.h"

#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The command-line side reads exactly one line: the result and its line feed go out in one write. A result that
// cannot be encoded prints nothing, and a reader that went away costs nothing but the line (SIGPIPE is ignored);
// either way the status follows the result alone.
int ensureRunningMode(bool recoveringFault) {
    const tessary::HostStartupResult result = tessary::HostStartup::ensureRunning(recoveringFault);
    if (std::optional<std::string> line = result.encode()) {
        line->push_back('\n');
        tessary::platform::writeAll(STDOUT_FILENO, *line);
    }
    return result.ok ? 0 : 1;
}

} // namespace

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
        return ensureRunningMode(false);
    case tessary::HostLaunchMode::recoverFault:
        return ensureRunningMode(true);
    case tessary::HostLaunchMode::background:
        // Whoever launched a background host must not get its output, and must not wait on pipes it holds.
        try {
            tessary::HostStartup::detachStandardStreams();
        } catch (const std::exception&) {
            return 1;
        }
        return tessary::HostMode::run(true);
    case tessary::HostLaunchMode::interactive:
        return tessary::HostMode::run(false);
    }
    return 1;
}
