/*
 * Maps the command line to a launch mode, first by the number of arguments and then by an exact
 * match in a fixed table.
 */
#include "app/startup/HostLaunchMode.h"

#include <array>
#include <utility>

namespace tessary::HostLaunchModes {

std::optional<HostLaunchMode> parse(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        return HostLaunchMode::interactive;
    // {"--background", ""} has two elements and is refused here, while {""} passes and then
    // matches no flag.
    if (arguments.size() != 1)
        return std::nullopt;
    static const std::array<std::pair<const char*, HostLaunchMode>, 5> flags{{
        {"--background", HostLaunchMode::background},
        {"--ensure-running", HostLaunchMode::ensureRunning},
        {"--recover-fault", HostLaunchMode::recoverFault},
        {"--recognize-text", HostLaunchMode::recognizeText},
        {"--paste-session", HostLaunchMode::pasteSession},
    }};
    for (const auto& [flag, mode] : flags) {
        if (arguments.front() == flag)
            return mode;
    }
    return std::nullopt;
}

} // namespace tessary::HostLaunchModes
