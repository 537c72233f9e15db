#include "platform/PropertyList.h"
#include "tests/support/TestSupport.h"

#include <cstring>

namespace tessary::platform {
namespace {

using namespace PropertyList;

Value sample() {
    return Dictionary{
        {"text", "héllo <&> \xE4\xBD\xA0\xE5\xA5\xBD"},
        {"empty", ""},
        {"yes", true},
        {"no", false},
        {"integer", std::int64_t{-42}},
        {"large", std::int64_t{1} << 40},
        {"real", 0.25},
        {"date", Date(std::chrono::seconds(1700000000))},
        {"before2001", Date(std::chrono::seconds(946684800))},
        {"data", Data{std::string("\0\x01\xFFz", 4)}},
        {"array", Array{"a", std::int64_t{1}, Array{}, Dictionary{}}},
        {"nested", Dictionary{{"inner", Dictionary{{"deep", true}}}}},
    };
}

TEST(PropertyList, EveryTypeSurvivesBothFormats) {
    const Value value = sample();
    const std::string xml = toXML(value);
    EXPECT_TRUE(xml.starts_with("<?xml")) << xml;
    EXPECT_EQ(parse(xml), value);
    const std::string binary = toBinary(value);
    EXPECT_TRUE(binary.starts_with("bplist00"));
    EXPECT_EQ(parse(binary), value);

    // The binary format keeps parts of a second, XML whole seconds, as on the original platform.
    const Date precise = Date(std::chrono::seconds(1700000000) + std::chrono::microseconds(123456));
    EXPECT_EQ(parse(toBinary(precise)), Value(precise));
    EXPECT_EQ(parse(toXML(precise)), Value(Date(std::chrono::seconds(1700000000))));
}

// Found by fuzzing: a date before 2001 with a part of a second came back mirrored about its whole second (1.25 s
// before 2001 as 0.75 s before it), and moved again with every write.
TEST(PropertyList, DatesBefore2001KeepTheirPartsOfASecond) {
    using std::chrono::microseconds;
    const Date reference{std::chrono::seconds(978307200)};
    // Fractions exact in binary: the library's own truncation to whole microseconds is another matter.
    for (const auto offset : {microseconds(-1'250'000), microseconds(-11'529'500'000), microseconds(-2'000'000),
                              microseconds(-1'000'001), microseconds(250'000)}) {
        const Value date = Date(reference + offset);
        EXPECT_EQ(parse(toBinary(date)), date) << offset.count();
        EXPECT_EQ(parse(toBinary(Array{date, Dictionary{{"when", date}}})),
                  (Value(Array{date, Dictionary{{"when", date}}})))
            << offset.count();
    }
    // Within the second right before 2001 the list cannot tell the sign of the fraction: such a date is written with
    // its whole second only, as XML does, and a list that holds one is refused when read.
    EXPECT_EQ(parse(toBinary(Date(reference - microseconds(250'000)))),
              Value(Date(reference - std::chrono::seconds(1))));
    std::string bytes = toBinary(Date(reference - std::chrono::seconds(1)));
    ASSERT_EQ(bytes[8], '\x33');
    const double inside = -0.25;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &inside, sizeof bits);
    for (int i = 0; i < 8; ++i)
        bytes[9 + i] = static_cast<char>(bits >> (56 - 8 * i));
    EXPECT_FALSE(parse(bytes).has_value());
}

TEST(PropertyList, ReadsTheXMLThatToolsWrite) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<!-- a comment with <dict> in it -->
	<key>CFBundleIdentifier</key>
	<string>com.veltrano.tessary</string>
	<key>Flag</key>
	<true/>
	<key>Count</key>
	<integer>7</integer>
	<key>When</key>
	<date>2023-11-14T22:13:20Z</date>
	<key>List</key>
	<array/>
</dict>
</plist>
)";
    const auto value = parse(xml);
    ASSERT_TRUE(value.has_value());
    const auto* dictionary = value->get<Dictionary>();
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary->at("CFBundleIdentifier"), Value("com.veltrano.tessary"));
    EXPECT_EQ(dictionary->at("Flag"), Value(true));
    EXPECT_EQ(dictionary->at("Count"), Value(std::int64_t{7}));
    EXPECT_EQ(dictionary->at("When"), Value(Date(std::chrono::seconds(1700000000))));
    EXPECT_EQ(dictionary->at("List"), Value(Array{}));
}

std::string nestedXML(int depth) {
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i)
        xml += i % 2 ? "<array>" : "<dict><key>k</key>";
    for (int i = depth - 1; i >= 0; --i)
        xml += i % 2 ? "</array>" : "</dict>";
    return xml + "</plist>";
}

Value nestedArrays(int depth) {
    Value value = Array{};
    for (int i = 1; i < depth; ++i) {
        Array outer;
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

TEST(PropertyList, BrokenOrHostileInputGivesNothing) {
    const std::string good = toBinary(sample());
    const std::vector<std::pair<std::string, std::string>> cases{
        {"empty", ""},
        {"text", "hello"},
        {"unclosed", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string>"},
        {"unknown element", "<plist version=\"1.0\"><dict><key>a</key><thing/></dict></plist>"},
        {"truncated binary", good.substr(0, good.size() - 9)},
        {"binary header only", "bplist00"},
        {"damaged trailer", good.substr(0, good.size() - 32) + std::string(32, '\xFF')},
        {"too deep XML", nestedXML(65)},
        {"too deep binary", toBinary(nestedArrays(100))},
        {"far too deep XML", nestedXML(200000)},
        {"far too deep binary", toBinary(nestedArrays(5000))},
        {"binary date far beyond 2069",
         [] {
             // A list of one date, the first object after the header, its seconds from 2001 replaced by 2^40.
             std::string bytes = toBinary(Date(std::chrono::seconds(1700000000)));
             EXPECT_EQ(bytes[8], '\x33');
             bytes.replace(9, 8, std::string("\x42\x70\x00\x00\x00\x00\x00\x00", 8));
             return bytes;
         }()},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(parse(bytes).has_value()) << name;
    EXPECT_TRUE(parse(nestedXML(64)).has_value());
    EXPECT_TRUE(parse(toBinary(nestedArrays(60))).has_value());
}

// A string holding a NUL used to end the process in the library's own accessor (found by fuzzing); such a list is
// not well-formed and gives nothing.
TEST(PropertyList, AStringWithANulOrNotUTF8GivesNothing) {
    using namespace std::string_literals;
    EXPECT_FALSE(parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>a\0b</string></plist>"s).has_value());
    EXPECT_FALSE(parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>\0</string></dict>"
                       "</plist>"s)
                     .has_value());
    EXPECT_FALSE(parse("<plist version=\"1.0\"><dict><key>a\0</key><true/></dict></plist>"s).has_value());
    EXPECT_FALSE(parse("<plist version=\"1.0\"><dict><key>a&#x00;</key><true/></dict></plist>"s).has_value());
    EXPECT_FALSE(parse("<plist version=\"1.0\"><string>&#0;</string></plist>"s).has_value());
    EXPECT_TRUE(parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>ab&#10;</string></plist>"s).has_value());
    // Nor has one a text that is not UTF-8, which could not be written back as it was read.
    EXPECT_FALSE(parse("<plist version=\"1.0\"><string>a\xBE\x8A</string></plist>"s).has_value());
    EXPECT_FALSE(parse("<plist version=\"1.0\"><dict><key>\xFF</key><true/></dict></plist>"s).has_value());
}

} // namespace
} // namespace tessary::platform
