#include "platform/CStringArray.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessary::platform {
namespace {

// Short strings live inside the string objects themselves, so a pointer taken before a move would dangle if the
// array rebuilt its strings rather than handing their storage over.
TEST(CStringArray, EndsWithANullPointerAndStaysValidWhenMoved) {
    std::vector<std::string> rest{"a", std::string(100, 'b')};
    CStringArray built("program", rest);
    rest[0] = "changed";
    const CStringArray moved(std::move(built));
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_STREQ(moved.data()[0], "program");
    EXPECT_STREQ(moved.data()[1], "a");
    EXPECT_EQ(std::string(moved.data()[2]), std::string(100, 'b'));
    EXPECT_EQ(moved.data()[3], nullptr);

    const CStringArray empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.data()[0], nullptr);
}

} // namespace
} // namespace tessary::platform
