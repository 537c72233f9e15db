#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Screen-like images drawn with FreeType and the installed interface fonts, each with the text it shows and where:
// the material on which text recognition is measured (the accuracy benchmark) and held to account (the tests).
// Everything is drawn anew in each run from a fixed seed, so that a run always sees the same pixels.
namespace tessary::corpus {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// One line of text as drawn: its text and the box of its ink in pixels, origin at the top left, right and bottom
// exclusive.
struct TruthLine {
    std::string text;
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct Sample {
    std::string name;     // unique within the corpus, usable as a file name
    std::string category; // what kind of screen text it holds ("dialog", "chinese", …)
    std::string language; // the user's preferred language it is read with: "en-US" or "zh-Hans"
    bool dark = false;    // drawn in the dark theme
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // rows from the top, three bytes per pixel
    std::vector<TruthLine> lines;
};

enum class Font { sans, sansBold, mono, chinese };

// An RGB canvas with text drawn through FreeType; every text drawn is recorded as a truth line. Characters that a
// Latin font lacks are drawn with the Chinese font, as a system's font fallback would. Throws std::runtime_error
// when a font is missing.
class Canvas {
public:
    Canvas(int width, int height, Rgb background);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    void fill(int x, int y, int width, int height, Rgb color);
    void frame(int x, int y, int width, int height, Rgb color);
    // The advance width of `text` in pixels.
    int measure(Font font, int pixels, const std::string& text);
    // Draws `text` with its baseline at `baseline` (from the top) starting at `x`; gives the advance width.
    int text(Font font, int pixels, int x, int baseline, const std::string& text, Rgb color);

    Sample finish(std::string name, std::string category, std::string language, bool dark);

private:
    struct Faces;
    int run(Font font, int pixels, int x, int baseline, const std::string& text, const Rgb* color, TruthLine* ink);

    int width_;
    int height_;
    std::vector<std::uint8_t> rgb_;
    std::vector<TruthLine> lines_;
    std::unique_ptr<Faces> faces_;
};

// The categories in the order the benchmark reports them.
const std::vector<std::string>& categories();

// `perCategory` images of every category (the "chinese" category always starts with a 640 × 120 image of the
// 40-pixel line "文字识别 测试"), alternating light and dark themes.
std::vector<Sample> generate(int perCategory);

// The sample as a binary PPM file, which every image reader here takes.
std::string toPpm(const Sample& sample);

} // namespace tessary::corpus
