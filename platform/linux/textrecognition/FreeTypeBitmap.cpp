/*
 * Draws text into an RGBA image in memory with FreeType. The font is loaded on the first drawing
 * call and kept for later ones; each character is then rendered to a grey coverage bitmap and
 * blended into the image at a moving pen position. Rows are stored from the top, while callers
 * give positions from the bottom left.
 */
#include "platform/linux/textrecognition/FreeTypeBitmap.h"

#include "platform/Text.h"

#include <cmath>
#include <cstdint>

namespace tessary::platform {
namespace {

// The system font of this platform's stand-in: WenQuanYi Micro Hei covers Latin and CJK characters alike.
constexpr const char* fontPaths[] = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/wqy-microhei/wqy-microhei.ttc",
};

} // namespace

// Starts with all bytes zero, which is transparent black.
FreeTypeBitmap::FreeTypeBitmap(int width, int height) {
    image_.width = width;
    image_.height = height;
    image_.rgba.assign(image_.bytesPerRow() * static_cast<std::size_t>(height), 0);
}

// The face goes first because FT_Done_FreeType also destroys the faces of its library, which would
// leave face_ dangling.
FreeTypeBitmap::~FreeTypeBitmap() {
    if (face_ != nullptr)
        FT_Done_Face(face_);
    if (library_ != nullptr)
        FT_Done_FreeType(library_);
}

// Overwrites all four channels, alpha included, without blending.
void FreeTypeBitmap::fill(Color color) {
    for (std::size_t i = 0; i < image_.rgba.size(); i += 4) {
        image_.rgba[i] = color.red;
        image_.rgba[i + 1] = color.green;
        image_.rgba[i + 2] = color.blue;
        image_.rgba[i + 3] = color.alpha;
    }
}

// A library that was initialised is kept even if no font opens, so a later call only tries the
// paths again.
bool FreeTypeBitmap::loadFont() {
    if (face_ != nullptr)
        return true;
    if (library_ == nullptr && FT_Init_FreeType(&library_) != 0) {
        library_ = nullptr;
        return false;
    }
    for (const char* path : fontPaths) {
        if (FT_New_Face(library_, path, 0, &face_) == 0)
            return true;
        face_ = nullptr;
    }
    return false;
}

bool FreeTypeBitmap::drawText(std::string_view text, double x, double y, double points, Color color) {
    // Written as a negation so that NaN is refused along with zero and negative sizes.
    if (!loadFont() || !(points > 0))
        return false;
    // One point is one pixel: a 72-dpi bitmap, like the platform's offscreen contexts.
    if (FT_Set_Char_Size(face_, 0, static_cast<FT_F26Dot6>(std::lround(points * 64)), 72, 72) != 0)
        return false;
    // The caller measures from the bottom left; rows are stored from the top.
    const long baseline = std::lround(image_.height - y);
    // Keeping 1/64 pixels lets fractional advances add up instead of being rounded at each glyph.
    // An x of 10.5 becomes 672, and the shift by 6 yields pixel 10.
    long penX = std::lround(x * 64); // 26.6 fixed point
    for (std::size_t offset = 0; offset < text.size();) {
        const char32_t scalar = text::nextScalar(text, offset);
        const FT_UInt glyph = FT_Get_Char_Index(face_, scalar);
        // Glyph 0 means the font lacks the character. It is skipped without moving the pen, and
        // the method still returns true.
        if (glyph == 0 || FT_Load_Glyph(face_, glyph, FT_LOAD_RENDER) != 0)
            continue;
        const FT_GlyphSlot slot = face_->glyph;
        blend(slot->bitmap, static_cast<int>((penX >> 6) + slot->bitmap_left),
              static_cast<int>(baseline - slot->bitmap_top), color);
        penX += slot->advance.x;
    }
    return true;
}

void FreeTypeBitmap::blend(const FT_Bitmap& glyph, int left, int top, Color color) {
    if (glyph.pixel_mode != FT_PIXEL_MODE_GRAY)
        return;
    for (unsigned row = 0; row < glyph.rows; ++row) {
        // Widened to a signed type before adding, so a glyph starting above or left of the image
        // gives a negative number and is clipped.
        const long targetRow = static_cast<long>(top) + row;
        if (targetRow < 0 || targetRow >= image_.height)
            continue;
        const unsigned char* coverageRow = glyph.buffer + static_cast<long>(row) * glyph.pitch;
        for (unsigned column = 0; column < glyph.width; ++column) {
            const long targetColumn = static_cast<long>(left) + column;
            if (targetColumn < 0 || targetColumn >= image_.width)
                continue;
            // Scales the glyph's coverage by the colour's opacity: 200 with alpha 128 gives 100.
            const unsigned coverage = coverageRow[column] * color.alpha / 255;
            if (coverage == 0)
                continue;
            std::uint8_t* pixel = image_.rgba.data() + static_cast<std::size_t>(targetRow) * image_.bytesPerRow() +
                                  static_cast<std::size_t>(targetColumn) * 4;
            const auto mix = [&](std::uint8_t under, std::uint8_t over) {
                // Adding 127 rounds to the nearest value. With coverage 100, white over black
                // gives (25500 + 127) / 255 = 100.
                return static_cast<std::uint8_t>((over * coverage + under * (255 - coverage) + 127) / 255);
            };
            pixel[0] = mix(pixel[0], color.red);
            pixel[1] = mix(pixel[1], color.green);
            pixel[2] = mix(pixel[2], color.blue);
            // Alpha moves towards opaque, so a pixel at 255 stays there and a transparent one
            // takes on the coverage.
            pixel[3] = mix(pixel[3], 255);
        }
    }
}

} // namespace tessary::platform
