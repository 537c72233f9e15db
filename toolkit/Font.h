#pragma once

#include "toolkit/Geometry.h"

#include <string>
#include <string_view>
#include <vector>

namespace tessary::toolkit {

// A font class as the interface names it. Sizes are in points; the system size is 13 and the small size 11.
struct Font {
    enum class Weight { regular, semibold, bold };

    double size = 13;
    Weight weight = Weight::regular;
    bool monospaced = false;

    static constexpr double systemSize = 13;
    static constexpr double smallSize = 11;

    static Font system(double size = systemSize, Weight weight = Weight::regular) { return {size, weight, false}; }
    static Font small(Weight weight = Weight::regular) { return {smallSize, weight, false}; }
    static Font monospacedSystem(double size = systemSize) { return {size, Weight::regular, true}; }

    // The fixed text metric of the layout: every Unicode code point advances by half the size (0.55 for bold and
    // semibold, 0.6 for monospaced type), an East Asian wide one (CJK, kana, Hangul, fullwidth forms) by twice that;
    // a line is 1.25 times the size, rounded. Deterministic on every machine.
    double advance() const;
    double lineHeight() const;
    double widthOf(std::string_view text) const;

    friend bool operator==(const Font&, const Font&) = default;
};

// Splits text at line feeds and, when `maxWidth` is positive, wraps each line at spaces, and beside East Asian wide
// characters (never before closing punctuation), so no line is wider than `maxWidth` (a piece wider than that
// stands alone on its line).
std::vector<std::string> wrapText(std::string_view text, const Font& font, double maxWidth);
// The size of text set in `font`: the widest line by the number of lines (at least one).
Size measureText(std::string_view text, const Font& font, double maxWidth = 0);
// The number of code points of UTF-8 text (an invalid byte counts as one).
std::size_t codePointCount(std::string_view text);

} // namespace tessary::toolkit
