/*
 * Maps language identifiers to Chinese or English and holds one current choice for the whole
 * process, taken from the platform's preferences on first use unless it was set before.
 */
#include "core/l10n/HostLanguage.h"

#include "platform/Locale.h"
#include "platform/Text.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tessary {
namespace {

bool namesLanguage(const std::string& normalized, std::string_view code) {
    // The hyphen check lets "zh-hant" match "zh" but not "zho".
    return normalized == code || (normalized.size() > code.size() && normalized.compare(0, code.size(), code) == 0 &&
                                  normalized[code.size()] == '-');
}

std::once_flag currentOnce;
std::atomic<HostLanguage::Value> currentValue{HostLanguage::english};

} // namespace

// Matches exactly, case included, unlike the looser matching of preferred.
std::optional<HostLanguage> HostLanguage::fromRawValue(std::string_view raw) {
    if (raw == "zh-Hans")
        return HostLanguage(chinese);
    if (raw == "en")
        return HostLanguage(english);
    return std::nullopt;
}

HostLanguage HostLanguage::preferred(const std::vector<std::string>& identifiers) {
    // The first identifier naming either language decides, others are skipped: fr-FR, zh-Hant, en
    // gives Chinese.
    for (const std::string& identifier : identifiers) {
        std::string normalized = platform::text::asciiLowercase(identifier);
        std::replace(normalized.begin(), normalized.end(), '_', '-');
        if (namesLanguage(normalized, "zh"))
            return chinese;
        if (namesLanguage(normalized, "en"))
            return english;
    }
    return english;
}

HostLanguage HostLanguage::current() {
    // Concurrent first callers wait here until the value is stored, so the relaxed load below
    // cannot miss it.
    std::call_once(currentOnce, [] { currentValue = preferred(platform::preferredLanguages()).value(); });
    return currentValue.load(std::memory_order_relaxed);
}

void HostLanguage::setCurrent(HostLanguage language) {
    // Settle the lazy first value so that a later first read cannot overwrite this assignment.
    std::call_once(currentOnce, [] {});
    currentValue = language.value();
}

} // namespace tessary
