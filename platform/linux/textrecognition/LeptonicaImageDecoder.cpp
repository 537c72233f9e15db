#include "platform/linux/textrecognition/LeptonicaImageDecoder.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <memory>
#include <unistd.h>

namespace tessary::platform {
namespace {

struct PixDeleter {
    void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPointer = std::unique_ptr<PIX, PixDeleter>;

// The image libraries under Leptonica (libpng among them) print their own warnings straight to standard error,
// past any setting of Leptonica's. Callers of this mode read only its status and output, so standard error points
// at the null device while an image is decoded, and comes back afterwards.
class QuietStandardError {
public:
    QuietStandardError() {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0)
            return;
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ >= 0 && dup2(null, STDERR_FILENO) < 0) {
            close(saved_);
            saved_ = -1;
        }
        close(null);
    }
    ~QuietStandardError() {
        if (saved_ < 0)
            return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int saved_ = -1;
};

} // namespace

LeptonicaImageDecoder::LeptonicaImageDecoder() {
    // Leptonica reports every unreadable input on standard error; this mode's callers read only its exit status.
    setMsgSeverity(L_SEVERITY_NONE);
}

std::optional<Image> LeptonicaImageDecoder::decodeFirstImage(std::string_view data) {
    if (data.empty())
        return std::nullopt;
    PixPointer decoded;
    {
        const QuietStandardError quiet;
        decoded.reset(pixReadMem(reinterpret_cast<const l_uint8*>(data.data()), data.size()));
    }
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
