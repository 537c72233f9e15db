#pragma once

#include <string>

namespace tessary::platform {

// The privacy gates of the desktop: whether this process may control other apps (Accessibility) and read the
// screen (Screen Recording). Linux has no such gates, so both are granted unless the per-user policy file
// ($XDG_CONFIG_HOME or ~/.config, "tessary/permissions.json", e.g. {"accessibility":false,"screenCapture":true})
// denies one; a policy file that exists but cannot be read or understood denies both (docs/permissions.md). The
// file is read at every check. Requests show nothing.
namespace Permissions {

enum class Permission { accessibility, screenCapture };

bool accessibilityTrusted();
// Checks without asking the user.
bool screenCaptureGranted();
// Ask the system to prompt the user (nothing to show on Linux).
void requestAccessibility();
void requestScreenCapture();

// Where the person changes `permission`: an address or a path for the workspace's opener (Workspace::openURL).
// On Linux the folder that holds the policy file, or, while there is none, the folder it is made in; empty when
// there is no home to hold either.
std::string settingsLocation(Permission permission);

// The page of the macOS System Settings where the person allows `permission` to an app
// ("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"): what settingsLocation gives
// on macOS. Nothing here opens it; Linux has no such page.
std::string privacySettingsAddress(Permission permission);

} // namespace Permissions
} // namespace tessary::platform
