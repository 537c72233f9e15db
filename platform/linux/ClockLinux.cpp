/*
 * Reads seconds as a fraction from the monotonic clock, which setting the wall clock does not
 * move.
 */
#include "platform/Clock.h"

#include <ctime>

namespace tessary::platform {

double uptime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace tessary::platform
