#include "platform/linux/textrecognition/LeptonicaImageDecoder.h"

#include <leptonica/allheaders.h>
#include <memory>

namespace tessary::platform {
namespace {

struct PixDeleter {
    void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPointer = std::unique_ptr<PIX, PixDeleter>;

} // namespace

LeptonicaImageDecoder::LeptonicaImageDecoder() {
    // Leptonica reports every unreadable input on standard error; this mode's callers read only its exit status.
    setMsgSeverity(L_SEVERITY_NONE);
}

std::optional<Image> LeptonicaImageDecoder::decodeFirstImage(std::string_view data) {
    if (data.empty())
        return std::nullopt;
    const PixPointer decoded(pixReadMem(reinterpret_cast<const l_uint8*>(data.data()), data.size()));
    if (!decoded)
        return std::nullopt;
    PixPointer rgb(pixConvertTo32(decoded.get()));
    if (!rgb)
        return std::nullopt;
    // Transparent areas are shown over white, as a viewer would show them; text is read from what one sees.
    if (pixGetSpp(rgb.get()) == 4) {
        PixPointer blended(pixAlphaBlendUniform(rgb.get(), 0xffffff00));
        if (!blended)
            return std::nullopt;
        rgb = std::move(blended);
    }

    Image image;
    image.width = static_cast<int>(pixGetWidth(rgb.get()));
    image.height = static_cast<int>(pixGetHeight(rgb.get()));
    if (image.width <= 0 || image.height <= 0)
        return std::nullopt;
    image.rgba.resize(image.bytesPerRow() * static_cast<std::size_t>(image.height));
    const l_uint32* data32 = pixGetData(rgb.get());
    const auto wordsPerLine = static_cast<std::size_t>(pixGetWpl(rgb.get()));
    std::uint8_t* out = image.rgba.data();
    for (int row = 0; row < image.height; ++row) {
        const l_uint32* line = data32 + static_cast<std::size_t>(row) * wordsPerLine;
        for (int column = 0; column < image.width; ++column) {
            // Leptonica keeps red in the most significant byte of each 32-bit word.
            const l_uint32 pixel = line[column];
            *out++ = static_cast<std::uint8_t>(pixel >> 24);
            *out++ = static_cast<std::uint8_t>(pixel >> 16);
            *out++ = static_cast<std::uint8_t>(pixel >> 8);
            *out++ = 255;
        }
    }
    return image;
}

} // namespace tessary::platform
