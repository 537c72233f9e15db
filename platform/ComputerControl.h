#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tessary::platform {

namespace ComputerControl {

// Tells the system that process `pid` starts (true) or stops (false) controlling the computer.
using Registrar = std::function<void(std::int32_t pid, bool controlling)>;

// The accessibility services library and its registration function, looked up at run time.
inline constexpr const char* servicesLibrary =
    "/System/Library/Frameworks/ApplicationServices.framework/Frameworks/HIServices.framework/HIServices";
inline constexpr const char* registrationSymbol = "_AXRegisterControlComputerAccess";

// Loads `library` and looks up `symbol` (a C function taking an int32 pid and a boolean flag). When either is
// missing (always on Linux for the system library), the registrar does nothing.
Registrar lookUp(const std::string& library = servicesLibrary, const std::string& symbol = registrationSymbol);

} // namespace ComputerControl
} // namespace tessary::platform
