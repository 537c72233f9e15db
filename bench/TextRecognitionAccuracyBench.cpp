// How much of a screen the text-recognition mode reads, against the `tesseract` program with its defaults on the
// same images: character error rate, truth lines found, and time, per category of the screen-like corpus.
//
//   TextRecognitionAccuracyBench [images-per-category] [--images DIR] [--host EXECUTABLE] [--verbose]
//
// The images (and the outputs) stay in DIR when one is given; --host measures another build of the executable
// (with its module beside it).
//
// Images of English screens are read with English as the preferred language (the program: its default language);
// images with Chinese with Simplified Chinese preferred (the program: -l chi_sim+eng). The character error rate is
// the edit distance between the truth and the recognized text over the length of the truth, both in reading order,
// with runs of white space made one space and spaces next to Chinese characters dropped. A truth line is found when
// a recognized line's box overlaps it by at least half the smaller height.
#include "bench/BenchProcess.h"
#include "core/helpers/RecognizedLine.h"
#include "platform/Text.h"
#include "tests/corpus/ScreenCorpus.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tessary::RecognizedLine;

// The default comes from the build; --host replaces it in main before the first image is run.
fs::path host{TESSARY_HOST_EXECUTABLE};

// The result of one program run. Its time is taken from the process helper, before the output file
// is read back, so loading and parsing the output are not counted.
struct Outcome {
    bool ok = false;
    double milliseconds = 0;
    std::string out;
};

// Runs one program to its end with standard input from `input`; its standard output is collected.
Outcome run(const std::vector<std::string>& command, const fs::path& input, const fs::path& output,
            const std::vector<std::string>& environment) {
    const auto ran = tessary::bench::runProcess(command, input, output, environment);
    Outcome outcome{ran.status == 0, ran.milliseconds, {}};
    std::ifstream in(output, std::ios::binary);
    outcome.out.assign(std::istreambuf_iterator<char>(in), {});
    return outcome;
}

// Expects an object with a "lines" array whose entries all have text, x, y, width and height. Bad
// JSON or a missing key throws, and as main catches nothing, that ends the benchmark.
std::vector<RecognizedLine> fromMode(const std::string& out) {
    std::vector<RecognizedLine> lines;
    const auto parsed = nlohmann::json::parse(out);
    for (const auto& line : parsed.at("lines"))
        lines.emplace_back(line.at("text").get<std::string>(), line.at("x").get<double>(), line.at("y").get<double>(),
                           line.at("width").get<double>(), line.at("height").get<double>());
    return lines;
}

// The program's TSV output: a row per line (level 4) with its box, then a row per word (level 5) with its text.
std::vector<RecognizedLine> fromTsv(const std::string& out) {
    // Maps a line's key to its index in `lines`. An index stays valid while the vector grows,
    // which a pointer or reference would not.
    std::map<std::string, std::size_t> byKey;
    std::vector<RecognizedLine> lines;
    std::istringstream in(out);
    std::string row;
    std::getline(in, row); // the header
    while (std::getline(in, row)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = row.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(row.substr(start, tab - start));
        // The last field has no tab after it, so it is added here. A row with 11 tabs thus gives
        // 12 fields even when its text is empty.
        fields.push_back(row.substr(start));
        if (fields.size() < 12)
            continue;
        const std::string key = fields[1] + "." + fields[2] + "." + fields[3] + "." + fields[4];
        if (fields[0] == "4") {
            byKey[key] = lines.size();
            lines.emplace_back("", std::stod(fields[6]), std::stod(fields[7]), std::stod(fields[8]),
                               std::stod(fields[9]));
        } else if (fields[0] == "5" && byKey.contains(key)) {
            // The text is the last column. Trailing spaces and a carriage return are trimmed, and
            // a word with nothing left is skipped so that it adds no separator.
            std::string word = fields[11];
            while (!word.empty() && (word.back() == ' ' || word.back() == '\r'))
                word.pop_back();
            if (word.empty())
                continue;
            auto& text = lines[byKey[key]].text;
            // A space goes before every word but the first: "ls" and then "-la" give "ls -la".
            text += (text.empty() ? "" : " ") + word;
        }
    }
    // Lines that received no words would otherwise count as found by their boxes alone. This has
    // to wait until the loop is over, since erasing shifts the positions that byKey holds.
    std::erase_if(lines, [](const RecognizedLine& line) { return line.text.empty(); });
    return lines;
}

// Turns UTF-8 into code points, so that the edit distance counts characters and not bytes. The
// loop has no step of its own and relies on nextScalar to move `offset` forward.
std::u32string scalars(const std::string& text) {
    std::u32string result;
    for (std::size_t offset = 0; offset < text.size();)
        result.push_back(tessary::platform::text::nextScalar(text, offset));
    return result;
}

// Wider than ideographs alone: the ranges also take in CJK punctuation, kana and the full-width
// forms, so spaces beside a full-width comma are dropped too. Ideographs above U+FFFF are not
// included.
bool isChinese(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// The lines in reading order as one text, with white space normalized as described above.
std::u32string normalized(const std::vector<RecognizedLine>& lines) {
    // Every line is followed by a space, so a line break weighs as much as a space between words,
    // and splitting a line differently from the truth costs nothing by itself if the reading order
    // stays the same.
    std::u32string joined;
    for (const auto& line : RecognizedLine::ordered(lines))
        joined += scalars(line.text) + U" ";
    // First pass: each run of white space, the ideographic space U+3000 included, becomes one
    // space, and leading white space disappears.
    std::u32string collapsed;
    for (const char32_t c : joined) {
        const bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0x3000;
        if (space) {
            if (!collapsed.empty() && collapsed.back() != U' ')
                collapsed.push_back(U' ');
        } else {
            collapsed.push_back(c);
        }
    }
    // Second pass: drops the trailing space and those with a Chinese character on either side, so
    // "文字 识别 Text" becomes "文字识别Text", while "ls -la" keeps its space. It needs the first pass,
    // which leaves no two spaces in a row.
    std::u32string result;
    for (std::size_t i = 0; i < collapsed.size(); ++i) {
        if (collapsed[i] == U' ' &&
            (i + 1 == collapsed.size() || result.empty() || isChinese(result.back()) || isChinese(collapsed[i + 1])))
            continue;
        result.push_back(collapsed[i]);
    }
    return result;
}

// Levenshtein distance: insertions, deletions and substitutions cost 1 each. Only two rows of the
// table are kept, so memory grows with the length of `b` while time grows with the product of both
// lengths. If either text is empty, the result is the length of the other.
std::size_t editDistance(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
    // Row 0: turning an empty text into the first j characters of `b` takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] != b[j - 1])});
        // The row just filled becomes the previous one, which is why the result is read from
        // `previous` after the loop.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// Any horizontal overlap is enough, but vertically at least half the smaller height must be
// shared. A truth line from 100 to 120 and a recognized one at y 108 with height 16 share 12, and
// 8 are needed, so they match. Boxes that merely touch do not.
bool overlaps(const tessary::corpus::TruthLine& truth, const RecognizedLine& line) {
    const double top = std::max<double>(truth.top, line.y);
    const double bottom = std::min<double>(truth.bottom, line.y + line.height);
    const double left = std::max<double>(truth.left, line.x);
    const double right = std::min<double>(truth.right, line.x + line.width);
    return left < right && top < bottom &&
           bottom - top >= 0.5 * std::min<double>(truth.bottom - truth.top, line.height);
}

// True when the text has no ASCII letter or digit, so punctuation and spaces are allowed. The test
// for c < 0x80 comes first because std::isalnum is only defined for values that fit an unsigned
// char, or EOF.
bool chineseOnly(const std::string& text) {
    const auto all = scalars(text);
    return std::none_of(all.begin(), all.end(),
                        [](char32_t c) { return c < 0x80 && std::isalnum(static_cast<int>(c)); });
}

// Holds sums, not rates, so that scores can be added. The rate of a group is total errors over
// total characters: 10 errors in 100 characters and none in 300 give 2.5 %, not the mean of 10 %
// and 0 %. It can exceed 100 % when much extra text is recognized.
struct Score {
    std::size_t errors = 0;
    std::size_t characters = 0;
    std::size_t found = 0;
    std::size_t lines = 0;
    double milliseconds = 0;
    void add(const Score& other) {
        errors += other.errors, characters += other.characters, found += other.found, lines += other.lines;
        milliseconds += other.milliseconds;
    }
    double cer() const {
        return characters == 0 ? 0 : 100.0 * static_cast<double>(errors) / static_cast<double>(characters);
    }
};

// Compares one image's lines with its truth. `found` looks at boxes only and not at the text, and
// one recognized box may count for several truth lines; wrong characters show up in `errors`.
Score score(const tessary::corpus::Sample& sample, const std::vector<RecognizedLine>& lines, double milliseconds) {
    std::vector<RecognizedLine> truth;
    Score result;
    for (const auto& line : sample.lines) {
        truth.emplace_back(line.text, line.left, line.top, line.right - line.left, line.bottom - line.top);
        ++result.lines;
        if (std::any_of(lines.begin(), lines.end(), [&](const RecognizedLine& found) { return overlaps(line, found); }))
            ++result.found;
    }
    // Both texts pass through the same ordering and normalization, so neither side is charged for
    // spacing that the other has had removed.
    const auto expected = normalized(truth);
    result.errors = editDistance(expected, normalized(lines));
    result.characters = expected.size();
    result.milliseconds = milliseconds;
    return result;
}

// The reverse of scalars(), for printing normalized text. The lead byte tells the length and each
// following byte carries six bits: U+6587 becomes E6 96 87.
std::string utf8(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void printRow(const std::string& name, std::size_t images, const Score& ours, const Score& theirs) {
    // When the other side made no errors there is nothing to divide by: 99.99 marks that ours made
    // some, 0 that both were exact. The time ratio below avoids a zero divisor by counting at
    // least 1 ms.
    const double ratio = theirs.cer() > 0 ? ours.cer() / theirs.cer() : (ours.cer() > 0 ? 99.99 : 0);
    std::printf("%-10s %6zu %8.2f %8.2f %6.2f %6zu/%-4zu %6zu/%-4zu %9.0f %9.0f %6.2f\n", name.c_str(), images,
                ours.cer(), theirs.cer(), ratio, ours.found, ours.lines, theirs.found, theirs.lines, ours.milliseconds,
                theirs.milliseconds, ours.milliseconds / std::max(1.0, theirs.milliseconds));
}

} // namespace

int main(int argc, char** argv) {
    int perCategory = 6;
    bool verbose = false;
    fs::path keep;
    // An option that lacks its value matches none of the named cases and falls through to
    // std::atoi, which gives 0 for it, so it ends in the usage message, as do unknown options and
    // counts that are not positive.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--verbose")
            verbose = true;
        else if (argument == "--host" && i + 1 < argc)
            host = fs::absolute(argv[++i]);
        else if (argument == "--images" && i + 1 < argc)
            keep = argv[++i];
        else if (std::atoi(argument.c_str()) > 0)
            perCategory = std::atoi(argument.c_str());
        else {
            std::fprintf(stderr, "usage: %s [images-per-category] [--images DIR] [--host EXECUTABLE] [--verbose]\n",
                         argv[0]);
            return 2;
        }
    }
    char pattern[] = "/tmp/tessary-accuracy-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path dir = keep.empty() ? fs::path(pattern) : keep;
    fs::create_directories(dir);
    // Standard input for the runs that need none: `tesseract` gets its image as a path, and the
    // warm-up at the end starts the mode with empty input.
    const fs::path empty = dir / "empty";
    std::ofstream(empty).flush();
    const fs::path output = dir / "out";

    const auto samples = tessary::corpus::generate(perCategory);
    std::map<std::string, std::pair<Score, Score>> byCategory;
    std::map<std::string, std::size_t> images;
    Score englishAt12{}, englishAt12Theirs{};
    std::size_t chineseLines = 0, chineseFound = 0;
    std::printf("%zu images, %d per category; ours: TessaryHost --recognize-text; theirs: tesseract IMAGE stdout\n",
                samples.size(), perCategory);
    for (std::size_t index = 0; index < samples.size(); ++index) {
        const auto& sample = samples[index];
        const fs::path image = dir / (sample.name + ".ppm");
        {
            // The inner scope closes the stream, so the image is completely written before either
            // program opens it.
            std::ofstream out(image, std::ios::binary);
            out << tessary::corpus::toPpm(sample);
        }
        const bool chinese = sample.language == "zh-Hans";
        // The mode reads the image from standard input and takes its language from the
        // environment; the program gets both as arguments.
        const std::vector<std::string> mode{host.string(), "--recognize-text"};
        std::vector<std::string> program{"tesseract", image.string(), "stdout"};
        if (chinese)
            program.insert(program.end(), {"-l", "chi_sim+eng"});
        // Selects tab-separated output, the format fromTsv expects. It is a configuration name and
        // so comes after the options.
        program.push_back("tsv");
        const std::vector<std::string> language{chinese ? "LANGUAGE=zh_CN" : "LANGUAGE=en_US", "LANG=C.UTF-8"};
        // Alternate which side goes first, so that neither always finds the caches warm.
        Outcome ours, theirs;
        if (index % 2 == 0) {
            ours = run(mode, image, output, language);
            theirs = run(program, empty, output, {});
        } else {
            theirs = run(program, empty, output, {});
            ours = run(mode, image, output, language);
        }
        // One failed run ends the benchmark, since a missing result would make the sums of the two
        // sides cover different images. If both failed, TessaryHost is the one named.
        if (!ours.ok || !theirs.ok) {
            std::fprintf(stderr, "%s: %s failed\n", sample.name.c_str(), ours.ok ? "tesseract" : "TessaryHost");
            return 1;
        }
        const auto ourLines = fromMode(ours.out);
        const auto theirLines = fromTsv(theirs.out);
        const Score a = score(sample, ourLines, ours.milliseconds);
        const Score b = score(sample, theirLines, theirs.milliseconds);
        byCategory[sample.category].first.add(a);
        byCategory[sample.category].second.add(b);
        ++images[sample.category];
        // Each image counts once under its category and once under its theme. The overall totals
        // below add up the categories only, so no image is counted twice.
        const std::string theme = sample.dark ? "(dark)" : "(light)";
        byCategory[theme].first.add(a);
        byCategory[theme].second.add(b);
        ++images[theme];
        if (!chinese && sample.category != "small") {
            englishAt12.add(a);
            englishAt12Theirs.add(b);
        }
        for (const auto& line : sample.lines) {
            // Only lines of Chinese images without ASCII letters or digits are counted, and only
            // our side is checked, for the goal that every such line is found.
            if (chinese && chineseOnly(line.text)) {
                ++chineseLines;
                if (std::any_of(ourLines.begin(), ourLines.end(),
                                [&](const RecognizedLine& found) { return overlaps(line, found); }))
                    ++chineseFound;
            }
        }
        if (verbose) {
            std::printf("%-12s CER %6.2f / %6.2f  found %zu/%zu / %zu  %6.0f / %6.0f ms\n", sample.name.c_str(),
                        a.cer(), b.cer(), a.found, a.lines, b.found, a.milliseconds, b.milliseconds);
            std::vector<RecognizedLine> truth;
            for (const auto& line : sample.lines)
                truth.emplace_back(line.text, line.left, line.top, line.right - line.left, line.bottom - line.top);
            std::printf("  truth:  %s\n  ours:   %s\n  theirs: %s\n", utf8(normalized(truth)).c_str(),
                        utf8(normalized(ourLines)).c_str(), utf8(normalized(theirLines)).c_str());
        }
    }

    std::printf("\n%-10s %6s %8s %8s %6s %11s %11s %9s %9s %6s\n", "category", "images", "CER ours", "CER tess",
                "ratio", "found ours", "found tess", "ms ours", "ms tess", "ratio");
    Score allOurs, allTheirs;
    std::size_t total = 0;
    bool everyCategoryAtMost = true;
    double worstTime = 0;
    // Goes by the corpus's list of categories and not by the map, which also holds the two theme
    // rows. A category without images would show up as a row of zeros.
    for (const auto& category : tessary::corpus::categories()) {
        const auto& [a, b] = byCategory[category];
        printRow(category, images[category], a, b);
        allOurs.add(a);
        allTheirs.add(b);
        total += images[category];
        // Comparing plain error counts is the same as comparing rates here, because both sides are
        // measured against the same truth and so share the number of characters.
        everyCategoryAtMost = everyCategoryAtMost && a.errors <= b.errors;
        worstTime = std::max(worstTime, a.milliseconds / std::max(1.0, b.milliseconds));
    }
    for (const char* theme : {"(light)", "(dark)"})
        printRow(theme, images[theme], byCategory[theme].first, byCategory[theme].second);
    printRow("all", total, allOurs, allTheirs);

    std::printf("\ngoals:\n");
    // Goals are only reported: one that is not met does not change the exit status, which is 0
    // once all images have been processed.
    const auto goal = [](const char* text, bool met) { std::printf("  [%s] %s\n", met ? "met" : "NOT MET", text); };
    goal("every category: our CER at most the program's", everyCategoryAtMost);
    goal("overall: our CER at most half the program's", allOurs.cer() <= 0.5 * allTheirs.cer());
    std::printf("       Chinese-only lines found (zh-Hans): %zu of %zu\n", chineseFound, chineseLines);
    goal("every Chinese-only line found", chineseFound == chineseLines);
    std::printf("       English at 12 px and above: CER %.2f %% (program %.2f %%)\n", englishAt12.cer(),
                englishAt12Theirs.cer());
    goal("English at 12 px and above: CER under 3 %", englishAt12.cer() < 3.0);
    std::printf("       time per category, ours over the program's: at most %.2f\n", worstTime);
    goal("time at most 1.5 x the program's", worstTime <= 1.5);

    // The warm-up image: the mode draws it itself from empty input.
    const auto warm = run({host.string(), "--recognize-text"}, empty, output, {"LANGUAGE=zh_CN", "LANG=C.UTF-8"});
    // Stays empty when the run fails, so the comparison below then reports the goal as not met.
    std::vector<std::string> read;
    if (warm.ok) {
        for (const auto& line : fromMode(warm.out))
            read.push_back(line.text);
    }
    // Compared without normalization: the number of lines, their order and every space must match.
    const bool exact = read == std::vector<std::string>{"Tessary ls -la", "文字识别 Text"};
    std::string shown;
    for (const auto& text : read)
        shown += (shown.empty() ? "" : " | ") + text;
    std::printf("       warm-up image (zh-Hans): %s\n", shown.c_str());
    goal("warm-up image read exactly", exact);

    // Only the temporary directory is removed; one given with --images keeps its images and the
    // last output.
    if (keep.empty())
        fs::remove_all(dir);
    return 0;
}
