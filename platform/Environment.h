#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tessary::platform {

namespace Environment {

// The calling process's environment as names and their values. An entry without "=" or with an empty name is none
// of ours to pass on and is left out; of a name given twice, the first entry counts, as getenv reads it.
std::map<std::string, std::string> variables();

// The user's home directory: $HOME when it is an absolute path, else the home of the user's password entry.
// Throws std::runtime_error when neither gives one.
std::filesystem::path home();

// The per-user folder for caches: $XDG_CACHE_HOME when it is an absolute path, else "~/.cache".
std::filesystem::path caches();

// The per-user folder for settings: $XDG_CONFIG_HOME when it is an absolute path, else "~/.config".
std::filesystem::path configuration();

} // namespace Environment
} // namespace tessary::platform
