#pragma once

#include <string>
#include <vector>

namespace tessary::platform {

// The user's preferred language identifiers, most preferred first, as BCP-47 style tags ("zh-CN", "en-US").
// Read from LANGUAGE (a colon-separated list), then the first of LC_ALL, LC_MESSAGES and LANG that is set.
std::vector<std::string> preferredLanguages();

// Turns one POSIX locale name into a language tag: "zh_CN.UTF-8" -> "zh-CN", "en_US@euro" -> "en-US".
// "C" and "POSIX" name no language and give an empty string.
std::string languageTag(const std::string& localeName);

} // namespace tessary::platform
