#pragma once

#include <string>
#include <vector>

namespace tessary::standins {

// The runtime stand-in (runtime/host.js run by bin/node): reads the host's control lines on standard input, writes
// event lines on standard output, and serves simulated agents on its socket. `arguments` are those after the
// script path. Returns the exit status. See docs/standins.md.
int runRuntime(const std::vector<std::string>& arguments);

} // namespace tessary::standins
