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

namespace tessary::platform {
namespace {

TEST(Locale, FileSizesUseDecimalUnitsWithTheirUsualPrecision) {
    struct Case {
        std::int64_t bytes;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {0, "Zero KB", "零 KB"},
        {1, "1 byte", "1 字节"},
        {999, "999 bytes", "999 字节"},
        {1000, "1 KB", "1 KB"},
        {1499, "1 KB", "1 KB"},
        {1500, "2 KB", "2 KB"},
        {123456, "123 KB", "123 KB"},
        // Rounding up to a thousand of one unit moves on to the next.
        {999999, "1 MB", "1 MB"},
        {1000000, "1 MB", "1 MB"},
        // Halfway rounds to even, as the desktop's number formatting does.
        {1250000, "1.2 MB", "1.2 MB"},
        {1350000, "1.4 MB", "1.4 MB"},
        {12345678, "12.3 MB", "12.3 MB"},
        {1234567890, "1.23 GB", "1.23 GB"},
        {1500000000, "1.5 GB", "1.5 GB"},
        {2000000000000, "2 TB", "2 TB"},
        {INT64_MAX, "9.22 EB", "9.22 EB"},
        {-1500000, "-1.5 MB", "-1.5 MB"},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(formatFileSize(item.bytes, "en"), item.english) << item.bytes;
        EXPECT_EQ(formatFileSize(item.bytes, "zh-Hans"), item.chinese) << item.bytes;
    }
    // Any other language reads as English.
    EXPECT_EQ(formatFileSize(2, "fr"), "2 bytes");
}

TEST(Locale, DatesHaveAMediumDateAndAShortTimeInTheLocalesPattern) {
    auto moment = [](int year, int month, int day, int hour, int minute) {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        return local;
    };
    struct Case {
        std::tm local;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {moment(1970, 1, 1, 0, 0), "Jan 1, 1970, 12:00\u202fAM", "1970年1月1日 00:00"},
        {moment(2025, 1, 5, 3, 4), "Jan 5, 2025, 3:04\u202fAM", "2025年1月5日 03:04"},
        {moment(2025, 1, 1, 12, 0), "Jan 1, 2025, 12:00\u202fPM", "2025年1月1日 12:00"},
        {moment(2023, 11, 14, 22, 13), "Nov 14, 2023, 10:13\u202fPM", "2023年11月14日 22:13"},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(formatMediumDateShortTime(item.local, "en"), item.english);
        EXPECT_EQ(formatMediumDateShortTime(item.local, "zh-Hans"), item.chinese);
    }

    // A moment is shown in the local time zone.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(formatMediumDateShortTime(std::chrono::system_clock::from_time_t(1736089440), "en"),
              "Jan 5, 2025, 3:04\u202fPM");
    setenv("TZ", "CST-8", 1); // POSIX form: no time-zone database needed
    tzset();
    EXPECT_EQ(formatMediumDateShortTime(std::chrono::system_clock::from_time_t(1736089440), "zh-Hans"),
              "2025年1月5日 23:04");
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
} // namespace tessary::platform
