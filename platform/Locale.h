#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tessary::platform {

// The user's preferred language identifiers, most preferred first, as BCP-47 style tags ("zh-CN", "en-US").
// Read from LANGUAGE (a colon-separated list), then the first of LC_ALL, LC_MESSAGES and LANG that is set.
std::vector<std::string> preferredLanguages();

// Turns one POSIX locale name into a language tag: "zh_CN.UTF-8" -> "zh-CN", "en_US@euro" -> "en-US".
// "C" and "POSIX" name no language and give an empty string.
std::string languageTag(const std::string& localeName);

// The desktop's formatters, for the two locales the interface speaks: "zh-Hans" (any "zh" identifier) and "en"
// (every other identifier). Their texts follow the locales' standard patterns, so a pane reads as the platform's own.

// A byte count as a file size: decimal units, whole kilobytes, megabytes to one decimal, larger units to two, with
// trailing zeros dropped ("Zero KB", "1 byte", "999 bytes", "2 KB", "1.5 MB", "1.23 GB"; "零 KB", "999 字节" in
// Chinese).
std::string formatFileSize(std::int64_t bytes, const std::string& localeIdentifier);

// A moment with a medium date and a short time, in the local time zone: "Jan 5, 2025, 3:04 PM" (a narrow no-break
// space before the period of day) or "2025年1月5日 15:04".
std::string formatMediumDateShortTime(std::chrono::system_clock::time_point moment,
                                      const std::string& localeIdentifier);
// The same for a broken-down time as localtime_r gives it.
std::string formatMediumDateShortTime(const std::tm& local, const std::string& localeIdentifier);

} // namespace tessary::platform
