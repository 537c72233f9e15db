#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tessary::platform {

// A decoded picture: 8 bits per sample, four samples per pixel in the order red, green, blue, alpha, rows from the
// top, no padding between rows. Colours are not premultiplied.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    std::size_t bytesPerRow() const { return static_cast<std::size_t>(width) * 4; }
};

// Turns encoded image data (PNG, JPEG, TIFF, BMP, GIF, WebP, …) into pixels.
class ImageDecoder {
public:
    virtual ~ImageDecoder() = default;

    // The first image in `data`, or nothing when the data is not an image this machine can read.
    virtual std::optional<Image> decodeFirstImage(std::string_view data) = 0;
};

} // namespace tessary::platform
