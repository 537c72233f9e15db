#pragma once

#include "platform/UserDefaults.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tessary {

// The three update preferences, read from and written to the defaults store at every access so that a change made
// elsewhere (another window, another run) is never hidden by a cached copy.
class UpdatePreferences {
public:
    static constexpr const char* automaticChecksKey = "updates.automaticChecks";
    static constexpr const char* lastCheckKey = "updates.lastCheck";
    static constexpr const char* skippedVersionKey = "updates.skippedVersion";

    explicit UpdatePreferences(std::shared_ptr<platform::UserDefaults> defaults) : defaults_(std::move(defaults)) {}

    // True unless a Boolean false is stored.
    bool automaticChecks() const;
    void setAutomaticChecks(bool enabled);

    std::optional<std::chrono::system_clock::time_point> lastCheck() const;
    // Nothing removes the key.
    void setLastCheck(std::optional<std::chrono::system_clock::time_point> date);

    std::optional<std::string> skippedVersion() const;
    void setSkippedVersion(const std::optional<std::string>& version);

    const std::shared_ptr<platform::UserDefaults>& defaults() const { return defaults_; }

private:
    std::shared_ptr<platform::UserDefaults> defaults_;
};

} // namespace tessary
