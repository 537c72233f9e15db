#pragma once

namespace tessary::platform {

// Seconds on the system uptime clock (CLOCK_MONOTONIC). Every deadline uses it; wall-clock time never does, so a
// change of the system clock cannot stretch or cut a wait.
double uptime();

} // namespace tessary::platform
