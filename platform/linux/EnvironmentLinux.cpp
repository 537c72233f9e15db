/*
 * Reads the process environment and derives the user's folders from it. The cache and
 * configuration folders each come from their XDG variable when it holds an absolute path, and
 * otherwise from home(), whose exception then passes through to the caller. home() itself prefers
 * HOME and falls back to the password database.
 */
#include "platform/Environment.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <string_view>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessary::platform {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

} // namespace

std::map<std::string, std::string> Environment::variables() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const auto equals = variable.find('=');
        // Splits at the first '=', so "A=b=c" gives "A" and "b=c". Entries without '=' or with an
        // empty name are dropped, and emplace keeps the first of duplicate names.
        if (equals != std::string_view::npos && equals > 0)
            variables.emplace(variable.substr(0, equals), variable.substr(equals + 1));
    }
    return variables;
}

std::filesystem::path Environment::home() {
    if (auto home = absoluteVariable("HOME"))
        return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small. The strings of `entry` lie inside `buffer`, so the
    // path must be copied out before it is destroyed.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        throw std::runtime_error("the user has no home directory");
    return std::filesystem::path(found->pw_dir);
}

std::filesystem::path Environment::caches() {
    if (auto caches = absoluteVariable("XDG_CACHE_HOME"))
        return *caches;
    return home() / ".cache";
}

std::filesystem::path Environment::configuration() {
    if (auto configuration = absoluteVariable("XDG_CONFIG_HOME"))
        return *configuration;
    return home() / ".config";
}

} // namespace tessary::platform
