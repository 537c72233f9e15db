#pragma once

namespace tessary::platform {

// Opening the application at login. On Linux the login item is an XDG autostart entry
// ($XDG_CONFIG_HOME or ~/.config, "autostart/com.veltrano.tessary.desktop") that starts the main bundle's executable
// with a marker in its environment, so that the host can tell a launch at login from a launch by the user.
namespace LoginItemService {

enum class Status { notRegistered, enabled, requiresApproval, notFound };

Status status();
// Throw std::system_error when the entry cannot be written or removed.
void registerMainApp();
void unregisterMainApp();
// Opens the desktop's settings of programs started at login; false when there is none.
bool openSystemSettingsLoginItems();

// Whether this process was started by the login item.
bool launchedAsLoginItem();

} // namespace LoginItemService
} // namespace tessary::platform
