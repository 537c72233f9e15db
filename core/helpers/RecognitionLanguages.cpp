/*
 * Walks the user's languages in order, splits each identifier into subtags and collects the
 * supported languages with the same base language. A script stated in the subtags, or inferred for
 * Chinese and Cantonese, then chooses among those candidates. Comparisons ignore ASCII case, but
 * the result is the supported list's own spelling.
 */
#include "core/helpers/RecognitionLanguages.h"

#include "platform/Text.h"

#include <algorithm>

namespace tessary::RecognitionLanguages {
namespace {

// Language identifiers are ASCII; the locale-independent folding keeps "I" from turning into a dotless i.
using platform::text::asciiLowercase;
using platform::text::asciiUppercase;

// Empty pieces are dropped, so "zh_Hant-TW" gives zh, Hant, TW and "--" gives an empty list.
std::vector<std::string> parts(const std::string& identifier) {
    std::vector<std::string> result;
    std::string current;
    for (const char c : identifier) {
        if (c == '-' || c == '_') {
            if (!current.empty())
                result.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before the next
            // piece.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        result.push_back(std::move(current));
    return result;
}

std::optional<std::string> scriptOf(const std::vector<std::string>& subtags, const std::string& base) {
    // Runs before the region is looked at, so an explicit script wins: "zh-Hans-HK" gives Hans.
    for (std::size_t i = 1; i < subtags.size(); ++i) {
        if (subtags[i].size() == 4)
            return subtags[i];
    }
    if (base != "zh" && base != "yue")
        return std::nullopt;
    std::string region;
    for (std::size_t i = 1; i < subtags.size(); ++i) {
        if (subtags[i].size() == 2) {
            region = asciiUppercase(subtags[i]);
            break;
        }
    }
    return region == "TW" || region == "HK" || region == "MO" ? "Hant" : "Hans";
}

} // namespace

std::optional<std::string> secondary(const std::vector<std::string>& preferred,
                                     const std::vector<std::string>& supported) {
    for (const auto& identifier : preferred) {
        const auto subtags = parts(identifier);
        if (subtags.empty())
            continue;
        const std::string base = asciiLowercase(subtags.front());
        if (base.empty() || base == "en")
            continue;

        std::vector<std::string> candidates;
        for (const auto& language : supported) {
            const std::string folded = asciiLowercase(language);
            // The hyphen keeps base "fi" from accepting "fil-PH".
            if (folded == base || folded.starts_with(base + "-"))
                candidates.push_back(language);
        }
        if (candidates.empty())
            continue;

        const auto script = scriptOf(subtags, base);
        if (!script)
            return candidates.front();
        const std::string marker = "-" + asciiLowercase(*script);
        const auto match = std::find_if(candidates.begin(), candidates.end(), [&](const std::string& language) {
            return asciiLowercase(language).find(marker) != std::string::npos;
        });
        // Script is a preference: without a match, the first candidate in supported order still
        // serves.
        return match != candidates.end() ? *match : candidates.front();
    }
    return std::nullopt;
}

} // namespace tessary::RecognitionLanguages
