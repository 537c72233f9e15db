#include "desktop/QtFrontEnd.h"

#include <exception>
#include <string>

// The entry point that the executable looks up by name (toolkit::desktopFrontEndEntryPoint). Nothing escapes it:
// the executable and this module each carry their own C++ runtime.
extern "C" __attribute__((visibility("default"))) tessary::toolkit::DesktopFrontEnd*
tessary_desktop_front_end_v1(const tessary::platform::DisplayServer* server, std::string* problem);

tessary::toolkit::DesktopFrontEnd* tessary_desktop_front_end_v1(const tessary::platform::DisplayServer* server,
                                                                std::string* problem) {
    std::string why;
    try {
        if (server != nullptr)
            if (auto frontEnd = tessary::desktop::QtFrontEnd::make(*server, why))
                return frontEnd.release();
    } catch (const std::exception& error) {
        why = error.what();
    } catch (...) {
        why = "an unknown error";
    }
    if (problem != nullptr)
        *problem = why.empty() ? "no display server" : why;
    return nullptr;
}
