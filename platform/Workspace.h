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
    // Linux keeps no registry of running applications, so every open starts a new instance: these two flags are
    // kept for callers written against the original platform and change nothing here.
    bool allowsRunningApplicationSubstitution = true;
    bool createsNewApplicationInstance = false;
    std::vector<std::string> arguments;
};

// Starts the application package at `bundle` (its Contents/MacOS executable named by Info.plist's CFBundleExecutable
// when that is a plain file name, else the package name without ".app") detached from the caller: a session of its
// own, not the caller's child (it is started through an intermediate process that ends at once), with exactly
// `configuration.arguments` and the caller's environment. The caller's standard descriptors 0 to 2 are inherited
// when they are open and not close-on-exec, and are the null device otherwise; every other descriptor is closed.
// Signals start with their default actions and unblocked. `completion` runs on the main RunLoop once the executable
// has started, with a null exception pointer, or with the error: a std::system_error in the generic (POSIX)
// category carrying the errno of the step that failed (ENOENT for a missing executable, EACCES for one that may not
// be run, …), which the application reports in the platform's POSIX error domain.
void openApplication(const std::filesystem::path& bundle, const OpenConfiguration& configuration,
                     std::function<void(std::exception_ptr)> completion);

// Opens an address or a file with the desktop's opener: the program "xdg-open" found through PATH, run detached
// with `url` as its one argument (never through a shell). False when there is no opener, it cannot be started, or
// `url` is empty or begins with "-" (the opener would take it for an option).
bool openURL(const std::string& url);
// Shows files in the file manager: opens the folder of each (the folders in the order first named) with the
// desktop's opener. False when that is not possible for any of them.
bool activateFileViewerSelecting(const std::vector<std::filesystem::path>& files);

} // namespace Workspace
} // namespace tessary::platform
