/*
 * Joins a fixed address prefix to an anchor; every permission other than accessibility gets the
 * screen capture anchor.
 */
#include "platform/Permissions.h"

namespace tessary::platform::Permissions {

std::string privacySettingsAddress(Permission permission) {
    const char* anchor = permission == Permission::accessibility ? "Privacy_Accessibility" : "Privacy_ScreenCapture";
    return std::string("x-apple.systempreferences:com.apple.preference.security?") + anchor;
}

} // namespace tessary::platform::Permissions
