#pragma once

#include <deque>

namespace tessary {

// Admits at most three fault recoveries in any window of 60 seconds. Times are seconds on whatever clock the caller
// uses (the host passes the uptime clock); a refused request does not extend the window.
class HostFaultRecoveryLimiter {
public:
    static constexpr std::size_t maxAttempts = 3;
    static constexpr double windowSeconds = 60;

    HostFaultRecoveryLimiter() = default;

    bool admit(double now);

private:
    std::deque<double> attempts_;
};

} // namespace tessary
