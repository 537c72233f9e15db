#include "platform/linux/textrecognition/TesseractTextRecognizer.h"

#include "platform/linux/textrecognition/TesseractLanguages.h"

#include <algorithm>
#include <climits>
#include <tesseract/capi.h>

namespace tessary::platform {
namespace {

// Without language correction: the words of the dictionary must not replace what the image shows.
constexpr const char* variableNames[] = {"load_system_dawg", "load_freq_dawg", "debug_file"};
// The engine's notes and warnings would otherwise reach standard error, which this mode keeps silent.
constexpr const char* variableValues[] = {"0", "0", "/dev/null"};

// Bitmaps and screenshots carry no resolution; the platform draws one point per pixel, i.e. 72 dpi.
constexpr int sourceResolution = 72;

struct TextDeleter {
    void operator()(char* text) const { TessDeleteText(text); }
};
struct TextArrayDeleter {
    void operator()(char** texts) const { TessDeleteTextArray(texts); }
};
struct IteratorDeleter {
    void operator()(TessResultIterator* iterator) const { TessResultIteratorDelete(iterator); }
};

std::string trimmed(const char* text) {
    std::string result = text;
    const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; };
    while (!result.empty() && isSpace(result.back()))
        result.pop_back();
    const auto first = std::find_if_not(result.begin(), result.end(), isSpace);
    result.erase(result.begin(), first);
    return result;
}

} // namespace

void TesseractTextRecognizer::EngineDeleter::operator()(TessBaseAPI* engine) const {
    TessBaseAPIEnd(engine);
    TessBaseAPIDelete(engine);
}

TesseractTextRecognizer::TesseractTextRecognizer() = default;
TesseractTextRecognizer::~TesseractTextRecognizer() = default;

TessBaseAPI& TesseractTextRecognizer::engine(const std::string& traineddata) {
    if (auto found = engines_.find(traineddata); found != engines_.end())
        return *found->second;
    Engine made(TessBaseAPICreate());
    if (!made)
        throw TextRecognitionError("cannot create a recognition engine");
    // The data path is the engine's own default (TESSDATA_PREFIX or the installed data).
    if (TessBaseAPIInit4(made.get(), nullptr, traineddata.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0,
                         const_cast<char**>(variableNames), const_cast<char**>(variableValues),
                         std::size(variableNames), 0) != 0)
        throw TextRecognitionError("cannot load the recognition data for " + traineddata);
    TessBaseAPISetPageSegMode(made.get(), tesseract::PSM_AUTO);
    return *engines_.emplace(traineddata, std::move(made)).first->second;
}

std::vector<std::string> TesseractTextRecognizer::supportedLanguages() {
    const std::unique_ptr<char*, TextArrayDeleter> names(TessBaseAPIGetAvailableLanguagesAsVector(&engine("eng")));
    if (!names)
        throw TextRecognitionError("cannot list the recognition data");
    std::vector<std::string> languages;
    for (char** name = names.get(); *name != nullptr; ++name) {
        auto identifier = TesseractLanguages::identifier(*name);
        if (identifier && std::find(languages.begin(), languages.end(), *identifier) == languages.end())
            languages.push_back(std::move(*identifier));
    }
    return languages;
}

std::vector<TextObservation> TesseractTextRecognizer::recognize(const Image& image,
                                                                const std::vector<std::string>& languages) {
    if (languages.empty())
        throw TextRecognitionError("no recognition language");
    if (image.width <= 0 || image.height <= 0 || image.bytesPerRow() > INT_MAX ||
        image.rgba.size() < image.bytesPerRow() * static_cast<std::size_t>(image.height))
        throw TextRecognitionError("malformed image");
    std::string traineddata;
    for (const auto& language : languages) {
        const auto name = TesseractLanguages::traineddata(language);
        if (!name)
            throw TextRecognitionError("unsupported recognition language " + language);
        traineddata += (traineddata.empty() ? "" : "+") + *name;
    }

    TessBaseAPI& api = engine(traineddata);
    TessBaseAPISetImage(&api, image.rgba.data(), image.width, image.height, 4, static_cast<int>(image.bytesPerRow()));
    TessBaseAPISetSourceResolution(&api, sourceResolution);
    const int status = TessBaseAPIRecognize(&api, nullptr);
    if (status != 0) {
        TessBaseAPIClear(&api);
        throw TextRecognitionError("recognition failed");
    }

    std::vector<TextObservation> observations;
    const std::unique_ptr<TessResultIterator, IteratorDeleter> iterator(TessBaseAPIGetIterator(&api));
    if (iterator) {
        const TessPageIterator* page = TessResultIteratorGetPageIteratorConst(iterator.get());
        const double width = image.width;
        const double height = image.height;
        do {
            const std::unique_ptr<char, TextDeleter> text(
                TessResultIteratorGetUTF8Text(iterator.get(), tesseract::RIL_TEXTLINE));
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!text || !TessPageIteratorBoundingBox(page, tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
                continue;
            std::string line = trimmed(text.get());
            if (line.empty())
                continue;
            // Pixel boxes from the top left become normalized boxes from the bottom left.
            const NormalizedRect box{left / width, (height - bottom) / height, (right - left) / width,
                                     (bottom - top) / height};
            observations.push_back({std::move(line), box});
        } while (TessResultIteratorNext(iterator.get(), tesseract::RIL_TEXTLINE));
    }
    TessBaseAPIClear(&api);
    return observations;
}

} // namespace tessary::platform
