#include "app/settings/CLIInstallation.h"

#include "platform/Environment.h"

#include <system_error>

namespace tessary::CLIInstallation {

std::filesystem::path entry(const std::filesystem::path& home) {
    return home / ".local/bin/tessary";
}

std::filesystem::path entry() {
    return entry(platform::Environment::home());
}

State state(const HostPaths& paths) {
    return state(paths, entry());
}

State state(const HostPaths& paths, const std::filesystem::path& link) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(link, error);
    if (!error && std::filesystem::is_symlink(status)) {
        const auto destination = std::filesystem::read_symlink(link, error);
        // Compared as text, as written: a link that reaches the tool by another spelling is not the one we made.
        return !error && destination.string() == paths.cli().string() ? State::installed : State::other;
    }
    // A path that cannot be looked at counts as empty: installing then says why it cannot write there.
    return !error && std::filesystem::exists(status) ? State::other : State::notInstalled;
}

} // namespace tessary::CLIInstallation
