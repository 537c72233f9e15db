#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessary::platform {

namespace Workspace {

struct OpenConfiguration {
    bool activates = true;
    bool allowsRunningApplicationSubstitution = true;
    bool createsNewApplicationInstance = false;
    std::vector<std::string> arguments;
};

// Starts the application package at `bundle` (its Contents/MacOS executable named by Info.plist's CFBundleExecutable,
// else the package name without ".app") detached from the caller: a session of its own, not the caller's child,
// standard streams on the null device unless the caller's are inherited. `completion` runs on the main RunLoop with
// a null exception pointer on success or the error (a HostError with the platform's domain and code).
void openApplication(const std::filesystem::path& bundle, const OpenConfiguration& configuration,
                     std::function<void(std::exception_ptr)> completion);

// Opens an address or a file with the desktop's opener (xdg-open); false when there is none or it fails to start.
bool openURL(const std::string& url);
// Shows files in the file manager; false when that is not possible.
bool activateFileViewerSelecting(const std::vector<std::filesystem::path>& files);

} // namespace Workspace
} // namespace tessary::platform
