#pragma once

namespace tessary::platform {

// The privacy gates of the desktop: whether this process may control other apps (Accessibility) and read the
// screen (Screen Recording). Linux has no such gates, so both are granted unless the per-user policy file
// ($XDG_CONFIG_HOME or ~/.config, "tessary/permissions.json", e.g. {"accessibility":false,"screenCapture":true})
// denies one; a policy file that exists but cannot be read or understood denies both (docs/permissions.md). The
// file is read at every check. Requests show nothing.
namespace Permissions {

bool accessibilityTrusted();
// Checks without asking the user.
bool screenCaptureGranted();
// Ask the system to prompt the user (nothing to show on Linux).
void requestAccessibility();
void requestScreenCapture();

} // namespace Permissions
} // namespace tessary::platform
