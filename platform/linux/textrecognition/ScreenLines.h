#pragma once

#include <string>
#include <vector>

// What the engine read, symbol by symbol with boxes, made into the lines a person sees on a screen.
namespace tessary::platform::ScreenLines {

// Pixel boxes, origin at the top left, right and bottom exclusive.
struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct Symbol {
    std::string text;
    Box box;
};

struct Word {
    std::vector<Symbol> symbols;
    Box box;
    // The engine's confidence in its reading, 0 to 100.
    float confidence = 100;
};

// One line as the engine's layout analysis found it, with its text as the engine spaced it.
struct Line {
    std::string text;
    std::vector<Word> words;
};

struct Piece {
    std::string text;
    Box box;
};

// A word of the line that may be an echo of its neighbour's strokes, and that neighbour.
struct Doubt {
    std::size_t word = 0;
    std::size_t neighbour = 0;
};

// The engine now and then reads the first strokes of a character twice, as a character of their own and as part of
// the whole ("人允许" where the image shows 允许), most often at the edge of the line it cut out of the image. Such a
// word is one character whose box lies mostly over a neighbouring word's, and the engine is clearly less sure of it
// than of that neighbour, of which it is sure. These are the words of `line` that look so; reading them again with
// their neighbour, alone with a margin of white, tells an echo from a crowded character.
std::vector<Doubt> doubtfulWords(const Line& line);

// The engine's line cut where a wide gap separates its words (labels of a menu bar, buttons side by side, a list's
// columns): each piece is one thing on the screen, with the box of its words. Words are joined by one space where
// the engine's text has space between them, directly where it has none (Chinese characters). A capital I that stands
// for a small l (which most interface fonts draw alike) is set right by its place in the word and its height.
std::vector<Piece> pieces(Line line);

} // namespace tessary::platform::ScreenLines
