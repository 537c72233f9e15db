#include "platform/linux/textrecognition/TesseractTextRecognizer.h"

#include "platform/linux/textrecognition/ScreenImage.h"
#include "platform/linux/textrecognition/ScreenLines.h"
#include "platform/linux/textrecognition/TesseractLanguages.h"

#include <algorithm>
#include <climits>
#include <optional>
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
        // The Chinese models read Latin letters and digits themselves. Beside them, the English model wins words
        // of Chinese lines with Latin letters that it sees in Chinese characters ("BO" for 窗口).
        if (*name == "eng" && (traineddata.starts_with("chi_sim") || traineddata.starts_with("chi_tra")))
            continue;
        traineddata += (traineddata.empty() ? "" : "+") + *name;
    }

    TessBaseAPI& api = engine(traineddata);
    const ScreenImage::Gray ink = ScreenImage::inkOnWhite(image);
    const int factor = ScreenImage::enlargement(ink);
    const ScreenImage::Gray prepared = ScreenImage::enlarged(ink, factor);
    TessBaseAPISetImage(&api, prepared.pixels.data(), prepared.width, prepared.height, 1, prepared.width);
    TessBaseAPISetSourceResolution(&api, sourceResolution * factor);
    if (TessBaseAPIRecognize(&api, nullptr) != 0) {
        TessBaseAPIClear(&api);
        throw TextRecognitionError("recognition failed");
    }

    // Symbol by symbol, with the words and lines they begin.
    std::vector<ScreenLines::Line> lines;
    const std::unique_ptr<TessResultIterator, IteratorDeleter> iterator(TessBaseAPIGetIterator(&api));
    if (iterator) {
        const TessPageIterator* page = TessResultIteratorGetPageIteratorConst(iterator.get());
        const auto boxOf = [page](TessPageIteratorLevel level) {
            ScreenLines::Box box;
            if (!TessPageIteratorBoundingBox(page, level, &box.left, &box.top, &box.right, &box.bottom))
                return std::optional<ScreenLines::Box>();
            return std::optional<ScreenLines::Box>(box);
        };
        do {
            const std::unique_ptr<char, TextDeleter> text(
                TessResultIteratorGetUTF8Text(iterator.get(), tesseract::RIL_SYMBOL));
            const auto symbolBox = boxOf(tesseract::RIL_SYMBOL);
            if (!text || !symbolBox)
                continue;
            if (lines.empty() || TessPageIteratorIsAtBeginningOf(page, tesseract::RIL_TEXTLINE)) {
                const std::unique_ptr<char, TextDeleter> lineText(
                    TessResultIteratorGetUTF8Text(iterator.get(), tesseract::RIL_TEXTLINE));
                lines.push_back({lineText ? lineText.get() : "", {}});
            }
            auto& words = lines.back().words;
            if (words.empty() || TessPageIteratorIsAtBeginningOf(page, tesseract::RIL_WORD)) {
                const auto wordBox = boxOf(tesseract::RIL_WORD);
                words.push_back({{}, wordBox.value_or(*symbolBox)});
            }
            words.back().symbols.push_back({text.get(), *symbolBox});
        } while (TessResultIteratorNext(iterator.get(), tesseract::RIL_SYMBOL));
    }

    std::vector<TextObservation> observations;
    const double width = image.width;
    const double height = image.height;
    for (auto& line : lines) {
        for (auto& piece : ScreenLines::pieces(std::move(line))) {
            // Back to the image's own pixels, whole ones that hold the piece, then normalized from the bottom left.
            const double left = piece.box.left / factor;
            const double top = piece.box.top / factor;
            const double right = (piece.box.right + factor - 1) / factor;
            const double bottom = (piece.box.bottom + factor - 1) / factor;
            const NormalizedRect box{left / width, (height - bottom) / height, (right - left) / width,
                                     (bottom - top) / height};
            observations.push_back({std::move(piece.text), box});
        }
    }
    TessBaseAPIClear(&api);
    return observations;
}

} // namespace tessary::platform
