#include "platform/Locale.h"
#include "tests/support/TestSupport.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tessary::platform {
namespace {

// Clears the locale variables for one test and puts them back afterwards.
class LocaleEnvironment {
public:
    LocaleEnvironment() {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (const char* value = std::getenv(names[i]))
                saved_[i] = value;
            unsetenv(names[i]);
        }
    }
    ~LocaleEnvironment() {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (saved_[i])
                setenv(names[i], saved_[i]->c_str(), 1);
            else
                unsetenv(names[i]);
        }
    }

    static constexpr std::array<const char*, 4> names{"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

private:
    std::array<std::optional<std::string>, 4> saved_;
};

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
        LocaleEnvironment environment;
        const std::array<const char*, 4> values{c.language, c.lcAll, c.lcMessages, c.lang};
        std::string description;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i] != nullptr) {
                setenv(LocaleEnvironment::names[i], values[i], 1);
                description += std::string(LocaleEnvironment::names[i]) + "=" + values[i] + " ";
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
