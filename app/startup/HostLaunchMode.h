#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessary {

// What this process is, decided from its exact command line.
enum class HostLaunchMode {
    interactive,   // no arguments: the menu-bar host started by the user
    background,    // "--background": the host started by another process
    ensureRunning, // "--ensure-running"
    recoverFault,  // "--recover-fault"
    recognizeText, // "--recognize-text"
    pasteSession,  // "--paste-session"
};

namespace HostLaunchModes {

// The whole argument list (without the program path) must equal one of the six forms exactly: no prefixes, no
// case folding, no extra or empty arguments.
std::optional<HostLaunchMode> parse(const std::vector<std::string>& arguments);

} // namespace HostLaunchModes
} // namespace tessary
