/*
 * Rasterises shapes and text in software into a buffer of three bytes per pixel, row by row from
 * the top. Shapes compute each pixel's coverage from its distance to an edge, and text takes it
 * from FreeType's bitmaps; both end in blend(), which applies the clip and mixes the colours. Text
 * is first fitted by fitLine(), which measures with the same run() that later draws. The clip
 * stays in force from one call to the next, while run() sets the size and transform of the faces
 * afresh.
 */
#include "toolkit/picture/Canvas.h"

#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ft2build.h>
#include <png.h>
#include <stdexcept>
#include FT_FREETYPE_H

namespace tessary::toolkit::picture {
namespace {

// The interface fonts of this platform's stand-in, as Debian installs them: DejaVu Sans for Latin text and
// symbols, WenQuanYi Micro Hei for every character DejaVu lacks (Chinese above all).
struct FontFile {
    const char* path;
    const char* package;
};
// The first three follow the order of TypeFace, whose value run() and text() use as the index.
constexpr std::array<FontFile, 4> fontFiles = {{
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "fonts-dejavu-core"},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "fonts-dejavu-core"},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "fonts-dejavu-core"},
    {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "fonts-wqy-microhei"},
}};
constexpr std::size_t fallbackFace = 3;

// The size to set a line at and the horizontal scale of its glyphs, where 1 is their natural
// width.
struct Fit {
    double pixels;
    double condense;
};

// How a line is set to fit `maxWidth`: condensed a little first (down to 85 %, which keeps its size beside its
// neighbours), then smaller (down to 70 % of the size, where it stops being legible), then condensed further.
Fit fitLine(Canvas& canvas, std::string_view text, TypeFace face, double pixels, double maxWidth) {
    constexpr double slightCondense = 0.85;
    constexpr double smallest = 0.7;
    const double natural = canvas.measure(text, face, pixels);
    // A limit of zero or less means no limit.
    if (maxWidth <= 0 || natural <= maxWidth)
        return {pixels, 1};
    const double ratio = maxWidth / natural;
    if (ratio >= slightCondense)
        return {pixels, ratio};
    // For a natural width of 100, a limit of 90 condenses to 0.9. A limit of 68 gives 0.68 / 0.85,
    // so 80 % of the size condensed to about 0.85. A limit of 50 stops at 70 % and condenses to
    // about 0.71.
    const double smaller = pixels * std::max(smallest, ratio / slightCondense);
    // Measured again, because hinted advances need not shrink in exact proportion to the size.
    const double width = canvas.measure(text, face, smaller);
    return {smaller, std::min(1.0, maxWidth / width)};
}

// Beyond this a picture is a mistake, not a window: 16384 by 16384 pixels would already take 768 MiB.
constexpr int maximumSide = 16384;

} // namespace

PixelRect PixelRect::intersection(const PixelRect& other) const {
    const double left = std::max(x, other.x);
    const double top = std::max(y, other.y);
    const double right = std::min(maxX(), other.maxX());
    const double bottom = std::min(maxY(), other.maxY());
    // Rectangles that do not meet give a size of zero, never a negative one, so empty() holds.
    return {left, top, std::max(0.0, right - left), std::max(0.0, bottom - top)};
}

// Owns the FreeType library and its faces for the life of one canvas.
struct Canvas::Fonts {
    FT_Library library = nullptr;
    // Starts out null, so release() can clean up after a partly finished constructor.
    std::array<FT_Face, fontFiles.size()> faces{};

    Fonts() {
        if (FT_Init_FreeType(&library) != 0)
            throw std::runtime_error("FreeType cannot start");
        for (std::size_t i = 0; i < fontFiles.size(); ++i) {
            if (FT_New_Face(library, fontFiles[i].path, 0, &faces[i]) != 0) {
                faces[i] = nullptr;
                // The destructor does not run for an object whose constructor throws, so what is
                // already open is released here.
                release();
                throw std::runtime_error(std::string("the font ") + fontFiles[i].path + " is missing (Debian package " +
                                         fontFiles[i].package + ")");
            }
        }
    }
    ~Fonts() { release(); }
    Fonts(const Fonts&) = delete;
    Fonts& operator=(const Fonts&) = delete;

    void release() {
        for (FT_Face& face : faces)
            if (face != nullptr)
                FT_Done_Face(face), face = nullptr;
        // The library goes last, since closing it destroys the faces that still belong to it.
        if (library != nullptr)
            FT_Done_FreeType(library), library = nullptr;
    }
};

Canvas::Canvas(int width, int height, Color background)
    : width_(width), height_(height), clip_{0, 0, double(width), double(height)} {
    // Checked before the buffer is allocated, so an absurd size costs no memory.
    if (width <= 0 || height <= 0 || width > maximumSide || height > maximumSide)
        throw std::runtime_error("a picture of " + std::to_string(width) + " by " + std::to_string(height) +
                                 " pixels cannot be drawn");
    rgb_.resize(std::size_t(width) * std::size_t(height) * 3);
    for (std::size_t i = 0; i < rgb_.size(); i += 3)
        rgb_[i] = background.red, rgb_[i + 1] = background.green, rgb_[i + 2] = background.blue;
    fonts_ = std::make_unique<Fonts>();
}

Canvas::~Canvas() = default;

Color Canvas::pixel(int x, int y) const {
    // Outside the picture the answer is black, the default colour.
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return {};
    const std::uint8_t* p = &rgb_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 3];
    return {p[0], p[1], p[2]};
}

void Canvas::setClip(const PixelRect& clip) {
    // Trimming to the picture keeps the loops that run over the clip within the buffer.
    clip_ = clip.intersection({0, 0, double(width_), double(height_)});
}

void Canvas::blend(int x, int y, double coverage, Color color) {
    // A pixel must lie wholly inside the clip: with a right edge at 10.5, column 10 is left out.
    // The small tolerance absorbs rounding in scaled coordinates.
    if (coverage <= 0 || x < clip_.x || y < clip_.y || x + 1 > clip_.maxX() + 1e-9 || y + 1 > clip_.maxY() + 1e-9)
        return;
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return;
    coverage = std::min(coverage, 1.0);
    std::uint8_t* p = &rgb_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 3];
    const auto mix = [&](std::uint8_t under, std::uint8_t over) {
        // Half coverage of 10 over 236 gives 5 + 118 = 123.
        return std::uint8_t(std::lround(over * coverage + under * (1 - coverage)));
    };
    p[0] = mix(p[0], color.red);
    p[1] = mix(p[1], color.green);
    p[2] = mix(p[2], color.blue);
}

void Canvas::fill(const PixelRect& rect, Color color) {
    fillRounded(rect, 0, color);
}

void Canvas::fillRounded(const PixelRect& rect, double radius, Color color) {
    if (rect.empty())
        return;
    // At half the shorter side the ends are full semicircles; a larger radius would turn the half
    // extents below negative.
    radius = std::clamp(radius, 0.0, std::min(rect.width, rect.height) / 2);
    const PixelRect area = rect.intersection(clip_);
    const double centerX = rect.x + rect.width / 2;
    const double centerY = rect.y + rect.height / 2;
    // Half the extent of the inner rectangle on whose corners the corner circles are centred.
    const double halfX = rect.width / 2 - radius;
    const double halfY = rect.height / 2 - radius;
    for (int y = int(std::floor(area.y)); y < int(std::ceil(area.maxY())); ++y) {
        for (int x = int(std::floor(area.x)); x < int(std::ceil(area.maxX())); ++x) {
            // The signed distance of the pixel's centre from the rounded rectangle's edge.
            const double qx = std::abs(x + 0.5 - centerX) - halfX;
            const double qy = std::abs(y + 0.5 - centerY) - halfY;
            const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
            // Negative inside and positive outside. A pixel whose centre lies on the edge has
            // distance 0 and coverage 0.5; half a pixel further in it is fully covered.
            const double distance = outside + std::min(std::max(qx, qy), 0.0) - radius;
            blend(x, y, std::clamp(0.5 - distance, 0.0, 1.0), color);
        }
    }
}

void Canvas::box(const PixelRect& rect, double radius, double line, Color border, Color inside) {
    // The border colour fills the whole shape and the inside is painted over it. Taking the line's
    // width off the radius keeps both curves concentric.
    fillRounded(rect, radius, border);
    fillRounded({rect.x + line, rect.y + line, rect.width - 2 * line, rect.height - 2 * line},
                std::max(0.0, radius - line), inside);
}

void Canvas::strokeLine(double x0, double y0, double x1, double y1, double thickness, Color color) {
    const double half = thickness / 2;
    // Half the thickness plus one pixel on each side leaves room for the soft edge.
    const PixelRect bounds{std::min(x0, x1) - half - 1, std::min(y0, y1) - half - 1, std::abs(x1 - x0) + thickness + 2,
                           std::abs(y1 - y0) + thickness + 2};
    const PixelRect area = bounds.intersection(clip_);
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const double lengthSquared = dx * dx + dy * dy;
    for (int y = int(std::floor(area.y)); y < int(std::ceil(area.maxY())); ++y) {
        for (int x = int(std::floor(area.x)); x < int(std::ceil(area.maxX())); ++x) {
            const double px = x + 0.5 - x0;
            const double py = y + 0.5 - y0;
            // The position along the segment of the point nearest to this pixel. Clamping it
            // rounds the ends, and a line without length becomes a dot.
            const double t = lengthSquared > 0 ? std::clamp((px * dx + py * dy) / lengthSquared, 0.0, 1.0) : 0;
            const double distance = std::hypot(px - t * dx, py - t * dy) - half;
            blend(x, y, std::clamp(0.5 - distance, 0.0, 1.0), color);
        }
    }
}

// Sets one line from `x` on `baseline` and returns its advance width in pixels. A null `color`
// measures without drawing, along the same path.
double Canvas::run(std::string_view text, TypeFace face, double pixels, double condense, double x, double baseline,
                   const Color* color) {
    // Written as a negation so that NaN is refused as well.
    if (!(pixels > 0) || text.empty())
        return 0;
    FT_Face primary = fonts_->faces[std::size_t(face)];
    FT_Face fallback = fonts_->faces[fallbackFace];
    // FreeType takes 16.16 fixed point, so 0.85 becomes 55706; only the horizontal axis is scaled.
    FT_Matrix matrix{FT_Fixed(std::lround(condense * 0x10000)), 0, 0, 0x10000};
    for (FT_Face each : {primary, fallback}) {
        // Sizes are in 64ths of a point, and at 72 dpi a point is a pixel: 13 pixels become 832.
        // Both faces are set, since either may supply a glyph.
        if (FT_Set_Char_Size(each, 0, FT_F26Dot6(std::lround(pixels * 64)), 72, 72) != 0)
            return 0;
        FT_Set_Transform(each, &matrix, nullptr);
    }
    long pen = std::lround(x * 64);
    const long start = pen;
    // The loop has no step of its own: nextScalar() moves `offset` on.
    for (std::size_t offset = 0; offset < text.size();) {
        const char32_t scalar = platform::text::nextScalar(text, offset);
        if (scalar == U'\t' || scalar == U'\r')
            continue;
        FT_Face chosen = primary;
        FT_UInt glyph = FT_Get_Char_Index(primary, scalar);
        if (glyph == 0) {
            // The fallback is taken when it has the character; otherwise glyph 0 of the primary
            // face stays.
            if (const FT_UInt other = FT_Get_Char_Index(fallback, scalar); other != 0)
                chosen = fallback, glyph = other;
        }
        // Interface text is hinted lightly, as desktop renderers draw it; glyph 0 is the font's box for a
        // character that no font has.
        const FT_Int32 flags = FT_LOAD_TARGET_LIGHT | (color != nullptr ? FT_LOAD_RENDER : 0);
        if (FT_Load_Glyph(chosen, glyph, flags) != 0)
            continue;
        const FT_GlyphSlot slot = chosen->glyph;
        if (color != nullptr && slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
            const FT_Bitmap& bitmap = slot->bitmap;
            // Glyphs land on whole pixels. bitmap_top counts upwards from the baseline while rows
            // count downwards, hence the subtraction.
            const int left = int(pen >> 6) + slot->bitmap_left;
            const int top = int(std::lround(baseline)) - slot->bitmap_top;
            for (unsigned row = 0; row < bitmap.rows; ++row)
                for (unsigned column = 0; column < bitmap.width; ++column) {
                    // The pitch is the distance in bytes between rows, which can differ from the
                    // width.
                    const unsigned coverage = bitmap.buffer[long(row) * bitmap.pitch + long(column)];
                    if (coverage != 0)
                        blend(left + int(column), top + int(row), coverage / 255.0, *color);
                }
        }
        // The advance has already passed through the transform, so it is condensed like the glyph.
        pen += slot->advance.x;
    }
    return double(pen - start) / 64;
}

bool Canvas::hasGlyphs(std::string_view text) const {
    for (std::size_t offset = 0; offset < text.size();) {
        const char32_t scalar = platform::text::nextScalar(text, offset);
        // Checks the regular face, then the fallback; empty text passes.
        if (FT_Get_Char_Index(fonts_->faces[0], scalar) == 0 &&
            FT_Get_Char_Index(fonts_->faces[fallbackFace], scalar) == 0)
            return false;
    }
    return true;
}

double Canvas::measure(std::string_view text, TypeFace face, double pixels) {
    return run(text, face, pixels, 1, 0, 0, nullptr);
}

double Canvas::fittedWidth(std::string_view text, TypeFace face, double pixels, double maxWidth) {
    const Fit fit = fitLine(*this, text, face, pixels, maxWidth);
    return run(text, face, fit.pixels, fit.condense, 0, 0, nullptr);
}

double Canvas::text(std::string_view text, TypeFace face, double pixels, double x, double top, double lineHeight,
                    double maxWidth, Color color) {
    const Fit fit = fitLine(*this, text, face, pixels, maxWidth);
    // The glyphs' box (ascender to descender) sits in the middle of the line.
    FT_Face primary = fonts_->faces[std::size_t(face)];
    const double ascender = double(primary->ascender) / primary->units_per_EM * fit.pixels;
    // FreeType gives the descender as negative; here it becomes a positive depth.
    const double descender = -double(primary->descender) / primary->units_per_EM * fit.pixels;
    const double baseline = top + (lineHeight - ascender - descender) / 2 + ascender;
    return run(text, face, fit.pixels, fit.condense, x, baseline, &color);
}

std::string Canvas::encodePNG() const {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width_);
    image.height = png_uint_32(height_);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // Without a buffer libpng reports the size needed; the second call writes the file and sets
    // `size` to the bytes used.
    if (png_image_write_to_memory(&image, nullptr, &size, 0, rgb_.data(), 0, nullptr) == 0)
        throw std::runtime_error(std::string("libpng cannot encode the picture: ") + image.message);
    std::string png(size, '\0');
    if (png_image_write_to_memory(&image, png.data(), &size, 0, rgb_.data(), 0, nullptr) == 0)
        throw std::runtime_error(std::string("libpng cannot encode the picture: ") + image.message);
    png.resize(size);
    return png;
}

} // namespace tessary::toolkit::picture
