#include "core/base/JSONDecoding.h"
#include "tests/support/TestSupport.h"

#include <array>
#include <string_view>

namespace tessary::json {
namespace {

using namespace std::string_view_literals;

constexpr std::array keys{"a"sv, "b"sv, "c"sv};

TEST(ObjectReader, KeyTableReadsLikeAPlainReaderInAnyOrder) {
    const Json value = parse(R"({"c":"3","a":1,"b":null,"x":true})");
    const ObjectReader plain(value);
    const ObjectReader indexed(value, keys);
    // Out of table order, repeated, absent, null and not in the table at all.
    for (const ObjectReader* reader : {&plain, &indexed}) {
        EXPECT_EQ(reader->optionalString("c"), "3");
        EXPECT_EQ(reader->optionalString("c"), "3");
        EXPECT_EQ(reader->requiredInteger<int>("a"), 1);
        EXPECT_FALSE(reader->has("b"));
        EXPECT_EQ(reader->optionalBool("x"), true);
        EXPECT_FALSE(reader->has("y"));
        EXPECT_THROW(reader->requiredString("b"), DecodingError);
        EXPECT_THROW(reader->requiredString("a"), DecodingError);
    }
    // A runtime-built key equal to a table entry is found too.
    const std::string dynamicKey = "c";
    EXPECT_EQ(indexed.optionalString(dynamicKey), "3");
}

TEST(ObjectReader, ConsumingReaderMovesStringsOut) {
    Json value = parse(R"({"a":"a long string that does not fit inline","b":["x","y"],"c":{"a":"nested"}})");
    const ObjectReader reader = ObjectReader::consuming(value, keys);
    EXPECT_EQ(reader.requiredString("a"), "a long string that does not fit inline");
    EXPECT_EQ(reader.requiredStringArray("b"), (std::vector<std::string>{"x", "y"}));
    const ObjectReader nested = reader.nested(reader.required("c"), keys, "c");
    EXPECT_EQ(nested.requiredString("a"), "nested");
    EXPECT_EQ(value["a"], "");
    EXPECT_EQ(value["b"][0], "");
    EXPECT_EQ(value["c"]["a"], "");

    // A plain reader leaves the document as it was.
    const Json untouched = parse(R"({"a":"kept"})");
    EXPECT_EQ(ObjectReader(untouched, keys).requiredString("a"), "kept");
    EXPECT_EQ(untouched["a"], "kept");
}

} // namespace
} // namespace tessary::json
