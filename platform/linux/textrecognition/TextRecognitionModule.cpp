/*
 * Hands out one object that makes the Linux image decoder, text recognizer and bitmap. The
 * function with the C name at the end creates it, and its caller reaches the concrete classes
 * through the TextRecognitionServices interface.
 */
#include "platform/TextRecognizer.h"
#include "platform/linux/textrecognition/FreeTypeBitmap.h"
#include "platform/linux/textrecognition/LeptonicaImageDecoder.h"
#include "platform/linux/textrecognition/TesseractTextRecognizer.h"

#include <climits>
#include <new>

namespace tessary::platform {
namespace {

class LinuxTextRecognitionServices final : public TextRecognitionServices {
public:
    std::unique_ptr<ImageDecoder> makeImageDecoder() override { return std::make_unique<LeptonicaImageDecoder>(); }
    std::unique_ptr<TextRecognizer> makeTextRecognizer() override {
        return std::make_unique<TesseractTextRecognizer>();
    }
    std::unique_ptr<Bitmap> makeBitmap(int width, int height) override {
        // Keeps width * height * 4 within int: at height 240 the widest bitmap is 2236962, a
        // product of 2147483520. The sign tests come first, so the division never meets a zero
        // height.
        if (width <= 0 || height <= 0 || width > INT_MAX / 4 / height)
            return nullptr;
        try {
            return std::make_unique<FreeTypeBitmap>(width, height);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
};

} // namespace
} // namespace tessary::platform

// The entry point that the executable looks up by name (textRecognitionEntryPoint).
extern "C" __attribute__((visibility("default"))) tessary::platform::TextRecognitionServices*
tessary_text_recognition_services_v1();

tessary::platform::TextRecognitionServices* tessary_text_recognition_services_v1() {
    // Gives null when memory runs out instead of throwing through a C entry point.
    return new (std::nothrow) tessary::platform::LinuxTextRecognitionServices();
}
