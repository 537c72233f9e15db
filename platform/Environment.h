#pragma once

#include <filesystem>

namespace tessary::platform {

namespace Environment {

// The user's home directory: $HOME when it is an absolute path, else the home of the user's password entry.
// Throws std::runtime_error when neither gives one.
std::filesystem::path home();

// The per-user folder for caches: $XDG_CACHE_HOME when it is an absolute path, else "~/.cache".
std::filesystem::path caches();

// The per-user folder for settings: $XDG_CONFIG_HOME when it is an absolute path, else "~/.config".
std::filesystem::path configuration();

} // namespace Environment
} // namespace tessary::platform
