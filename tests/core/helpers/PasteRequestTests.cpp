#include "core/base/JSONDecoding.h"
#include "core/helpers/PasteRequest.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

// What a decoder made of a line: the request, or that it was refused.
std::optional<PasteRequest> outcome(PasteRequest (*decode)(std::string_view), std::string_view line) {
    try {
        return decode(line);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int value : values)
        out.push_back(static_cast<char>(value));
    return out;
}

// Lines the one-pass reader takes on, with what they hold.
TEST(PasteRequest, TheUsualRequestsAreReadInOnePass) {
    const auto request = [](std::string op, std::optional<std::string> text = {}, std::optional<bool> restore = {},
                            std::optional<std::int64_t> delayMs = {}) {
        return PasteRequest{std::move(op), std::move(text), restore, delayMs};
    };
    const std::vector<std::pair<std::string, PasteRequest>> cases{
        {R"({"op":"stage","text":"hello"})", request("stage", "hello")},
        {R"( { "op" : "stage" , "text" : "a\nb" , "restore" : false } )", request("stage", "a\nb", false)},
        {"\t{\"text\":\"x\",\r\n\"op\":\"stage\"}\r\n", request("stage", "x")},
        {R"({"op":"finish","delayMs":250})", request("finish", {}, {}, 250)},
        {R"({"op":"finish","delayMs":-5,"restore":null,"text":null})", request("finish", {}, {}, -5)},
        {R"({"op":"finish","delayMs":-0})", request("finish", {}, {}, 0)},
        {R"({"op":"finish","delayMs":999999999999999999})", request("finish", {}, {}, 999999999999999999)},
        {R"({"op":"stage","text":"x","restore":true,"extra":"y","n":1,"b":false,"z":null})",
         request("stage", "x", true)},
        // Every escape, surrogate pairs, and UTF-8 of each length as it stands.
        {R"({"op":"stage","text":"\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00"})",
         request("stage", std::string("\"\\/\b\f\n\r\t\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 18))},
        {"{\"op\":\"stage\",\"text\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF\"}",
         request("stage", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF")},
        // An escaped key is the key it spells.
        {R"({"\u006fp":"stage","te\u0078t":"x"})", request("stage", "x")},
    };
    for (const auto& [line, expected] : cases) {
        const std::optional<PasteRequest> direct = PasteRequest::decodeDirect(line);
        ASSERT_TRUE(direct.has_value()) << line;
        EXPECT_EQ(*direct, expected) << line;
        EXPECT_EQ(outcome(PasteRequest::decodeDocument, line), expected) << line;
    }
}

// Whatever path a line takes, it is decoded as the general parser decodes it.
TEST(PasteRequest, EveryLineGetsTheGeneralParsersAnswer) {
    const std::string longText(100000, 'x');
    const std::vector<std::string> lines{
        // Malformed JSON of every kind.
        "", " ", "{", "}", "{}", "[]", "null", R"("op")", R"({"op":"stage")", R"({"op":"stage",})",
        R"({"op":"stage" "text":"x"})", R"({"op":"stage","text":"x"} x)", R"({"op":"stage","text":"x"}})",
        R"({op:"stage"})", R"({'op':'stage'})", R"({"op":"stage","text":"x",})", R"({"op":"stage","text":tru})",
        R"({"op":"stage","text":"x","restore":truex})", R"({"op":"finish","delayMs":01})",
        R"({"op":"finish","delayMs":-})", R"({"op":"finish","delayMs":1.})", R"({"op":"finish","delayMs":+1})",
        // Bad strings: control bytes, bad escapes, lone or reversed surrogates, and bytes that are not UTF-8.
        "{\"op\":\"stage\",\"text\":\"a\nb\"}", "{\"op\":\"stage\",\"text\":\"a\x1f\"}",
        R"({"op":"stage","text":"\x"})", R"({"op":"stage","text":"\u12"})", R"({"op":"stage","text":"\u12G4"})",
        R"({"op":"stage","text":"\ud800"})", R"({"op":"stage","text":"\ud800x"})",
        R"({"op":"stage","text":"\ud800\u0041"})", R"({"op":"stage","text":"\udc00\ud800"})",
        R"({"op":"stage","text":"x\)", R"({"op":"stage","text":"x)",
        "{\"op\":\"stage\",\"text\":\"" + bytes({0xC0, 0xAF}) + "\"}",
        "{\"op\":\"stage\",\"text\":\"" + bytes({0xE0, 0x80, 0xAF}) + "\"}",
        "{\"op\":\"stage\",\"text\":\"" + bytes({0xED, 0xA0, 0x80}) + "\"}",
        "{\"op\":\"stage\",\"text\":\"" + bytes({0xF0, 0x80, 0x80, 0xAF}) + "\"}",
        "{\"op\":\"stage\",\"text\":\"" + bytes({0xF4, 0x90, 0x80, 0x80}) + "\"}",
        "{\"op\":\"stage\",\"text\":\"" + bytes({0xF5, 0x80, 0x80, 0x80}) + "\"}",
        "{\"op\":\"stage\",\"text\":\"" + bytes({0xC3}) + "\"}", "{\"op\":\"stage\",\"text\":\"" + bytes({0x80}) + "\"}",
        "{\"op\":\"stage\",\"text\":\"" + bytes({0xFF}) + "\"}",
        // A byte order mark before the object, which the general parser skips.
        bytes({0xEF, 0xBB, 0xBF}) + R"({"op":"stage","text":"x"})",
        // Members of the wrong type, or missing.
        R"({"op":null,"text":"x"})", R"({"text":"x"})", R"({"op":1})", R"({"op":"stage","text":5})",
        R"({"op":"stage","text":["x"]})", R"({"op":"stage","text":"x","restore":"yes"})",
        R"({"op":"stage","text":"x","restore":1})", R"({"op":"finish","delayMs":"5"})",
        R"({"op":"finish","delayMs":true})",
        // Numbers the one-pass reader leaves alone: fractions, exponents, and beyond 18 digits.
        R"({"op":"finish","delayMs":4.0})", R"({"op":"finish","delayMs":4.5})", R"({"op":"finish","delayMs":1e3})",
        R"({"op":"finish","delayMs":1E-3})", R"({"op":"finish","delayMs":9223372036854775807})",
        R"({"op":"finish","delayMs":-9223372036854775808})", R"({"op":"finish","delayMs":9223372036854775808})",
        R"({"op":"finish","delayMs":123456789012345678901234})",
        // Repeated members, and unknown members of every kind.
        R"({"op":"stage","op":"finish"})", R"({"op":"stage","text":"a","text":"b"})",
        R"({"op":"stage","text":"a","text":null})", R"({"op":"finish","delayMs":1,"delayMs":2})",
        R"({"op":"stage","text":"x","restore":false,"restore":true})",
        R"({"op":"stage","text":"x","extra":{"a":[1,2,{"b":null}]},"more":[],"f":1.5})",
        // A long text with escapes spread through it.
        R"({"op":"stage","text":")" + longText + R"(\n)" + longText + R"(\u00e9"})",
    };
    for (const std::string& line : lines) {
        const std::optional<PasteRequest> document = outcome(PasteRequest::decodeDocument, line);
        EXPECT_EQ(outcome(PasteRequest::decode, line), document) << line.substr(0, 200);
        // The one-pass reader never answers differently; where it answers at all, so does the general parser.
        if (const std::optional<PasteRequest> direct = PasteRequest::decodeDirect(line)) {
            EXPECT_EQ(direct, document) << line.substr(0, 200);
        }
    }
}

} // namespace
} // namespace tessary
