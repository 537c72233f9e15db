#pragma once

#include "platform/Bitmap.h"
#include "platform/ImageDecoder.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessary::platform {

// A rectangle in normalized image coordinates: the origin is the image's bottom-left corner and both axes span
// 0..1. Width and height may come out negative from an engine; readers standardize the rectangle.
struct NormalizedRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// One line of text found in an image, with the best reading of it.
struct TextObservation {
    std::string text;
    NormalizedRect boundingBox;
};

// A recognition that could not be carried out (engine data missing, an unsupported language, an engine failure).
class TextRecognitionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// On-device text recognition: accurate recognition, no language correction.
class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;

    // The recognition languages that this machine can recognize, as BCP-47 identifiers ("en-US", "zh-Hans").
    // Throws TextRecognitionError when they cannot be listed.
    virtual std::vector<std::string> supportedLanguages() = 0;

    // The lines of text in `image`, in the engine's order, recognized in `languages` (BCP-47 identifiers, most
    // important first). Throws TextRecognitionError.
    virtual std::vector<TextObservation> recognize(const Image& image, const std::vector<std::string>& languages) = 0;
};

// Everything text recognition needs from the platform. The engines behind it are large, so the platform loads
// them only when a process asks for these services, and no other process pays for them.
class TextRecognitionServices {
public:
    virtual ~TextRecognitionServices() = default;

    virtual std::unique_ptr<ImageDecoder> makeImageDecoder() = 0;
    virtual std::unique_ptr<TextRecognizer> makeTextRecognizer() = 0;
    // A `width` × `height` bitmap, transparent; nothing when it cannot be made.
    virtual std::unique_ptr<Bitmap> makeBitmap(int width, int height) = 0;
};

// The services from the module installed beside this process's executable, or nothing when it is missing or
// cannot be loaded.
std::unique_ptr<TextRecognitionServices> loadTextRecognitionServices();
// The same from a module at the absolute path `module`.
std::unique_ptr<TextRecognitionServices> loadTextRecognitionServices(const std::filesystem::path& module);

// The file name of the module, next to the executable.
inline constexpr const char* textRecognitionModuleName = "TessaryTextRecognition.so";
// The one symbol the module exports: a function returning a new TextRecognitionServices, or null.
inline constexpr const char* textRecognitionEntryPoint = "tessary_text_recognition_services_v1";

} // namespace tessary::platform
