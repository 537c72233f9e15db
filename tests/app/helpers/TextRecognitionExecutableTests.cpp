/*
 * Runs the real host executable as a child with an image on standard input, and checks its exit
 * status, its line of JSON and its standard error. Most tests draw a picture, write it to a
 * temporary directory, pass it through recognize and compare the answer with the drawn ink or with
 * the lines the corpus canvas recorded. Boxes in the JSON count pixels from the top left, while
 * drawText of the bitmap takes baselines from the bottom. The decoder tests start no child: they
 * call the module that services loads once into this process, which also supplies the bitmaps to
 * draw on.
 */
#include "platform/TextRecognizer.h"
#include "tests/corpus/ScreenCorpus.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessary {
namespace {

namespace fs = std::filesystem;

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `executable` with `arguments`, standard input from `input`, in an environment of our own making.
Run runProcess(const fs::path& executable, const std::vector<std::string>& arguments, const fs::path& input,
               const std::vector<std::string>& extraEnvironment) {
    test::TempDir dir;
    // Built from nothing rather than copied from environ, so that the locale and loader settings
    // of whoever runs the tests cannot change the result.
    std::vector<std::string> environment{"HOME=" + test::testHome().string(), "PATH=/usr/bin:/bin"};
    // The sanitizers' settings and a custom trained-data location travel with the child.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TESSDATA_PREFIX"}) {
        // A variable that is not set is left out altogether; passing it as empty would be a
        // different setting for the child.
        if (const char* value = getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    // Appended, not merged: a name that is already in the list would stand there twice, so callers
    // pass only names that are not set above.
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    // Output goes to files instead of pipes. The child can then write any amount while this
    // process just waits for it, with no full pipe to block on, and both files are read after it
    // has ended.
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = test::spawnProcess(pid, executable, arguments, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    Run run;
    if (spawned != 0) {
        // ADD_FAILURE because the fatal assertions can only be used in functions that return void.
        // The status stays -1, so the caller's own check of it fails too.
        ADD_FAILURE() << "cannot start " << executable << ": " << strerror(spawned);
        return run;
    }
    const int status = test::waitForProcess(pid);
    // Death by a signal is reported the way shells do it: an abort (signal 6) gives 134, a
    // segmentation fault (signal 11) gives 139. A crash therefore cannot pass for the exit status
    // 1 that some tests expect.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = test::readFile(dir / "out");
    run.err = test::readFile(dir / "err");
    return run;
}

const fs::path hostExecutable{TESSARY_HOST_EXECUTABLE};

// The preferred language travels in LANGUAGE alone while LANG stays the same, so two runs with
// different languages differ in that one variable.
Run recognize(const fs::path& input, const std::string& languages) {
    return runProcess(hostExecutable, {"--recognize-text"}, input, {"LANGUAGE=" + languages, "LANG=C.UTF-8"});
}

platform::TextRecognitionServices& services() {
    // Loaded on the first call and kept until the process ends, so the returned reference stays
    // valid in every test. An empty result is kept as well: later calls throw again without
    // another attempt.
    static const auto loaded =
        platform::loadTextRecognitionServices(hostExecutable.parent_path() / platform::textRecognitionModuleName);
    if (!loaded)
        throw std::runtime_error("the text recognition module does not load");
    return *loaded;
}

struct PixDeleter {
    // pixDestroy wants the address of the pointer, because it sets it to null; the by-value
    // parameter provides one.
    void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPointer = std::unique_ptr<PIX, PixDeleter>;

PixPointer toPix(const platform::Image& image) {
    PixPointer pix(pixCreate(image.width, image.height, 32));
    // Marks the fourth sample as alpha in use. A new 32-bit PIX counts as three samples per pixel,
    // and the alpha would then not count as part of the image.
    pixSetSpp(pix.get(), 4);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Rows follow each other without padding, four bytes per pixel: in an image 120 wide,
            // the pixel at x 10, y 10 starts at byte (10 * 120 + 10) * 4 = 4840. The cast makes
            // the product a size_t before it can grow past int.
            const auto* p = image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
            l_uint32 pixel = 0;
            composeRGBAPixel(p[0], p[1], p[2], p[3], &pixel);
            pixSetPixel(pix.get(), x, y, pixel);
        }
    }
    return pix;
}

std::string encode(PIX* pix, l_int32 format) {
    l_uint8* bytes = nullptr;
    size_t size = 0;
    if (pixWriteMem(&bytes, &size, pix, format) != 0)
        throw std::runtime_error("cannot encode");
    std::string result(reinterpret_cast<const char*>(bytes), size);
    // The buffer was allocated by Leptonica and goes back through its own function, once its bytes
    // are copied into the string.
    lept_free(bytes);
    return result;
}

// Right and bottom are exclusive. The starting values are inside out, so that the first dark pixel
// sets all four sides; a box that met no ink still has left greater than right, which a caller can
// test.
struct Box {
    int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
};

// The box of the dark pixels of `image` inside the rows [`from`, `to`).
Box inkBox(const platform::Image& image, int from, int to) {
    Box box;
    for (int y = from; y < to; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Only the red byte is looked at, which is enough for the black text on white that is
            // measured here. Of the grey pixels at the edges of letters, 127 still counts as ink
            // and 128 does not.
            if (image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4] < 128) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x + 1);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y + 1);
            }
        }
    }
    return box;
}

// The engine may set spaces between Chinese characters, so "文字 识别" has to match "文字识别". Removing
// single bytes is harmless in UTF-8, where the space byte never occurs inside a longer character.
std::string withoutSpaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

TEST(TextRecognitionExecutable, EmptyInputRecognizesTheWarmUpImage) {
    test::TempDir dir;
    test::writeFile(dir / "empty", "");
    const auto run = recognize(dir / "empty", "en_US");
    ASSERT_EQ(run.status, 0) << run.err;
    // Holds for successful runs too: the recognizer sends the engine's notes to /dev/null through
    // debug_file.
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    // Together with the check of the last character, this says that the whole answer is one line
    // ended by a line feed, as a caller reading line by line needs it.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
    const auto lines = nlohmann::json::parse(run.out)["lines"];
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_NE(lines[0]["text"].get<std::string>().find("Tessary"), std::string::npos) << run.out;
    EXPECT_NE(lines[1]["text"].get<std::string>().find("Text"), std::string::npos) << run.out;
    // The first text stands on a baseline 70 pixels above the bottom of the 120-pixel image, the second on one 18
    // pixels above it.
    EXPECT_LT(lines[0]["y"].get<double>() + lines[0]["height"].get<double>(), 60) << run.out;
    // Counted from the top the baselines lie at rows 120 - 70 = 50 and 120 - 18 = 102, so row 60
    // falls between the two texts: the first must end above it and the second begin below it.
    EXPECT_GT(lines[1]["y"].get<double>(), 60) << run.out;
}

TEST(TextRecognitionExecutable, ChinesePreferenceReplacesTheTransliteratedLine) {
    test::TempDir dir;
    test::writeFile(dir / "empty", "");
    // The same empty input as in the test before; the language is what changes the second line.
    const auto run = recognize(dir / "empty", "zh_CN");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = nlohmann::json::parse(run.out)["lines"];
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_NE(lines[0]["text"].get<std::string>().find("Tessary"), std::string::npos) << run.out;
    EXPECT_NE(withoutSpaces(lines[1]["text"]).find("文字识别"), std::string::npos) << run.out;
}

TEST(TextRecognitionExecutable, ReadsKnownWordsWithTheirBoxes) {
    const auto bitmap = services().makeBitmap(640, 240);
    ASSERT_TRUE(bitmap);
    bitmap->fill(platform::Color::white());
    struct Word {
        const char* text;
        double x, y;
    };
    // Baselines measured from the bottom; each word alone in its band of rows.
    const std::vector<Word> words{{"Harbour", 40, 190}, {"Quantum", 330, 110}, {"Window", 120, 30}};
    for (const auto& word : words)
        ASSERT_TRUE(bitmap->drawText(word.text, word.x, word.y, 32, platform::Color::black()));
    // This picture serves twice: it is encoded for the child and measured by inkBox below. PNG
    // loses nothing, so both see the same pixels.
    const auto image = bitmap->image();
    test::TempDir dir;
    test::writeFile(dir / "words.png", encode(toPix(image).get(), IFF_PNG));

    const auto run = recognize(dir / "words.png", "en_US");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = nlohmann::json::parse(run.out)["lines"];
    // Fatal, because the loop below indexes lines by position, and reading past the end of a
    // constant JSON array is undefined.
    ASSERT_EQ(lines.size(), words.size()) << run.out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Bands of 80 rows around each baseline, in reading order (top first).
        const int band = static_cast<int>(i) * 80;
        // In rows from the top the baselines are 240 - 190 = 50, 240 - 110 = 130 and 240 - 30 =
        // 210, each 50 rows into its band of 80, so the band holds the ink of one word and nothing
        // of its neighbours.
        const Box ink = inkBox(image, band, band + 80);
        const auto& line = lines[i];
        EXPECT_EQ(line["text"], words[i].text) << run.out;
        // The recognizer widens its boxes outward to whole pixels of the image, and the engine's
        // idea of an edge need not match the threshold in inkBox, so each side may be off by three
        // pixels.
        EXPECT_NEAR(line["x"].get<double>(), ink.left, 3) << words[i].text;
        EXPECT_NEAR(line["y"].get<double>(), ink.top, 3) << words[i].text;
        EXPECT_NEAR(line["x"].get<double>() + line["width"].get<double>(), ink.right, 3) << words[i].text;
        EXPECT_NEAR(line["y"].get<double>() + line["height"].get<double>(), ink.bottom, 3) << words[i].text;
    }
}

TEST(TextRecognitionExecutable, FailsQuietlyOnBadInput) {
    test::TempDir dir;
    test::writeFile(dir / "text", "This is not an image.\n");
    // A PNG signature followed by garbage.
    test::writeFile(dir / "broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'x'));
    // One byte more than the limit; refused before anything is decoded.
    test::writeFile(dir / "huge", std::string(67108865, '\0'));
    for (const char* name : {"text", "broken.png", "huge"}) {
        const auto run = recognize(dir / name, "en_US");
        // Exactly 1, the status of a refused or unreadable image; an unknown mode gives 2 and a
        // crash 128 or more.
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_EQ(run.out, "") << name;
        EXPECT_EQ(run.err, "") << name;
    }
}

TEST(TextRecognitionExecutable, LoadsTheModuleOnlyFromBesideTheExecutable) {
    test::TempDir dir;
    // A copy of the executable without the module beside it: the module on the search path must not be used.
    fs::copy_file(hostExecutable, dir / "TessaryHost");
    test::writeFile(dir / "empty", "");
    // The search path names the directory from which services loads the module, so a lookup by
    // bare name could find it there. Empty input succeeds when the module is in place, which
    // leaves the missing neighbour as the reason for status 1.
    const auto run = runProcess(dir / "TessaryHost", {"--recognize-text"}, dir / "empty",
                                {"LD_LIBRARY_PATH=" + hostExecutable.parent_path().string(), "LANGUAGE=en_US"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
}

TEST(TextRecognitionExecutable, OtherModesDoNotLoadTheRecognitionLibraries) {
    test::TempDir dir;
    test::writeFile(dir / "empty", "");
    // The dynamic loader lists every library it loads on standard error.
    const auto run = runProcess(hostExecutable, {"--not-a-mode"}, dir / "empty", {"LD_DEBUG=libs"});
    EXPECT_EQ(run.status, 2);
    // The control for the loop below: without any report from the loader, the absence of the other
    // names would prove nothing.
    ASSERT_NE(run.err.find("libc.so"), std::string::npos) << "the loader did not report";
    // Parts of file names, so that "lept" matches both liblept and libleptonica, whatever the
    // version suffix.
    for (const char* library : {"tesseract", "lept", "freetype", "TessaryTextRecognition"})
        EXPECT_EQ(run.err.find(library), std::string::npos) << library;
}

// Screen-like images from the corpus drawing: what is read, line by line, with the box it overlaps.
struct ReadLine {
    std::string text;
    double x, y, width, height;
};

std::vector<ReadLine> readScreen(const corpus::Sample& sample, const std::string& languages) {
    test::TempDir dir;
    test::writeFile(dir / "screen.ppm", corpus::toPpm(sample));
    const auto run = recognize(dir / "screen.ppm", languages);
    // Not fatal, since this function returns a value. After a failed run the list stays empty, and
    // the early return keeps the parser from throwing on missing output.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<ReadLine> lines;
    if (run.status != 0)
        return lines;
    // Needs a name of its own: looping straight over parse(...)["lines"] would, before C++23,
    // refer into a temporary that is gone when the loop starts.
    const auto parsed = nlohmann::json::parse(run.out);
    for (const auto& line : parsed["lines"])
        lines.push_back({line["text"], line["x"], line["y"], line["width"], line["height"]});
    return lines;
}

// The line read over `truth`: the one whose box shares at least half the smaller height with it.
std::string readOver(const std::vector<ReadLine>& lines, const corpus::TruthLine& truth) {
    // Every box that qualifies adds its text, in the order of the output and joined by a space, so
    // a row that came back in several pieces is still compared as a whole. Nothing over the truth
    // gives an empty string.
    std::string text;
    for (const auto& line : lines) {
        const double top = std::max<double>(line.y, truth.top);
        const double bottom = std::min<double>(line.y + line.height, truth.bottom);
        const bool across = std::max<double>(line.x, truth.left) < std::min<double>(line.x + line.width, truth.right);
        // With the truth in rows 20 to 40, a line in rows 28 to 44 shares 12 rows, at least half
        // of its own 16, and counts; one in rows 33 to 49 shares 7 and does not. Sideways any real
        // overlap is enough, but boxes that merely touch are left out.
        if (across && bottom - top >= 0.5 * std::min<double>(line.height, truth.bottom - truth.top))
            text += (text.empty() ? "" : " ") + line.text;
    }
    return text;
}

TEST(TextRecognitionScreens, FindsALineOfChineseAlone) {
    corpus::Canvas canvas(640, 120, {255, 255, 255});
    canvas.text(corpus::Font::chinese, 40, 40, 75, "文字识别 测试", {0, 0, 0});
    const auto sample = canvas.finish("chinese", "chinese", "zh-Hans", false);
    const auto lines = readScreen(sample, "zh_CN");
    ASSERT_EQ(lines.size(), 1u);
    const std::string read = withoutSpaces(readOver(lines, sample.lines[0]));
    // Most characters right: the line is there, and words of it are read.
    EXPECT_NE(read.find("识别"), std::string::npos) << read;
    EXPECT_NE(read.find("测试"), std::string::npos) << read;
}

// The buttons at the foot of a dialog: "取消" framed, and a lone character on the default button, filled with the
// accent colour or framed like the other. The page analysis takes the few strokes of a lone character for noise.
TEST(TextRecognitionScreens, FindsALoneChineseCharacterOnAButton) {
    struct Case {
        bool dark;
        const char* label;
        bool filled;
    };
    const corpus::Rgb accent{10, 110, 220};
    // Both labels lie in the range 0x4E00 to 0x9FFF of isCharacterOfWord. When the page analysis
    // skips one, readUnread can still add it, provided the engine's confidence is at least 85.
    for (const Case& c : std::vector<Case>{{true, "好", true}, {false, "好", true}, {false, "是", false}}) {
        const corpus::Rgb window = c.dark ? corpus::Rgb{50, 50, 54} : corpus::Rgb{255, 255, 255};
        const corpus::Rgb ink = c.dark ? corpus::Rgb{232, 232, 236} : corpus::Rgb{28, 28, 30};
        const corpus::Rgb border = c.dark ? corpus::Rgb{78, 78, 84} : corpus::Rgb{200, 200, 204};
        corpus::Canvas canvas(400, 120, window);
        canvas.frame(150, 40, 76, 38, border);
        canvas.text(corpus::Font::chinese, 17, 171, 65, "取消", ink);
        if (c.filled)
            canvas.fill(238, 40, 58, 38, accent);
        else
            canvas.frame(238, 40, 58, 38, border);
        // White on the accent colour in either theme; on a framed button the label has the colour
        // of the other text.
        canvas.text(corpus::Font::chinese, 17, 259, 65, c.label, c.filled ? corpus::Rgb{255, 255, 255} : ink);
        const auto sample = canvas.finish("buttons", "chinese", "zh-Hans", c.dark);
        const auto lines = readScreen(sample, "zh_CN");
        ASSERT_EQ(sample.lines.size(), 2u);
        // Here the word only has to occur in what was read, whereas the lone character must be the
        // entire reading, so a stray mark from the button's border fails the test.
        EXPECT_NE(readOver(lines, sample.lines[0]).find("取消"), std::string::npos) << c.label;
        EXPECT_EQ(readOver(lines, sample.lines[1]), c.label) << (c.dark ? "dark" : "light");
    }
}

// Rows of a list with mixed Chinese and Latin text. The engine once read the first strokes of 允 as a character of
// their own ("人允许 Claude"): nothing may stand before the first character of a line.
TEST(TextRecognitionScreens, ReadsMixedLinesWithoutStrayCharacters) {
    const std::vector<std::string> texts{"Wi-Fi 已关闭", "允许 Claude 控制 Safari", "下载 README.md 完成",
                                         "电池电量 87%"};
    corpus::Canvas canvas(560, 224, {236, 236, 236});
    for (std::size_t row = 0; row < texts.size(); ++row) {
        // The rows start at 20, 66, 112 and 158 and are 40 high, which leaves 6 pixels of the
        // window's grey between them and ends the last one at 198 of 224.
        const int top = 20 + static_cast<int>(row) * 46;
        canvas.fill(16, top, 528, 40, row % 2 == 0 ? corpus::Rgb{255, 255, 255} : corpus::Rgb{244, 245, 247});
        canvas.text(corpus::Font::sans, 19, 28, top + 25, texts[row], {28, 28, 30});
    }
    const auto sample = canvas.finish("mixed", "mixed", "zh-Hans", false);
    const auto lines = readScreen(sample, "zh_CN");
    ASSERT_EQ(sample.lines.size(), texts.size());
    for (const auto& truth : sample.lines) {
        const std::string read = readOver(lines, truth);
        std::istringstream words(truth.text);
        std::string first;
        words >> first;
        // A reading of "人允许 Claude" does not start with 允许 and fails here, although a plain search
        // would find the word. Spaces are removed first, so a gap inside the first word does no
        // harm.
        EXPECT_TRUE(withoutSpaces(read).starts_with(first)) << read;
        // The remaining words are looked up in the text as read: a space inside one of them, such
        // as "控 制", counts as an error.
        for (std::string word; words >> word;)
            EXPECT_NE(read.find(word), std::string::npos) << word << " in " << read;
    }
}

TEST(TextRecognitionScreens, ReadsLightTextOnDarkAndOnColour) {
    corpus::Canvas canvas(560, 160, {38, 38, 40});
    canvas.text(corpus::Font::sans, 14, 24, 40, "Connection established", {232, 232, 236});
    canvas.text(corpus::Font::sans, 13, 24, 80, "Last sync: 14:32", {160, 160, 166});
    // The button lies in the same image as the text on the dark window, so one picture has to be
    // read across two different backgrounds.
    canvas.fill(380, 110, 150, 30, {10, 110, 220});
    canvas.text(corpus::Font::sans, 14, 410, 130, "Install Now", {255, 255, 255});
    const auto sample = canvas.finish("dark", "dialog", "en-US", true);
    const auto lines = readScreen(sample, "en_US");
    ASSERT_EQ(sample.lines.size(), 3u);
    // Compared whole, with spaces and punctuation, unlike the tests with Chinese text.
    for (const auto& truth : sample.lines)
        EXPECT_EQ(readOver(lines, truth), truth.text);
}

TEST(TextRecognitionScreens, ReadsElevenPixelText) {
    const std::vector<std::string> texts{"Check for updates automatically", "Show icon in menu bar", "Download folder",
                                         "Account ID: A7-3391"};
    // One picture per theme, with the same texts at the same places, so a failure in only one of
    // them points to the colours.
    for (const bool dark : {false, true}) {
        corpus::Canvas canvas(360, 140, dark ? corpus::Rgb{50, 50, 54} : corpus::Rgb{255, 255, 255});
        for (std::size_t i = 0; i < texts.size(); ++i)
            canvas.text(corpus::Font::sans, 11, 16, 24 + static_cast<int>(i) * 28, texts[i],
                        dark ? corpus::Rgb{232, 232, 236} : corpus::Rgb{28, 28, 30});
        const auto sample = canvas.finish("small", "small", "en-US", dark);
        const auto lines = readScreen(sample, "en_US");
        for (const auto& truth : sample.lines) {
            // Every word of the line, whatever the engine makes of the spaces.
            const std::string read = readOver(lines, truth);
            // Split at white space only, so punctuation belongs to the word: "Account ID: A7-3391"
            // asks for "Account", "ID:" and "A7-3391".
            std::istringstream words(truth.text);
            for (std::string word; words >> word;)
                EXPECT_NE(read.find(word), std::string::npos) << word << " in " << read << (dark ? " (dark)" : "");
        }
    }
}

TEST(TextRecognitionDecoder, ReadsEveryCommonFormat) {
    const auto bitmap = services().makeBitmap(120, 40);
    ASSERT_TRUE(bitmap);
    bitmap->fill(platform::Color::white());
    ASSERT_TRUE(bitmap->drawText("Ab", 10, 10, 24, platform::Color::black()));
    const auto drawn = bitmap->image();
    const Box ink = inkBox(drawn, 0, 40);
    // Makes sure that something was drawn: an empty box would have left at INT32_MAX and right at
    // -1, and the comparisons below would mean nothing.
    ASSERT_LT(ink.left, ink.right);
    const auto pix = toPix(drawn);

    const auto decoder = services().makeImageDecoder();
    const std::vector<std::pair<const char*, l_int32>> formats{{"PNG", IFF_PNG},   {"JPEG", IFF_JFIF_JPEG},
                                                               {"TIFF", IFF_TIFF}, {"BMP", IFF_BMP},
                                                               {"GIF", IFF_GIF},   {"WebP", IFF_WEBP}};
    for (const auto& [name, format] : formats) {
        const auto image = decoder->decodeFirstImage(encode(pix.get(), format));
        ASSERT_TRUE(image.has_value()) << name;
        EXPECT_EQ(image->width, 120) << name;
        EXPECT_EQ(image->height, 40) << name;
        const Box decoded = inkBox(*image, 0, 40);
        // JPEG changes the values around the edges of letters, which can move a pixel across the
        // threshold of 128; one pixel of difference is therefore allowed for every format.
        EXPECT_NEAR(decoded.left, ink.left, 1) << name;
        EXPECT_NEAR(decoded.bottom, ink.bottom, 1) << name;
        EXPECT_EQ(image->rgba[0], 255) << name; // the white corner
    }
    // Input that is empty or no image gives an empty result rather than an exception.
    EXPECT_FALSE(decoder->decodeFirstImage("").has_value());
    EXPECT_FALSE(decoder->decodeFirstImage("plain text").has_value());
}

TEST(TextRecognitionDecoder, ShowsTransparentAreasOverWhite) {
    // Black, fully transparent everywhere but one opaque black pixel.
    PixPointer pix(pixCreate(8, 8, 32));
    // Without this the alpha values set below would not count, and the picture would be plain
    // black.
    pixSetSpp(pix.get(), 4);
    l_uint32 clear = 0, opaque = 0;
    composeRGBAPixel(0, 0, 0, 0, &clear);
    composeRGBAPixel(0, 0, 0, 255, &opaque);
    pixSetAllArbitrary(pix.get(), clear);
    pixSetPixel(pix.get(), 3, 2, opaque);
    const auto image = services().makeImageDecoder()->decodeFirstImage(encode(pix.get(), IFF_PNG));
    ASSERT_TRUE(image.has_value());
    // Alpha 0 over white leaves 255 in each colour. Taking the stored colour as it is would give
    // 0, and black text on a transparent ground would vanish into it.
    EXPECT_EQ(image->rgba[0], 255);
    // The result itself is opaque, so later steps need not deal with alpha.
    EXPECT_EQ(image->rgba[3], 255);
    // The opaque pixel at x 3, y 2 starts at byte (2 * 8 + 3) * 4 = 76 and keeps its black.
    EXPECT_EQ(image->rgba[(2 * 8 + 3) * 4], 0);
}

} // namespace
} // namespace tessary
