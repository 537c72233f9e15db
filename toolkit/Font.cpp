#include "toolkit/Font.h"

#include "platform/Text.h"

#include <algorithm>
#include <cmath>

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

double Font::widthOf(std::string_view text) const {
    return std::ceil(double(codePointCount(text)) * advance());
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
                const std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
                if (!line.empty() && font.widthOf(candidate) > maxWidth) {
                    lines.push_back(line);
                    line = std::string(word);
                } else {
                    line = candidate;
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
