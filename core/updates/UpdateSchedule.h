#pragma once

#include "core/updates/UpdateRecords.h"

#include <chrono>
#include <optional>
#include <string>

namespace tessary {

// When an automatic check is due, and whether a found release is worth announcing.
namespace UpdateSchedule {

using Clock = std::chrono::system_clock;

// One day between automatic checks.
inline constexpr std::chrono::seconds interval{86400};

// Due without a last check, when the last check lies in the future (the clock went back), or once `interval` has
// passed since it.
bool isDue(std::optional<Clock::time_point> lastCheck, Clock::time_point now,
           std::chrono::seconds checkInterval = interval);

// An unavailable release is never announced; a check the user asked for always announces an available one; an
// automatic one stays quiet about the version the user skipped.
bool shouldAnnounce(const UpdateCheck& check, const std::optional<std::string>& skipped, bool manual);

} // namespace UpdateSchedule
} // namespace tessary
