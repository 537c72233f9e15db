#include "core/helpers/RecognizedLine.h"
#include "tests/support/TestSupport.h"

#include <nlohmann/json.hpp>

namespace tessary {
namespace {

std::vector<std::string> texts(const std::vector<RecognizedLine>& lines) {
    std::vector<std::string> result;
    for (const auto& line : lines)
        result.push_back(line.text);
    return result;
}

TEST(RecognizedLine, ConvertsNormalizedBoxesToTopLeftPixels) {
    struct Case {
        const char* name;
        platform::NormalizedRect box;
        double imageWidth, imageHeight;
        double x, y, width, height;
    };
    const std::vector<Case> cases{
        {"plain", {0.25, 0.5, 0.5, 0.25}, 1000, 400, 250, 100, 500, 100},
        {"past the right edge", {0.5, 0, 0.7, 0.5}, 1000, 400, 500, 200, 500, 200},
        {"below and left of the image", {-0.5, -0.25, 1, 0.5}, 1000, 400, 0, 300, 500, 100},
        {"negative size is standardized", {0.75, 0.75, -0.5, -0.5}, 1000, 400, 250, 100, 500, 200},
        {"whole image", {0, 0, 1, 1}, 480, 120, 0, 0, 480, 120},
        {"entirely outside", {1.5, 1.5, 0.5, 0.5}, 100, 100, 100, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const RecognizedLine line("t", c.box, c.imageWidth, c.imageHeight);
        EXPECT_EQ(line, RecognizedLine("t", c.x, c.y, c.width, c.height)) << c.name;
    }
}

TEST(RecognizedLine, WholePixelBoxesSurviveTheRoundTripThroughNormalizedCoordinates) {
    for (const double height : {120.0, 333.0, 1080.0, 2999.0}) {
        for (double top = 0; top < height; top += 7) {
            const double bottom = std::min(height, top + 29);
            const platform::NormalizedRect box{17 / 640.0, (height - bottom) / height, 171 / 640.0,
                                               (bottom - top) / height};
            const RecognizedLine line("t", box, 640, height);
            ASSERT_EQ(line, RecognizedLine("t", 17, top, 171, bottom - top)) << top << " of " << height;
        }
    }
}

TEST(RecognizedLine, OrdersRowsTopToBottomAndEachRowLeftToRight) {
    const std::vector<RecognizedLine> lines{
        {"below", 10, 60, 100, 20},  // centre 70 is below the first row's bottom 40: a new row
        {"right", 200, 22, 100, 20}, // top differs slightly from its neighbour: same row
        {"left", 10, 20, 100, 20},
        {"touching", 400, 30, 100, 20}, // centre 40 equals the row's bottom: not strictly above, new row
        {"lower right", 300, 61, 50, 20},
    };
    EXPECT_EQ(texts(RecognizedLine::ordered(lines)),
              (std::vector<std::string>{"left", "right", "touching", "below", "lower right"}));
    EXPECT_TRUE(RecognizedLine::ordered({}).empty());
}

TEST(RecognizedLine, TellsNativeLettersFromAsciiAndSymbols) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"Wen zi shi bie", false},
        {"", false},
        {"文字识别", true},
        {"Text 字", true},
        {"café", true},                          // é is a letter outside ASCII
        {"e\xcc\x81", true},                     // a combining accent is a mark
        {"\xe2\x82\xac 12 \xe2\x80\x94", false}, // euro sign and dash are symbols and punctuation
        {"\xef\xbc\x91\xef\xbc\x92", false},     // full-width digits are numbers, not letters
        {"\xff\xfe abc", false},                 // malformed bytes are no letters
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(RecognizedLine(text, 0, 0, 1, 1).hasNativeLetters(), expected) << text;
}

TEST(RecognizedLine, MergeReplacesTransliterationsWithNativeLines) {
    const std::vector<RecognizedLine> primary{
        {"Tessary ls -la", 16, 28, 200, 30},
        {"Wen zi shi bie Text", 16, 80, 220, 30},
    };
    const std::vector<RecognizedLine> secondary{
        {"Tessary Is -la", 17, 29, 198, 29}, // ASCII only: the English reading stays
        {"文字识别", 16, 81, 120, 29},
        {"Text", 140, 80, 90, 30}, // overlaps the replaced line: comes along although ASCII
        {"右", 400, 10, 30, 30},   // native, overlaps nothing: added
        {"x", 600, 10, 10, 10},    // ASCII, overlaps nothing: dropped
    };
    EXPECT_EQ(texts(RecognizedLine::merge(primary, secondary)),
              (std::vector<std::string>{"右", "Tessary ls -la", "文字识别", "Text"}));
}

TEST(RecognizedLine, MergeNeedsHalfOfTheSmallerHeightToOverlap) {
    const std::vector<RecognizedLine> primary{{"Zhong", 0, 100, 100, 40}};
    // Overlaps by 19 of 40 pixels vertically: not the same line, so the primary stays and the native line is added.
    const std::vector<RecognizedLine> shallow{{"中", 0, 121, 100, 40}};
    EXPECT_EQ(texts(RecognizedLine::merge(primary, shallow)), (std::vector<std::string>{"Zhong", "中"}));
    // Half of the smaller height (20 of 40) is enough.
    const std::vector<RecognizedLine> deep{{"中", 0, 120, 100, 40}};
    EXPECT_EQ(texts(RecognizedLine::merge(primary, deep)), (std::vector<std::string>{"中"}));
    // Boxes that only touch do not overlap.
    const std::vector<RecognizedLine> beside{{"中", 100, 100, 50, 40}};
    EXPECT_EQ(texts(RecognizedLine::merge(primary, beside)), (std::vector<std::string>{"Zhong", "中"}));
    // A secondary line used by one primary line is not output twice.
    const std::vector<RecognizedLine> twoPrimaries{{"Zhong", 0, 100, 100, 40}, {"Guo", 100, 100, 100, 40}};
    const std::vector<RecognizedLine> wide{{"中国", 0, 100, 200, 40}};
    EXPECT_EQ(texts(RecognizedLine::merge(twoPrimaries, wide)), (std::vector<std::string>{"中国"}));
}

TEST(RecognizedLine, EncodesOneOrderedLineWithWholeNumbersWithoutFraction) {
    const std::vector<RecognizedLine> lines{{"second", 16, 80, 100.25, 30}, {"Hello \"you\"", 16, 25.5, 120, 34}};
    EXPECT_EQ(RecognizedLine::encode(lines),
              "{\"lines\":[{\"text\":\"Hello \\\"you\\\"\",\"x\":16,\"y\":25.5,\"width\":120,\"height\":34},"
              "{\"text\":\"second\",\"x\":16,\"y\":80,\"width\":100.25,\"height\":30}]}\n");
    EXPECT_EQ(RecognizedLine::encode({}), "{\"lines\":[]}\n");

    // Values from a real conversion survive a round trip unchanged.
    const RecognizedLine converted("中文", {0.1, 0.3, 0.3, 0.1}, 333, 777);
    const auto decoded = nlohmann::json::parse(RecognizedLine::encode({converted}))["lines"][0];
    EXPECT_EQ(decoded["text"], "中文");
    EXPECT_EQ(decoded["x"].get<double>(), converted.x);
    EXPECT_EQ(decoded["y"].get<double>(), converted.y);
    EXPECT_EQ(decoded["width"].get<double>(), converted.width);
    EXPECT_EQ(decoded["height"].get<double>(), converted.height);
}

TEST(RecognizedLine, RefusesToEncodeMalformedText) {
    EXPECT_ANY_THROW(RecognizedLine::encode({{"\xff", 0, 0, 1, 1}}));
}

} // namespace
} // namespace tessary
