/*
 * Drives TextRecognitionMode::run over real file descriptors but with a fake platform, and checks
 * the status, the JSON it writes and the recognition passes it makes. runMode puts the input in a
 * temporary file and hands the mode a factory for FakeServices, which makes the fake decoder,
 * recognizer and bitmap. The decoder and recognizer log their calls into one Record owned by the
 * test, which must outlive the run. Options picks the input and the step that fails; its defaults
 * describe a successful run.
 */
#include "app/helpers/TextRecognitionMode.h"
#include "platform/Bitmap.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace tessary {
namespace {

using platform::Image;
using platform::NormalizedRect;
using platform::TextObservation;

// What the fake platform did, shared with the test after the services are gone.
struct Record {
    std::vector<std::vector<std::string>> passes;
    int decodes = 0;
    // The width of the image every pass must be given: the decoder's, or the warm-up bitmap's.
    int expectedWidth = 200;
};

// The first language alone decides the reading: an en-US pass gives the Chinese line in Latin
// letters, while another first language reads it properly but garbles Hello. Merging the two
// passes therefore has to choose line by line.
class FakeRecognizer final : public platform::TextRecognizer {
public:
    FakeRecognizer(Record& record, bool listFails, bool recognitionFails)
        : record_(record), listFails_(listFails), recognitionFails_(recognitionFails) {}

    std::vector<std::string> supportedLanguages() override {
        if (listFails_)
            throw platform::TextRecognitionError("no list");
        return {"en-US", "fr-FR", "zh-Hans", "zh-Hant"};
    }

    std::vector<TextObservation> recognize(const Image& image, const std::vector<std::string>& languages) override {
        record_.passes.push_back(languages);
        if (recognitionFails_)
            throw platform::TextRecognitionError("engine failed");
        EXPECT_EQ(image.width, record_.expectedWidth);
        // Normalized boxes from the bottom left: the first line is the lower one.
        if (languages.front() == "en-US")
            return {{"Zhong wen", {0.1, 0.1, 0.5, 0.2}}, {"Hello", {0.1, 0.6, 0.5, 0.2}}, {"", {0, 0, 1, 1}}};
        // The first box is 0.45 wide where the en-US pass had 0.5, so the two readings share nine
        // tenths of that width without being equal. A merge that looked for identical boxes would
        // miss the pair.
        return {{"中文", {0.1, 0.1, 0.45, 0.2}}, {"Hel1o", {0.1, 0.6, 0.5, 0.2}}};
    }

private:
    Record& record_;
    bool listFails_;
    bool recognitionFails_;
};

class FakeDecoder final : public platform::ImageDecoder {
public:
    explicit FakeDecoder(Record& record) : record_(record) {}
    std::optional<Image> decodeFirstImage(std::string_view data) override {
        ++record_.decodes;
        if (data != "IMAGE")
            return std::nullopt;
        return Image{200, 100, std::vector<std::uint8_t>(200 * 100 * 4, 255)};
    }

private:
    Record& record_;
};

// How the fake platform's warm-up bitmap turns out.
enum class WarmUp { cannotMake, noFont, works };

// Its image has the size that was asked for, which lets a test tell the warm-up image from the
// decoded one by width: 480 against 200.
class FakeBitmap final : public platform::Bitmap {
public:
    FakeBitmap(int width, int height, bool fontLoads) : width_(width), height_(height), fontLoads_(fontLoads) {}
    int width() const override { return width_; }
    int height() const override { return height_; }
    void fill(platform::Color) override {}
    bool drawText(std::string_view, double, double, double, platform::Color) override { return fontLoads_; }
    Image image() const override {
        return Image{width_, height_, std::vector<std::uint8_t>(std::size_t(width_) * std::size_t(height_) * 4, 255)};
    }

private:
    int width_;
    int height_;
    bool fontLoads_;
};

class FakeServices final : public platform::TextRecognitionServices {
public:
    FakeServices(Record& record, bool listFails, bool recognitionFails, WarmUp warmUp = WarmUp::works)
        : record_(record), listFails_(listFails), recognitionFails_(recognitionFails), warmUp_(warmUp) {}
    std::unique_ptr<platform::ImageDecoder> makeImageDecoder() override {
        return std::make_unique<FakeDecoder>(record_);
    }
    std::unique_ptr<platform::TextRecognizer> makeTextRecognizer() override {
        return std::make_unique<FakeRecognizer>(record_, listFails_, recognitionFails_);
    }
    std::unique_ptr<platform::Bitmap> makeBitmap(int width, int height) override {
        if (warmUp_ == WarmUp::cannotMake)
            return nullptr;
        // noFont still yields a bitmap, one whose drawText returns false, so the two warm-up
        // failures arise at different steps.
        return std::make_unique<FakeBitmap>(width, height, warmUp_ == WarmUp::works);
    }

private:
    Record& record_;
    bool listFails_;
    bool recognitionFails_;
    WarmUp warmUp_;
};

struct Outcome {
    std::int32_t status;
    std::string output;
};

// Tests name just the fields they change with designated initializers, which must follow the order
// of declaration here.
struct Options {
    std::string input = "IMAGE";
    std::vector<std::string> preferred{"en-US"};
    bool listFails = false;
    bool recognitionFails = false;
    bool servicesMissing = false;
    WarmUp warmUp = WarmUp::works;
};

Outcome runMode(const Options& options, Record& record) {
    test::TempDir dir;
    test::writeFile(dir / "in", options.input);
    const int input = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    // O_CREAT makes the output file exist even if the mode writes nothing, so a failed run can be
    // read back as an empty string.
    const int output = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const auto status = TextRecognitionMode::run(
        input, output,
        [&]() -> std::unique_ptr<platform::TextRecognitionServices> {
            if (options.servicesMissing)
                return nullptr;
            return std::make_unique<FakeServices>(record, options.listFails, options.recognitionFails,
                                                  options.warmUp);
        },
        options.preferred);
    close(input);
    close(output);
    return {status, test::readFile(dir / "out")};
}

TEST(TextRecognitionMode, EnglishOnlyUsersGetOnePassInReadingOrder) {
    Record record;
    const auto outcome = runMode({}, record);
    EXPECT_EQ(outcome.status, 0);
    // The image is 200 by 100, so Hello gets x = 0.1 * 200 = 20 and width 0.5 * 200 = 100. Its y
    // is measured from the top: (1 - 0.6 - 0.2) * 100 = 20, against 70 for the other line, so it
    // comes first although the recognizer listed it second. The observation with empty text is
    // dropped.
    EXPECT_EQ(outcome.output, "{\"lines\":[{\"text\":\"Hello\",\"x\":20,\"y\":20,\"width\":100,\"height\":20},"
                              "{\"text\":\"Zhong wen\",\"x\":20,\"y\":70,\"width\":100,\"height\":20}]}\n");
    EXPECT_EQ(record.passes, (std::vector<std::vector<std::string>>{{"en-US"}}));
}

TEST(TextRecognitionMode, SecondPassInThePreferredLanguageReplacesTransliterations) {
    Record record;
    const auto outcome = runMode({.preferred = {"en-GB", "zh-TW"}}, record);
    EXPECT_EQ(outcome.status, 0);
    // zh-TW is matched to the supported zh-Hant, while en-GB asks for nothing beyond the en-US
    // pass. English stays in the second list, behind the preferred language.
    EXPECT_EQ(record.passes, (std::vector<std::vector<std::string>>{{"en-US"}, {"zh-Hant", "en-US"}}));
    const auto lines = nlohmann::json::parse(outcome.output)["lines"];
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["text"], "Hello"); // the ASCII-only second reading does not replace the first
    EXPECT_EQ(lines[1]["text"], "中文");
}

TEST(TextRecognitionMode, UnlistableLanguagesOnlyDisableTheSecondPass) {
    Record record;
    // Listing throws here, so no second language can be picked for zh-CN; the transliteration from
    // the first pass stands and the run still succeeds.
    const auto outcome = runMode({.preferred = {"zh-CN"}, .listFails = true}, record);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.output.find("Zhong wen"), std::string::npos);
    EXPECT_EQ(record.passes.size(), 1u);
}

TEST(TextRecognitionMode, FailuresEndWithStatusOneAndNoOutput) {
    struct Case {
        const char* name;
        Options options;
    };
    const std::vector<Case> cases{
        {"not an image", {.input = "GIF89a but not really"}},
        {"recognition error", {.recognitionFails = true}},
        {"no recognition services", {.servicesMissing = true}},
        {"warm-up bitmap cannot be made", {.input = "", .warmUp = WarmUp::cannotMake}},
        {"warm-up text cannot be drawn", {.input = "", .warmUp = WarmUp::noFont}},
    };
    for (const auto& c : cases) {
        Record record;
        const auto outcome = runMode(c.options, record);
        EXPECT_EQ(outcome.status, 1) << c.name;
        EXPECT_EQ(outcome.output, "") << c.name;
        // Empty input is the warm-up request: it never reaches the decoder, which would refuse it for its own reason.
        if (c.options.input.empty()) {
            EXPECT_EQ(record.decodes, 0) << c.name;
        }
    }
}

TEST(TextRecognitionMode, EmptyInputReadsTheDrawnWarmUpImageInsteadOfDecoding) {
    Record record;
    // The mode asks for a warm-up bitmap 480 wide and the fake image keeps that width; the
    // decoder's 200 would fail the check in recognize.
    record.expectedWidth = 480;
    const auto outcome = runMode({.input = ""}, record);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(record.decodes, 0);
    EXPECT_EQ(record.passes, (std::vector<std::vector<std::string>>{{"en-US"}}));
    EXPECT_NE(outcome.output.find("Hello"), std::string::npos);
}

// The fakes all succeed here, which leaves the write as the step that fails. Writing to a pipe
// without a reader also raises SIGPIPE, whose default action ends the process, so EPIPE can be
// seen only where that signal is ignored, blocked or handled.
TEST(TextRecognitionMode, FailedWriteEndsWithStatusOne) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]); // the caller is gone: the write fails with EPIPE
    test::TempDir dir;
    test::writeFile(dir / "in", "IMAGE");
    const int input = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    Record record;
    const auto status = TextRecognitionMode::run(
        input, fds[1], [&] { return std::make_unique<FakeServices>(record, false, false); }, {"en-US"});
    close(input);
    close(fds[1]);
    EXPECT_EQ(status, 1);
}

} // namespace
} // namespace tessary
