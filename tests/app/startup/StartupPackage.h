#pragma once

// A development package made inside a test, a host's data folder and the pieces a host leaves there, for tests of
// the ensure-running mode.

#include "core/base/HostPaths.h"
#include "core/startup/HostStartupState.h"
#include "core/startup/HostStartupStore.h"
#include "platform/FileDescriptor.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary::test {

inline void writeMode(const std::filesystem::path& path, const std::string& bytes, std::filesystem::perms mode) {
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, bytes);
    std::filesystem::permissions(path, mode);
}

inline constexpr auto executableMode = std::filesystem::perms(0755);
inline constexpr auto readableMode = std::filesystem::perms(0644);

inline const std::string infoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleIdentifier</key><string>com.veltrano.tessary</string>
    <key>CFBundleShortVersionString</key><string>1.0.0</string>
    <key>CFBundleVersion</key><string>1</string>
    <key>CFBundleExecutable</key><string>TessaryHost</string>
</dict>
</plist>
)";

// <root>/Tessary.app with everything a valid package holds. Its executable is a copy of `executable`, or a
// symbolic link to it when `link` is set (a test process standing in for the package's own executable).
class StartupPackage {
public:
    StartupPackage(const std::filesystem::path& root, const std::filesystem::path& executable, bool link) {
        app_ = root / "Tessary.app";
        std::filesystem::create_directories(app_ / "Contents/MacOS");
        writeMode(app_ / "Contents/Info.plist", infoPlist, readableMode);
        if (link) {
            std::filesystem::create_symlink(executable, this->executable());
        } else {
            std::filesystem::copy_file(executable, this->executable());
            std::filesystem::permissions(this->executable(), executableMode);
        }
        const std::filesystem::path resources = app_ / "Contents/Resources";
        writeMode(resources / "bin/cua-driver", "#!/bin/sh\nexit 0\n", executableMode);
        writeMode(resources / "bin/node", "#!/bin/sh\nexit 0\n", executableMode);
        writeMode(resources / "bin/tessary", "#!/bin/sh\nexit 0\n", executableMode);
        writeMode(resources / "runtime/host.js", "// runtime\n", readableMode);
        writeMode(resources / "runtime/cli.js", "// command line\n", readableMode);
        writeMode(resources / "build-receipt.json", R"({"owner":"tessary-package-v1","version":"1.0.0"})",
                  readableMode);
    }

    const std::filesystem::path& app() const { return app_; }
    std::filesystem::path executable() const { return app_ / "Contents/MacOS/TessaryHost"; }
    std::filesystem::path resources() const { return app_ / "Contents/Resources"; }
    // The executable as the running process reports it: symbolic links resolved.
    std::string resolvedExecutable() const { return std::filesystem::canonical(executable()).string(); }

private:
    std::filesystem::path app_;
};

// The data folder of `home`, made private the way a host makes it.
inline std::filesystem::path dataFolder(const std::filesystem::path& home) {
    const std::filesystem::path data = HostPaths({}, home).data();
    std::filesystem::create_directories(data);
    std::filesystem::permissions(home / "Library", std::filesystem::perms(0700));
    std::filesystem::permissions(home / "Library/Application Support", std::filesystem::perms(0700));
    std::filesystem::permissions(data, std::filesystem::perms(0700));
    return data;
}

// A process that does nothing until it is ended: stands in for a host or a worker that is alive.
class IdleProcess {
public:
    explicit IdleProcess(const std::string& executable = "/bin/sleep",
                         const std::vector<std::string>& arguments = {"600"}) {
        if (spawnProcess(pid_, executable, arguments, {}, nullptr) != 0)
            throw std::runtime_error("posix_spawn " + executable);
    }
    ~IdleProcess() { end(); }
    IdleProcess(const IdleProcess&) = delete;
    IdleProcess& operator=(const IdleProcess&) = delete;

    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitForProcess(pid_);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

} // namespace tessary::test
