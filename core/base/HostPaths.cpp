/*
 * Builds the workers' command lines and the children's environment, and checks that the packaged
 * files can be used. Both command lines take the driver socket from the same function, so the
 * runtime is pointed at the very path the driver is told to serve.
 */
#include "core/base/HostPaths.h"

#include "core/base/HostFailure.h"

#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tessary {
namespace {

bool hasDroppedPrefix(const std::string& name) {
    // Case-sensitive on purpose: only the exact spellings configure the driver, the interpreter and the loader.
    static constexpr std::array<std::string_view, 3> prefixes{"CUA_", "NODE_", "DYLD_"};
    for (std::string_view prefix : prefixes) {
        // A name shorter than the prefix compares unequal, so "CUA" is kept while "CUA_X" is
        // dropped.
        if (name.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

} // namespace

HostPaths::HostPaths(std::filesystem::path resources, const std::filesystem::path& home)
    : resources_(std::move(resources)), data_(home / "Library/Application Support/Tessary") {}

std::vector<std::string> HostPaths::driverArguments() const {
    return {"serve", "--embedded", "--parent-liveness-stdio", "--socket", driverSocket()};
}

// The script comes first because node is the executable and takes it as its argument.
std::vector<std::string> HostPaths::runtimeArguments() const {
    return {runtime().string(), "--socket",   runtimeSocket(), "--driver-socket",
            driverSocket(),     "--data-dir", data_.string()};
}

void HostPaths::validateResources() const {
    // The runtime is a script that node reads, so it needs read permission rather than execute
    // permission.
    if (!isAccessibleFile(driver(), X_OK) || !isAccessibleFile(node(), X_OK) || !isAccessibleFile(runtime(), R_OK))
        throw HostFailure(HostFailure::resourcesUnavailable);
}

HostPaths::Environment HostPaths::childEnvironment(const Environment& inherited) {
    Environment environment;
    for (const auto& [name, value] : inherited) {
        if (!hasDroppedPrefix(name))
            environment.emplace(name, value);
    }
    // These entries must be set after the filter, which would drop the CUA_ names; assignment also
    // replaces an inherited DO_NOT_TRACK.
    environment["CUA_DRIVER_EMBEDDED"] = "1";
    environment["CUA_DRIVER_HOST_BUNDLE_ID"] = std::string(bundleID);
    environment["CUA_DRIVER_PERMISSION_MODE"] = "standard";
    environment["DO_NOT_TRACK"] = "1";
    environment["CUA_DRIVER_RS_TELEMETRY_ENABLED"] = "false";
    environment["CUA_DRIVER_RS_UPDATE_CHECK"] = "false";
    return environment;
}

bool HostPaths::isAccessibleFile(const std::filesystem::path& path, int mode) {
    struct stat status {};
    // Checked first because a directory can also pass an X_OK test.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

} // namespace tessary
