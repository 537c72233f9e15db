#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::toolkit::picture {

struct Color {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

// A rectangle in pixels, y down.
struct PixelRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    PixelRect intersection(const PixelRect& other) const;
    bool empty() const { return !(width > 0 && height > 0); }
};

enum class TypeFace { regular, bold, monospaced };

// Opaque RGB pixels with antialiased shapes and FreeType text. Everything drawn is confined to a clip rectangle
// that the caller sets, so a view never paints outside the region its ancestors show.
class Canvas {
public:
    // Throws std::runtime_error when a size is unreasonable or a font that the pictures need is not installed.
    Canvas(int width, int height, Color background);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    Color pixel(int x, int y) const;
    const std::vector<std::uint8_t>& rgb() const { return rgb_; }

    void setClip(const PixelRect& clip);
    const PixelRect& clip() const { return clip_; }

    void fill(const PixelRect& rect, Color color);
    void fillRounded(const PixelRect& rect, double radius, Color color);
    // A rounded box: a `line`-wide border of `border` around `inside`.
    void box(const PixelRect& rect, double radius, double line, Color border, Color inside);
    void strokeLine(double x0, double y0, double x1, double y1, double thickness, Color color);

    // Whether the fonts have a glyph for every character of `text`.
    bool hasGlyphs(std::string_view text) const;
    // The width `text` takes at `pixels` pixels per em, without fitting.
    double measure(std::string_view text, TypeFace face, double pixels);
    // Draws one line of text with its top at `top` in a line `lineHeight` tall, starting at `x`. A line wider than
    // `maxWidth` is set smaller (down to 70 % of the size), then condensed, so that it always fits: the layout
    // measures with a fixed metric that real glyphs do not follow. Returns the width drawn.
    double text(std::string_view text, TypeFace face, double pixels, double x, double top, double lineHeight,
                double maxWidth, Color color);
    // The width `text` would take when drawn by text() with the same arguments.
    double fittedWidth(std::string_view text, TypeFace face, double pixels, double maxWidth);

    // The pixels as a PNG file (8-bit RGB).
    std::string encodePNG() const;

private:
    struct Fonts;
    void blend(int x, int y, double coverage, Color color);
    double run(std::string_view text, TypeFace face, double pixels, double condense, double x, double baseline,
               const Color* color);

    int width_;
    int height_;
    std::vector<std::uint8_t> rgb_;
    PixelRect clip_;
    std::unique_ptr<Fonts> fonts_;
};

} // namespace tessary::toolkit::picture
