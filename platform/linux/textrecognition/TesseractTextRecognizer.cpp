#include "platform/linux/textrecognition/TesseractTextRecognizer.h"

#include "platform/Text.h"
#include "platform/linux/textrecognition/ScreenImage.h"
#include "platform/linux/textrecognition/ScreenLines.h"
#include "platform/linux/textrecognition/TesseractLanguages.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>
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

// Scripts whose words are often one character: a button reads "好" or "はい" alone.
constexpr std::string_view loneCharacterData[] = {"chi_sim", "chi_tra", "jpn", "kor"};
// Doubtful words and words that the page analysis left unread are read again one by one, at most this many in
// all: an image with more of them holds pictures rather than text the analysis missed.
constexpr std::size_t mostSecondReadings = 24;
// A word read alone is kept only when the engine is this confident of it and it holds a character of those
// scripts: characters on buttons come back above 90, shapes of pictures read as characters mostly far below, or
// as Latin letters and punctuation.
constexpr float loneWordConfidence = 85;

bool readsLoneCharacters(const std::string& traineddata) {
    return std::any_of(std::begin(loneCharacterData), std::end(loneCharacterData),
                       [&](std::string_view name) { return traineddata.find(name) != std::string::npos; });
}

bool isCharacterOfWord(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FFFF);
}

struct PageSegmentationRestorer {
    TessBaseAPI& api;
    ~PageSegmentationRestorer() { TessBaseAPISetPageSegMode(&api, tesseract::PSM_AUTO); }
};

struct Reading {
    std::string text;
    int confidence = 0;
};

// The ink of `region` of `prepared` alone on white, with a margin of half its height, read as one line; its text
// without surrounding white space, and the engine's confidence.
Reading readAlone(TessBaseAPI& api, const ScreenImage::Gray& prepared, const ScreenLines::Box& region, int factor) {
    const int left = std::max(0, region.left);
    const int top = std::max(0, region.top);
    const int right = std::min(prepared.width, region.right);
    const int bottom = std::min(prepared.height, region.bottom);
    if (right <= left || bottom <= top)
        return {};
    const int margin = (bottom - top) / 2;
    ScreenImage::Gray alone{right - left + 2 * margin, bottom - top + 2 * margin, {}};
    alone.pixels.assign(static_cast<std::size_t>(alone.width) * alone.height, 255);
    for (int y = top; y < bottom; ++y) {
        const auto from = prepared.pixels.begin() + static_cast<std::ptrdiff_t>(y) * prepared.width + left;
        const auto to = alone.pixels.begin() + static_cast<std::ptrdiff_t>(y - top + margin) * alone.width + margin;
        std::copy_n(from, right - left, to);
    }

    TessBaseAPISetPageSegMode(&api, tesseract::PSM_SINGLE_LINE);
    const PageSegmentationRestorer restorer{api};
    TessBaseAPISetImage(&api, alone.pixels.data(), alone.width, alone.height, 1, alone.width);
    TessBaseAPISetSourceResolution(&api, sourceResolution * factor);
    if (TessBaseAPIRecognize(&api, nullptr) != 0) {
        TessBaseAPIClear(&api);
        throw TextRecognitionError("recognition failed");
    }
    const std::unique_ptr<char, TextDeleter> read(TessBaseAPIGetUTF8Text(&api));
    Reading reading{read ? read.get() : "", TessBaseAPIMeanTextConf(&api)};
    TessBaseAPIClear(&api);
    constexpr const char* space = " \t\r\n";
    const auto first = reading.text.find_first_not_of(space);
    reading.text = first == std::string::npos
                       ? std::string()
                       : reading.text.substr(first, reading.text.find_last_not_of(space) - first + 1);
    return reading;
}

std::string withoutSpaces(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    return text;
}

std::string textOf(const ScreenLines::Word& word) {
    std::string text;
    for (const auto& symbol : word.symbols)
        text += symbol.text;
    return text;
}

// Drops the words of `line` that read again with their neighbour, alone, turn out to be echoes of its strokes
// (the pair reads as the neighbour alone). At most `budget` readings; it is reduced by those made.
void dropEchoes(TessBaseAPI& api, const ScreenImage::Gray& prepared, int factor, ScreenLines::Line& line,
                std::size_t& budget) {
    std::vector<std::size_t> echoes;
    for (const auto& doubt : ScreenLines::doubtfulWords(line)) {
        if (budget == 0)
            break;
        --budget;
        const auto& word = line.words[doubt.word].box;
        const auto& neighbour = line.words[doubt.neighbour].box;
        const ScreenLines::Box both{std::min(word.left, neighbour.left), std::min(word.top, neighbour.top),
                                    std::max(word.right, neighbour.right), std::max(word.bottom, neighbour.bottom)};
        if (withoutSpaces(readAlone(api, prepared, both, factor).text) ==
            withoutSpaces(textOf(line.words[doubt.neighbour])))
            echoes.push_back(doubt.word);
    }
    for (auto echo = echoes.rbegin(); echo != echoes.rend(); ++echo)
        line.words.erase(line.words.begin() + static_cast<std::ptrdiff_t>(*echo));
}

// A word that the page analysis left unread (`region` in the ink's pixels), read alone; nothing when the engine is
// not sure of it or reads no character of a script written in characters.
std::optional<ScreenLines::Line> readUnread(TessBaseAPI& api, const ScreenImage::Gray& prepared,
                                            const ScreenImage::Region& region, int factor) {
    const ScreenLines::Box box{region.left * factor, region.top * factor, region.right * factor,
                               region.bottom * factor};
    const Reading reading = readAlone(api, prepared, box, factor);
    bool characters = false;
    for (std::size_t offset = 0; offset < reading.text.size() && !characters;)
        characters = isCharacterOfWord(text::nextScalar(reading.text, offset));
    if (!characters || reading.confidence < loneWordConfidence)
        return std::nullopt;
    return ScreenLines::Line{reading.text, {{{{reading.text, box}}, box, static_cast<float>(reading.confidence)}}};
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
        // The Chinese models read Latin letters and digits themselves. Beside them, the English model wins words
        // of Chinese lines with Latin letters that it sees in Chinese characters ("BO" for 窗口).
        if (*name == "eng" && (traineddata.starts_with("chi_sim") || traineddata.starts_with("chi_tra")))
            continue;
        traineddata += (traineddata.empty() ? "" : "+") + *name;
    }

    TessBaseAPI& api = engine(traineddata);
    const ScreenImage::Gray ink = ScreenImage::inkOnWhite(image);
    const std::vector<ScreenImage::Mark> marks = ScreenImage::marks(ink);
    const int factor = ScreenImage::enlargement(ink, marks);
    const ScreenImage::Gray prepared = ScreenImage::enlarged(ink, factor);
    TessBaseAPISetImage(&api, prepared.pixels.data(), prepared.width, prepared.height, 1, prepared.width);
    TessBaseAPISetSourceResolution(&api, sourceResolution * factor);
    if (TessBaseAPIRecognize(&api, nullptr) != 0) {
        TessBaseAPIClear(&api);
        throw TextRecognitionError("recognition failed");
    }

    // Symbol by symbol, with the words and lines they begin; what the lines and words cover, in the ink's pixels.
    std::vector<ScreenLines::Line> lines;
    std::vector<ScreenImage::Region> read;
    const auto inInk = [factor](const ScreenLines::Box& box) {
        return ScreenImage::Region{box.left / factor, box.top / factor, (box.right + factor - 1) / factor,
                                   (box.bottom + factor - 1) / factor};
    };
    if (const std::unique_ptr<TessResultIterator, IteratorDeleter> iterator(TessBaseAPIGetIterator(&api)); iterator) {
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
                if (const auto lineBox = boxOf(tesseract::RIL_TEXTLINE))
                    read.push_back(inInk(*lineBox));
            }
            auto& words = lines.back().words;
            if (words.empty() || TessPageIteratorIsAtBeginningOf(page, tesseract::RIL_WORD)) {
                const auto wordBox = boxOf(tesseract::RIL_WORD);
                words.push_back({{},
                                 wordBox.value_or(*symbolBox),
                                 TessResultIteratorConfidence(iterator.get(), tesseract::RIL_WORD)});
                read.push_back(inInk(words.back().box));
            }
            words.back().symbols.push_back({text.get(), *symbolBox});
        } while (TessResultIteratorNext(iterator.get(), tesseract::RIL_SYMBOL));
    }

    // Second readings, each of a few characters' ink: doubtful words, then words the page analysis left unread.
    std::size_t budget = mostSecondReadings;
    for (auto& line : lines)
        dropEchoes(api, prepared, factor, line, budget);
    if (readsLoneCharacters(traineddata)) {
        for (const auto& region : ScreenImage::unreadWords(marks, read, budget)) {
            if (auto line = readUnread(api, prepared, region, factor))
                lines.push_back(std::move(*line));
        }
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
