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

// The engine's line cut where a wide gap separates its words (labels of a menu bar, buttons side by side, a list's
// columns): each piece is one thing on the screen, with the box of its words. Words are joined by one space where
// the engine's text has space between them, directly where it has none (Chinese characters). A capital I that stands
// for a small l (which most interface fonts draw alike) is set right by its place in the word and its height.
std::vector<Piece> pieces(Line line);

} // namespace tessary::platform::ScreenLines
