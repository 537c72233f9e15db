/*
 * Maps each preference to one key of the shared store and keeps no state besides the store
 * pointer. The two optional preferences express "nothing" by removing their key, so no marker
 * value is ever stored for it.
 */
#include "core/updates/UpdatePreferences.h"

namespace tessary {

bool UpdatePreferences::automaticChecks() const {
    return defaults_->boolean(automaticChecksKey).value_or(true);
}

void UpdatePreferences::setAutomaticChecks(bool enabled) {
    defaults_->setBoolean(automaticChecksKey, enabled);
}

std::optional<std::chrono::system_clock::time_point> UpdatePreferences::lastCheck() const {
    return defaults_->date(lastCheckKey);
}

void UpdatePreferences::setLastCheck(std::optional<std::chrono::system_clock::time_point> date) {
    // Passing nothing makes isDue treat the next automatic check as due at once.
    if (date)
        defaults_->setDate(lastCheckKey, *date);
    else
        defaults_->remove(lastCheckKey);
}

std::optional<std::string> UpdatePreferences::skippedVersion() const {
    return defaults_->string(skippedVersionKey);
}

void UpdatePreferences::setSkippedVersion(const std::optional<std::string>& version) {
    if (version)
        defaults_->setString(skippedVersionKey, *version);
    else
        defaults_->remove(skippedVersionKey);
}

} // namespace tessary
