#pragma once

#include <filesystem>

namespace tessary::platform {

namespace Environment {

// The user's home directory: $HOME when it is an absolute path, else the home of the user's password entry.
// Throws std::runtime_error when neither gives one.
std::filesystem::path home();

// The per-user folder for caches: $XDG_CACHE_HOME when it is an absolute path, else "~/.cache".
std::filesystem::path caches();

} // namespace Environment
} // namespace tessary::platform
