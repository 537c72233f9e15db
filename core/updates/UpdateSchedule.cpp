/*
 * Both decisions depend on their arguments alone; the caller supplies the time and the stored
 * preferences.
 */
#include "core/updates/UpdateSchedule.h"

namespace tessary::UpdateSchedule {

bool isDue(std::optional<Clock::time_point> lastCheck, Clock::time_point now, std::chrono::seconds checkInterval) {
    if (!lastCheck || *lastCheck > now)
        return true;
    return now - *lastCheck >= checkInterval;
}

bool shouldAnnounce(const UpdateCheck& check, const std::optional<std::string>& skipped, bool manual) {
    if (!check.available)
        return false;
    if (manual || !skipped)
        return true;
    // Compares for inequality, not order: skipping 1.2.0 silences only 1.2.0.
    return check.latest != *skipped;
}

} // namespace tessary::UpdateSchedule
