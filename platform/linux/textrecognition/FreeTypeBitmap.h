#pragma once

#include "platform/Bitmap.h"

#include <ft2build.h>
#include FT_FREETYPE_H

namespace tessary::platform {

// A bitmap whose text comes from FreeType with a font that covers Latin and Chinese scripts.
class FreeTypeBitmap final : public Bitmap {
public:
    FreeTypeBitmap(int width, int height);
    ~FreeTypeBitmap() override;
    FreeTypeBitmap(const FreeTypeBitmap&) = delete;
    FreeTypeBitmap& operator=(const FreeTypeBitmap&) = delete;

    int width() const override { return image_.width; }
    int height() const override { return image_.height; }
    void fill(Color color) override;
    bool drawText(std::string_view text, double x, double y, double points, Color color) override;
    Image image() const override { return image_; }

private:
    bool loadFont();
    void blend(const FT_Bitmap& glyph, int left, int top, Color color);

    Image image_;
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

} // namespace tessary::platform
