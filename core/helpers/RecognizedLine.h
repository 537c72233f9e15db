#pragma once

#include "platform/TextRecognizer.h"

#include <string>
#include <utility>
#include <vector>

namespace tessary {

// One line of recognized text with its box in image pixels, origin at the top left.
struct RecognizedLine {
    std::string text;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    RecognizedLine() = default;
    RecognizedLine(std::string lineText, double left, double top, double boxWidth, double boxHeight)
        : text(std::move(lineText)), x(left), y(top), width(boxWidth), height(boxHeight) {}
    // From a box in normalized coordinates (origin bottom left, 0..1) on an image of the given pixel size. The box
    // is standardized and clamped to the image first.
    RecognizedLine(std::string lineText, platform::NormalizedRect normalized, double imageWidth, double imageHeight);

    // True when the text holds a letter or mark (Unicode general categories L and M) outside ASCII: a line that
    // only a recognizer for a non-Latin language could have read.
    bool hasNativeLetters() const;

    // Reading order: rows from top to bottom, each row left to right.
    static std::vector<RecognizedLine> ordered(std::vector<RecognizedLine> lines);

    // Lines of the English pass, with the second pass's lines in place wherever the second pass read native
    // letters; in reading order.
    static std::vector<RecognizedLine> merge(const std::vector<RecognizedLine>& primary,
                                             const std::vector<RecognizedLine>& secondary);

    // The output line: {"lines":[{"text":…,"x":…,"y":…,"width":…,"height":…},…]} in reading order, then "\n".
    // Whole numbers are written without a fraction. Throws when a text is not valid UTF-8.
    static std::string encode(const std::vector<RecognizedLine>& lines);

    friend bool operator==(const RecognizedLine&, const RecognizedLine&) = default;
};

} // namespace tessary
