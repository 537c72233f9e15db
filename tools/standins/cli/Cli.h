#pragma once

#include <string>
#include <vector>

namespace tessary::standins {

// The command-line script stand-in (runtime/cli.js run by bin/node, reached through bin/tessary). `arguments` are
// those after the script path. Returns the exit status.
int runCli(const std::vector<std::string>& arguments);

} // namespace tessary::standins
