#pragma once

#include "toolkit/FrontEnd.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tessary::FrontEndLoader {

// The desktop front-end for a host mode: loaded only when TESSARY_FRONTEND is not "headless", a display server
// accepts a connection and the module beside the executable starts. Otherwise nothing, and the host runs headless;
// where a person could have expected windows (a display named but not answering, a module that fails), `message`
// says so in one line.
std::shared_ptr<toolkit::DesktopFrontEnd> load(std::string& message);
// The same with the module at `module` (absolute).
std::shared_ptr<toolkit::DesktopFrontEnd> load(const std::filesystem::path& module, std::string& message);

} // namespace tessary::FrontEndLoader
