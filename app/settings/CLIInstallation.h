#pragma once

#include "core/base/HostPaths.h"

#include <filesystem>

namespace tessary {

// The command-line entry: a symbolic link at ~/.local/bin/tessary to the tool inside the application package.
namespace CLIInstallation {

enum class State {
    installed,    // the entry is a link to this package's tool
    notInstalled, // nothing is at the entry's path
    other,        // something else is there: a file, or a link anywhere else (also this app's tool after a move)
};

// ~/.local/bin/tessary of the current user.
std::filesystem::path entry();
std::filesystem::path entry(const std::filesystem::path& home);

State state(const HostPaths& paths);
State state(const HostPaths& paths, const std::filesystem::path& entry);

} // namespace CLIInstallation
} // namespace tessary
