// The image decoder of text recognition, decode only, within the helper's 64 MiB input bound: any bytes give a
// picture whose pixels fill it exactly, or nothing.
#include "FuzzSupport.h"
#include "platform/linux/textrecognition/LeptonicaImageDecoder.h"

TESSARY_FUZZ_TARGET {
    using namespace tessary;
    if (size > (64u << 20))
        return 0;
    static platform::LeptonicaImageDecoder decoder;
    const auto image = decoder.decodeFirstImage(fuzz::bytesOf(data, size));
    if (!image)
        return 0;
    fuzz::require(image->width > 0 && image->height > 0, "a picture has a size");
    fuzz::require(image->rgba.size() == image->bytesPerRow() * static_cast<std::size_t>(image->height),
                  "the pixels fill the picture exactly");
    return 0;
}
