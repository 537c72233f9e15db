#include "toolkit/Font.h"

#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::toolkit {

std::size_t codePointCount(std::string_view text) {
    return platform::text::scalarCount(text);
}

double Font::advance() const {
    if (monospaced)
        return size * 0.6;
    return weight == Weight::regular ? size * 0.5 : size * 0.55;
}

double Font::lineHeight() const {
    return std::round(size * 1.25);
}

namespace {

// East Asian wide and fullwidth characters (Hangul, CJK ideographs, kana, fullwidth forms): every desktop font gives
// them the width of two others, and a line may break beside them where their scripts use no spaces.
bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Punctuation that closes what comes before it: a line never begins with it.
bool closesBefore(char32_t c) {
    return std::u32string_view(U"，。、；：？！）」』】〉》”’…·").find(c) != std::u32string_view::npos;
}

// The pieces a word may be broken into: its runs without wide characters, and each wide character (with the closing
// punctuation that follows it) on its own.
std::vector<std::string_view> breakablePieces(std::string_view word) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    bool previousWide = false;
    for (std::size_t offset = 0; offset < word.size();) {
        const std::size_t at = offset;
        const char32_t c = platform::text::nextScalar(word, offset);
        const bool wide = isWide(c);
        if (at > start && (wide || previousWide) && !closesBefore(c)) {
            pieces.push_back(word.substr(start, at - start));
            start = at;
        }
        previousWide = wide;
    }
    pieces.push_back(word.substr(start));
    return pieces;
}

} // namespace

double Font::widthOf(std::string_view text) const {
    double units = 0;
    for (std::size_t offset = 0; offset < text.size();)
        units += isWide(platform::text::nextScalar(text, offset)) ? 2 : 1;
    return std::ceil(units * advance());
}

std::vector<std::string> wrapText(std::string_view text, const Font& font, double maxWidth) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view paragraph = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (maxWidth <= 0 || font.widthOf(paragraph) <= maxWidth) {
            lines.emplace_back(paragraph);
        } else {
            std::string line;
            std::size_t position = 0;
            while (position <= paragraph.size()) {
                std::size_t space = paragraph.find(' ', position);
                if (space == std::string_view::npos)
                    space = paragraph.size();
                const std::string_view word = paragraph.substr(position, space - position);
                bool first = true;
                for (const std::string_view piece : breakablePieces(word)) {
                    // A space stood before the word; its pieces join without one.
                    const std::string joint = first && position > 0 ? " " : "";
                    const std::string candidate = line.empty() ? std::string(piece) : line + joint + std::string(piece);
                    if (!line.empty() && font.widthOf(candidate) > maxWidth) {
                        lines.push_back(line);
                        line = std::string(piece);
                    } else {
                        line = candidate;
                    }
                    first = false;
                }
                position = space + 1;
            }
            lines.push_back(line);
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

Size measureText(std::string_view text, const Font& font, double maxWidth) {
    const auto lines = wrapText(text, font, maxWidth);
    double width = 0;
    for (const auto& line : lines)
        width = std::max(width, font.widthOf(line));
    return {width, double(std::max<std::size_t>(lines.size(), 1)) * font.lineHeight()};
}

} // namespace tessary::toolkit
