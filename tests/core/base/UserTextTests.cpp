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
        {"e\xCC\x81"
         "x",
         1, "e\xCC\x81"},
        {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD"
         "!",
         1, "\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD"},
        // A family joined by zero-width joiners stays whole.
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
         "z",
         1, "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
        {"\xE6\x96\x87\xE5\xAD\x97\xE8\xAF\x86", 2, "\xE6\x96\x87\xE5\xAD\x97"},
        {"\r\nab", 1, "\r\n"},
        // Bytes that are not UTF-8 count one each and are kept.
        {"\xFF\xFE"
         "a",
         2, "\xFF\xFE"},
    };
    for (const auto& example : cases)
        EXPECT_EQ(UserText::prefix(example.text, example.count), example.expected) << example.text;
}

TEST(UserText, TrimmedRemovesWhiteSpaceAndLineEndsAtBothEnds) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},
        {" \t\r\n ", ""},
        {"  alice ", "alice"},
        {"\nmy agent\t", "my agent"},
        // No-break, ideographic and line-separator spaces and the next-line character count as white space too.
        {"\xC2\xA0"
         "caf\xC3\xA9"
         "\xE3\x80\x80",
         "caf\xC3\xA9"},
        {"\xE2\x80\xA8x\xC2\x85", "x"},
        // Inside the text nothing changes, and an invalid byte is text, not space.
        {" a  b ", "a  b"},
        {" \xFF ", "\xFF"},
    };
    for (const auto& example : cases)
        EXPECT_EQ(UserText::trimmed(example.text), example.expected) << example.text;
}

TEST(UserText, SearchKeyIgnoresCaseAccentsAndNormalForm) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"ALICE", "alice"},
        {"Caf\xC3\xA9", "cafe"},  // precomposed é
        {"Cafe\xCC\x81", "cafe"}, // e and a combining acute accent
        {"\xC3\x85ngstr\xC3\xB6m", "angstrom"},
        {"Stra\xC3\x9F"
         "e",
         "strasse"}, // full folding: ß is ss
        // No Turkish rule: a capital I is always i, whatever the language of the machine.
        {"I", "i"},
        {"\xE1\xBA\x9E", "ss"},                                                   // capital sharp s
        {"\xCE\x8C\xCE\xA3\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83\xCE\xBF\xCF\x83"}, // ΌΣΟΣ: όσος without tonos, σ
        // Hangul syllables stay whole, so one syllable does not match part of another.
        {"\xEA\xB0\x81", "\xEA\xB0\x81"},
        {"\xE5\xAE\xA2\xE6\x88\xB7", "\xE5\xAE\xA2\xE6\x88\xB7"},
        // Spacing marks are vowels in Devanagari, not accents: they stay.
        {"\xE0\xA4\x95\xE0\xA4\xBF", "\xE0\xA4\x95\xE0\xA4\xBF"},
        {"a\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& example : cases)
        EXPECT_EQ(UserText::searchKey(example.text), example.expected) << example.text;
}

} // namespace
} // namespace tessary
