#pragma once

#include "platform/ImageDecoder.h"

#include <cstdint>
#include <string_view>

namespace tessary::platform {

struct Color {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;

    static constexpr Color white() { return {255, 255, 255, 255}; }
    static constexpr Color black() { return {0, 0, 0, 255}; }
};

// An offscreen RGBA bitmap that text can be drawn into with the system's font. Coordinates are in pixels with the
// origin at the bottom left, one point per pixel.
class Bitmap {
public:
    virtual ~Bitmap() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;

    virtual void fill(Color color) = 0;

    // Draws UTF-8 `text` on one line with its baseline origin at (`x`, `y`), the font at `points` points.
    // Returns false when the font cannot be loaded; characters the font lacks are skipped.
    virtual bool drawText(std::string_view text, double x, double y, double points, Color color) = 0;

    // The pixels as they are now.
    virtual Image image() const = 0;
};

} // namespace tessary::platform
