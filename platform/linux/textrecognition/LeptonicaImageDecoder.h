#pragma once

#include "platform/ImageDecoder.h"

namespace tessary::platform {

// Decodes every format Leptonica reads (PNG, JPEG, TIFF, BMP, GIF, WebP, PNM, JPEG 2000); the first page or frame.
class LeptonicaImageDecoder final : public ImageDecoder {
public:
    LeptonicaImageDecoder();
    std::optional<Image> decodeFirstImage(std::string_view data) override;
};

} // namespace tessary::platform
