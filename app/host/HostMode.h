#pragma once

namespace tessary::HostMode {

// Runs the menu-bar host until it quits; `background` when another process started it. Returns the process status.
int run(bool background);

} // namespace tessary::HostMode
