#include "platform/Locale.h"
#include "tests/support/TestSupport.h"

#include <array>
#include <string>
#include <vector>

namespace tessary::platform {
namespace {

TEST(Locale, PreferredLanguagesFollowTheLocaleVariables) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, nullptr, {}},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", {"zh-CN"}},
        // LANGUAGE is a priority list of its own and comes before the locale that is in effect.
        {"fr_FR:zh_TW:en", nullptr, nullptr, "en_US.UTF-8", {"fr-FR", "zh-TW", "en", "en-US"}},
        // Only the locale in effect counts: LC_ALL overrides LC_MESSAGES, which overrides LANG.
        {nullptr, "de_DE.UTF-8", "zh_CN.UTF-8", "en_US.UTF-8", {"de-DE"}},
        {nullptr, nullptr, "zh_CN.UTF-8", "en_US.UTF-8", {"zh-CN"}},
        // An empty variable is the same as an unset one.
        {"", "", "", "zh_HK.Big5", {"zh-HK"}},
        // The C locale names no language; codeset and modifier are not part of the tag.
        {nullptr, nullptr, nullptr, "C.UTF-8", {}},
        {nullptr, "POSIX", nullptr, "zh_CN.UTF-8", {}},
        {"::en_GB@euro:", nullptr, nullptr, nullptr, {"en-GB"}},
        {nullptr, nullptr, nullptr, "sr_RS.UTF-8@latin", {"sr-RS"}},
    };
    for (const Case& c : cases) {
        test::EnvironmentGuard environment(test::localeVariables);
        environment.clear();
        const std::array<const char*, 4> values{c.language, c.lcAll, c.lcMessages, c.lang};
        std::string description;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i] != nullptr) {
                environment.set(test::localeVariables[i], values[i]);
                description += std::string(test::localeVariables[i]) + "=" + values[i] + " ";
            }
        }
        EXPECT_EQ(preferredLanguages(), c.expected) << description;
    }
}

TEST(Locale, LanguageTagDropsCodesetAndModifier) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zh_CN.UTF-8", "zh-CN"},
        {"en_US@euro", "en-US"},
        {"zh_Hans_CN", "zh-Hans-CN"},
        {"de", "de"},
        {"C", ""},
        {"POSIX", ""},
        {"C.UTF-8", ""},
        {"", ""},
    };
    for (const auto& [name, tag] : cases)
        EXPECT_EQ(languageTag(name), tag) << name;
}

} // namespace
} // namespace tessary::platform
