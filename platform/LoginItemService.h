#pragma once

#include <filesystem>

namespace tessary::platform {

// Opening the application at login. On Linux the login item is an XDG autostart entry
// ($XDG_CONFIG_HOME or ~/.config, "autostart/com.veltrano.tessary.desktop") that starts the main bundle's executable
// with a marker in its environment, so that the host can tell a launch at login from a launch by the user. The entry
// is described in docs/login-item.md.
namespace LoginItemService {

// notRegistered: no entry, or one for another executable; enabled: an entry for this executable that the desktop
// runs; requiresApproval: an entry for this executable that the user switched off in the desktop's settings
// (Hidden or X-GNOME-Autostart-enabled=false); notFound: this process does not run from an application package.
enum class Status { notRegistered, enabled, requiresApproval, notFound };

Status status();
// Throw std::system_error when the entry cannot be written or removed (ENOENT when this process does not run from
// an application package, EINVAL when its path cannot be written in an entry: it holds "=" or a control character).
void registerMainApp();
// Removing an entry that does not exist does nothing.
void unregisterMainApp();
// Opens the folder of the autostart entries in the file manager (the desktop's settings of programs started at login
// differ from one desktop to the next); false when that is not possible.
bool openSystemSettingsLoginItems();

// The same for the application whose executable is at `executable` (for tests; the main app's is its running
// executable, when that lies in an application package).
Status status(const std::filesystem::path& executable);
void registerApp(const std::filesystem::path& executable);
void unregisterApp(const std::filesystem::path& executable);

// The environment variable that marks a launch at login, and the entry's file.
inline constexpr const char* launchMarker = "TESSARY_LAUNCHED_AS_LOGIN_ITEM";
std::filesystem::path entryPath();

// Whether this process was started by the login item. The first call reads the marker and removes it from the
// environment, so that programs this process starts do not inherit it; call it first on the main thread while the
// process starts, before other threads read the environment.
bool launchedAsLoginItem();

} // namespace LoginItemService
} // namespace tessary::platform
