#pragma once

#include "platform/TextRecognizer.h"

#include <map>
#include <memory>
#include <string>

namespace tesseract {
class TessBaseAPI;
}

namespace tessary::platform {

// Tesseract 5's LSTM engine through its C interface, with the trained data installed on this machine.
class TesseractTextRecognizer final : public TextRecognizer {
public:
    TesseractTextRecognizer();
    ~TesseractTextRecognizer() override;
    TesseractTextRecognizer(const TesseractTextRecognizer&) = delete;
    TesseractTextRecognizer& operator=(const TesseractTextRecognizer&) = delete;

    std::vector<std::string> supportedLanguages() override;
    std::vector<TextObservation> recognize(const Image& image, const std::vector<std::string>& languages) override;

private:
    struct EngineDeleter {
        void operator()(tesseract::TessBaseAPI* engine) const;
    };
    using Engine = std::unique_ptr<tesseract::TessBaseAPI, EngineDeleter>;

    // An engine initialized for a "+"-joined list of trained data, made once per list.
    tesseract::TessBaseAPI& engine(const std::string& traineddata);

    std::map<std::string, Engine> engines_;
};

} // namespace tessary::platform
