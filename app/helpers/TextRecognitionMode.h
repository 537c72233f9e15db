#pragma once

#include "platform/TextRecognizer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::TextRecognitionMode {

// Larger input is refused unread: no screenshot comes near it, and it bounds what the decoder is handed.
inline constexpr std::size_t inputLimit = 67108864;

using ServicesLoader = std::function<std::unique_ptr<platform::TextRecognitionServices>()>;

// The mode itself: one image from `input` (or the warm-up image when the input is empty), one JSON line of the
// recognized lines on `output`. Returns 0, or 1 with nothing written on any failure. The services are loaded only
// once the input has been read and accepted.
std::int32_t run(int input, int output, const ServicesLoader& loadServices,
                 const std::vector<std::string>& preferredLanguages);

// The small built-in image that lets a caller warm the recognizer up: two lines of text, one of them partly
// Chinese. Nothing when the bitmap cannot be made or drawn into.
std::optional<platform::Image> warmUpImage(platform::TextRecognitionServices& services);

} // namespace tessary::TextRecognitionMode
