#pragma once

#include <cstdint>
#include <optional>
#include <png.h>
#include <string>
#include <vector>

namespace tessary::toolkit::test {

// A PNG file decoded by libpng: 8-bit RGB, rows from the top.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    const std::uint8_t* at(int x, int y) const {
        return &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
    }
    bool isDark(int x, int y) const {
        const std::uint8_t* pixel = at(x, y);
        return pixel[0] + pixel[1] + pixel[2] < 3 * 128;
    }
};

inline std::optional<DecodedPicture> decodePNG(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0)
        return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    DecodedPicture picture;
    picture.width = int(image.width);
    picture.height = int(image.height);
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

} // namespace tessary::toolkit::test
