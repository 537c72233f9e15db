/*
 * Checks that new identifiers come out in one fixed text form, that parsing accepts that form in
 * either letter case and refuses near misses, and that the uptime clock does not run backwards.
 */
#include "platform/Clock.h"
#include "platform/UUID.h"
#include "tests/support/TestSupport.h"

#include <set>

namespace tessary::platform {
namespace {

TEST(UUID, NewIdentifiersAreCanonicalUpperCaseVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = UUID().string();
        ASSERT_EQ(text.size(), 36u);
        // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, so it is the first digit of
        // the third group, which carries the version.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(text.find_first_of("89AB", 19), std::string::npos);
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, ParsesEitherCaseAndRejectsOtherForms) {
    const auto upper = UUID::parse("0F2A6B8C-1D3E-4F50-8A9B-ACBDCEDFE0F1");
    const auto lower = UUID::parse("0f2a6b8c-1d3e-4f50-8a9b-acbdcedfe0f1");
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(lower->string(), "0F2A6B8C-1D3E-4F50-8A9B-ACBDCEDFE0F1");
    // The underscore and the leading G keep the length at 36, so a length check alone would let
    // them through.
    for (const char* bad : {"", "0F2A6B8C1D3E4F508A9BACBDCEDFE0F1", "0F2A6B8C-1D3E-4F50-8A9B-ACBDCEDFE0F",
                            "0F2A6B8C-1D3E-4F50-8A9B-ACBDCEDFE0F1 ", "0F2A6B8C-1D3E-4F50-8A9B_ACBDCEDFE0F1",
                            "GF2A6B8C-1D3E-4F50-8A9B-ACBDCEDFE0F1", "{0F2A6B8C-1D3E-4F50-8A9B-ACBDCEDFE0F}"})
        EXPECT_FALSE(UUID::parse(bad)) << bad;
}

TEST(Clock, UptimeNeverGoesBack) {
    const double first = uptime();
    EXPECT_GT(first, 0.0);
    EXPECT_GE(uptime(), first);
}

} // namespace
} // namespace tessary::platform
