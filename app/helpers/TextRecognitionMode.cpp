/*
 * Turns one image from a file descriptor into encoded lines of text, in one or two recognition
 * passes. run drives the whole path: it reads the input, loads the services, decodes or draws the
 * image, reads it in the primary languages, perhaps reads it again with a second language, and
 * merges both results. Output is written in one step at the end, so a failure before that leaves
 * the descriptor untouched.
 */
#include "app/helpers/TextRecognitionMode.h"

#include "app/helpers/NativeHelperMode.h"
#include "core/helpers/BoundedInput.h"
#include "core/helpers/RecognitionLanguages.h"
#include "core/helpers/RecognizedLine.h"
#include "platform/FileDescriptor.h"
#include "platform/Locale.h"

#include <unistd.h>

namespace tessary {
namespace TextRecognitionMode {
namespace {

// Both passes build their lines here against the same image size before they are merged.
// Observations with empty text are dropped, so the result may be empty.
std::vector<RecognizedLine> recognize(platform::TextRecognizer& recognizer, const platform::Image& image,
                                      const std::vector<std::string>& languages) {
    std::vector<RecognizedLine> lines;
    for (auto& observation : recognizer.recognize(image, languages)) {
        if (!observation.text.empty())
            lines.emplace_back(std::move(observation.text), observation.boundingBox, image.width, image.height);
    }
    return lines;
}

} // namespace

std::optional<platform::Image> warmUpImage(platform::TextRecognitionServices& services) {
    const auto bitmap = services.makeBitmap(480, 120);
    if (!bitmap)
        return std::nullopt;
    // The fill must come before the text, which it would otherwise paint over.
    bitmap->fill(platform::Color::white());
    if (!bitmap->drawText("Tessary ls -la", 16, 70, 28, platform::Color::black()) ||
        !bitmap->drawText("文字识别 Text", 16, 18, 28, platform::Color::black()))
        return std::nullopt;
    return bitmap->image();
}

std::int32_t run(int input, int output, const ServicesLoader& loadServices,
                 const std::vector<std::string>& preferredLanguages) {
    try {
        const auto bytes = BoundedInput::readWhole(input, inputLimit);
        if (!bytes)
            return 1;
        const auto services = loadServices();
        if (!services)
            return 1;

        std::optional<platform::Image> image;
        // Empty input is a valid request, unlike the missing bytes refused above; the warm-up
        // image then takes the same passes as a real one.
        if (bytes->empty())
            image = warmUpImage(*services);
        else
            image = services->makeImageDecoder()->decodeFirstImage(*bytes);
        if (!image)
            return 1;

        const auto recognizer = services->makeTextRecognizer();
        auto lines = recognize(*recognizer, *image, RecognitionLanguages::primary);

        // Listing the languages is only an offer of a better second reading; without it English stands alone.
        std::vector<std::string> supported;
        // Caught here because the outer handler would give up the finished first pass as well.
        try {
            supported = recognizer->supportedLanguages();
        } catch (const std::exception&) {
            supported.clear();
        }
        if (const auto language = RecognitionLanguages::secondary(preferredLanguages, supported)) {
            // The second language leads and the first primary one follows, so the primary list
            // must not be empty.
            const auto secondary = recognize(*recognizer, *image, {*language, RecognitionLanguages::primary.front()});
            lines = RecognizedLine::merge(lines, secondary);
        }
        return platform::writeAll(output, RecognizedLine::encode(lines)) == 0 ? 0 : 1;
    } catch (const std::exception&) {
        // Every failure ends the same way for the caller: status 1, nothing written.
        return 1;
    }
}

} // namespace TextRecognitionMode

namespace NativeHelperMode {

std::int32_t recognizeText() {
    return TextRecognitionMode::run(
        STDIN_FILENO, STDOUT_FILENO, [] { return platform::loadTextRecognitionServices(); },
        platform::preferredLanguages());
}

} // namespace NativeHelperMode
} // namespace tessary
