#pragma once

// Desktop programs that the platform runs on the user's behalf (the opener of files and addresses, the dialog of a
// host that cannot start) are whatever the user's PATH provides.

#include <string>
#include <string_view>

namespace tessary::platform {

// The program `name` found through PATH (a default search list when PATH is unset), as a regular file that may be
// run; empty when there is none. Empty and relative entries of PATH are skipped: they would depend on the working
// directory.
std::string findProgram(std::string_view name);

} // namespace tessary::platform
