#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The layout of the application package's resources and of the per-user data directory, the command lines of the
// two workers and the environment every child process receives. A plain value: nothing is read until
// `validateResources` is called.
class HostPaths {
public:
    using Environment = std::map<std::string, std::string>;

    // The package's bundle identifier; the driver is told it so that it attributes its work to the host.
    static constexpr std::string_view bundleID = "com.veltrano.tessary";

    // `resources` is the package's Contents/Resources directory, `home` the user's home directory.
    HostPaths(std::filesystem::path resources, const std::filesystem::path& home);

    const std::filesystem::path& resources() const { return resources_; }
    // ~/Library/Application Support/Tessary, kept at the same place as on the original platform.
    const std::filesystem::path& data() const { return data_; }

    std::filesystem::path driver() const { return resources_ / "bin/cua-driver"; }
    std::filesystem::path node() const { return resources_ / "bin/node"; }
    std::filesystem::path runtime() const { return resources_ / "runtime/host.js"; }
    std::filesystem::path cli() const { return resources_ / "bin/tessary"; }
    std::filesystem::path cliScript() const { return resources_ / "runtime/cli.js"; }
    std::filesystem::path licenses() const { return resources_ / "licenses"; }

    std::string driverSocket() const { return (data_ / "driver.sock").string(); }
    std::string runtimeSocket() const { return (data_ / "runtime.sock").string(); }

    // Arguments after the executable: `driver` runs with `driverArguments`, `node` with `runtimeArguments`.
    std::vector<std::string> driverArguments() const;
    std::vector<std::string> runtimeArguments() const;

    // Throws HostFailure::resourcesUnavailable unless `driver` and `node` are executable files and `runtime` is a
    // readable file for this process. The command-line tool and its script are not needed to run the service.
    void validateResources() const;
    // Whether `path` is a regular file (after following links) that this process may access with `mode` (X_OK,
    // R_OK), judged by the effective ids as an exec or open would be.
    static bool isAccessibleFile(const std::filesystem::path& path, int mode);

    // The environment of every child: the inherited one without driver settings, interpreter options or
    // dynamic-loader variables, plus the fixed entries that make the driver run embedded and quiet.
    static Environment childEnvironment(const Environment& inherited);

    bool operator==(const HostPaths&) const = default;

private:
    std::filesystem::path resources_;
    std::filesystem::path data_;
};

} // namespace tessary
