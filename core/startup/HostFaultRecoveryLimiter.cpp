#include "core/startup/HostFaultRecoveryLimiter.h"

#include <algorithm>

namespace tessary {

bool HostFaultRecoveryLimiter::admit(double now) {
    // An attempt exactly one window old no longer counts.
    std::erase_if(attempts_, [&](double attempt) { return attempt <= now - windowSeconds; });
    if (attempts_.size() >= maxAttempts)
        return false;
    attempts_.push_back(now);
    return true;
}

} // namespace tessary
