#include "core/base/UserText.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(UserText, PrefixCountsUserPerceivedCharacters) {
    const struct {
        const char* text;
        std::size_t count;
        const char* expected;
    } cases[] = {
        {"", 5, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        // "e" with a combining acute accent is one character; so is a flag of two regional indicators.
        {"e\xCC\x81" "x", 1, "e\xCC\x81"},
        {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD" "!", 1, "\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD"},
        // A family joined by zero-width joiners stays whole.
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7" "z", 1, "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
        {"\xE6\x96\x87\xE5\xAD\x97\xE8\xAF\x86", 2, "\xE6\x96\x87\xE5\xAD\x97"},
        {"\r\nab", 1, "\r\n"},
        // Bytes that are not UTF-8 count one each and are kept.
        {"\xFF\xFE" "a", 2, "\xFF\xFE"},
    };
    for (const auto& example : cases)
        EXPECT_EQ(UserText::prefix(example.text, example.count), example.expected) << example.text;
}

} // namespace
} // namespace tessary
