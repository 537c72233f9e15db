#include "platform/linux/textrecognition/ScreenLines.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace tessary::platform::ScreenLines {
namespace {

// Words further apart than this many word heights belong to different things on the screen. Words of a sentence
// stand a third of a height apart, columns of a terminal's output about one; menu titles, buttons and columns of
// a list further.
constexpr double separateGap = 1.25;
// Capitals with flat tops (no overshoot): what a line's capital height is read from.
constexpr std::string_view capitals = "BDEFHKLMNPRTUVWXZ";
// Doubtful words: the engine this much less sure of them than of their neighbour (confidences 0 to 100), and at
// least this sure of the neighbour.
constexpr float echoDoubt = 20;
constexpr float sureNeighbour = 80;

std::optional<int> median(std::vector<int> values) {
    if (values.empty())
        return std::nullopt;
    // The lower middle: of two words, the smaller one's height.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

bool isLower(const Symbol& symbol) {
    return symbol.text.size() == 1 && symbol.text[0] >= 'a' && symbol.text[0] <= 'z';
}

// Most interface fonts draw a capital I and a small l alike, and without a dictionary the engine takes one for the
// other. After a small letter inside a word, the stroke is an l ("Download", "interval"). Before a small letter
// at the start of a word it may be either ("Is", "ls"): there the line's capitals decide, where the font draws
// the l's ascender clearly above them.
void tellCapitalIFromSmallL(Line& line) {
    std::vector<int> capitalTops, capitalHeights;
    for (const auto& word : line.words) {
        for (const auto& symbol : word.symbols) {
            if (symbol.text.size() == 1 && capitals.find(symbol.text[0]) != std::string_view::npos) {
                capitalTops.push_back(symbol.box.top);
                capitalHeights.push_back(symbol.box.bottom - symbol.box.top);
            }
        }
    }
    const auto capitalTop = median(capitalTops);
    const int margin = std::max(2, median(capitalHeights).value_or(0) / 20);
    for (auto& word : line.words) {
        auto& symbols = word.symbols;
        for (std::size_t k = 0; k < symbols.size(); ++k) {
            if (symbols[k].text != "I")
                continue;
            const bool afterSmall = k > 0 && isLower(symbols[k - 1]);
            const bool beforeSmall = k + 1 < symbols.size() && isLower(symbols[k + 1]);
            const bool ascends = capitalTop && symbols[k].box.top <= *capitalTop - margin;
            if (afterSmall || (beforeSmall && ascends))
                symbols[k].text = "l";
        }
    }
}

Box united(const Box& a, const Box& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

} // namespace

std::vector<Doubt> doubtfulWords(const Line& line) {
    std::vector<Doubt> result;
    const auto& words = line.words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Box& box = words[i].box;
        if (words[i].symbols.size() != 1 || box.right <= box.left)
            continue;
        for (const std::size_t k : {i - 1, i + 1}) {
            if (k >= words.size())
                continue; // also the one before the first
            const int shared = std::min(box.right, words[k].box.right) - std::max(box.left, words[k].box.left);
            if (shared * 2 > box.right - box.left && words[k].confidence >= sureNeighbour &&
                words[i].confidence + echoDoubt <= words[k].confidence) {
                result.push_back({i, k});
                break;
            }
        }
    }
    return result;
}

std::vector<Piece> pieces(Line line) {
    std::vector<std::string> engineTexts;
    std::vector<int> heights;
    for (const auto& word : line.words) {
        std::string text;
        for (const auto& symbol : word.symbols)
            text += symbol.text;
        engineTexts.push_back(std::move(text));
        heights.push_back(word.box.bottom - word.box.top);
    }
    tellCapitalIFromSmallL(line);
    const double height = std::max(1, median(heights).value_or(1));

    std::vector<Piece> result;
    std::optional<Box> previous;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < line.words.size(); ++i) {
        const auto& word = line.words[i];
        // Whether the engine put space before the word: its place in the engine's text of the line.
        const std::size_t at = line.text.find(engineTexts[i], cursor);
        bool spaced = true;
        if (at != std::string::npos) {
            spaced = line.text.find_first_of(" \t", cursor) < at;
            cursor = at + engineTexts[i].size();
        }
        std::string text;
        for (const auto& symbol : word.symbols)
            text += symbol.text;
        if (text.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        if (!previous || word.box.left - previous->right > separateGap * height) {
            result.push_back({std::move(text), word.box});
        } else {
            Piece& piece = result.back();
            piece.text += (spaced ? " " : "") + text;
            piece.box = united(piece.box, word.box);
        }
        previous = word.box;
    }
    return result;
}

} // namespace tessary::platform::ScreenLines
