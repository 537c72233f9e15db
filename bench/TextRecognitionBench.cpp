// Recognizing the warm-up image with the text-recognition mode, against the `tesseract` program on the same image
// and languages, in one run. Runs alternate so that both sides see the same machine load; medians are compared.
//
//   TextRecognitionBench [runs]
#include "app/helpers/TextRecognitionMode.h"
#include "bench/BenchProcess.h"
#include "platform/TextRecognizer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path host{TESSARY_HOST_EXECUTABLE};

// The warm-up image, as the mode draws it, in a format both sides read (binary PPM).
void writeWarmUpImage(const fs::path& path) {
    const auto services = tessary::platform::loadTextRecognitionServices(host.parent_path() /
                                                                         tessary::platform::textRecognitionModuleName);
    if (!services)
        throw std::runtime_error("the text recognition module does not load");
    const auto image = tessary::TextRecognitionMode::warmUpImage(*services);
    if (!image)
        throw std::runtime_error("no warm-up image");
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image->width << " " << image->height << "\n255\n";
    for (std::size_t i = 0; i < image->rgba.size(); i += 4)
        out.write(reinterpret_cast<const char*>(&image->rgba[i]), 3);
}

struct Side {
    std::string name;
    std::function<bool()> once;
    std::vector<double> milliseconds;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void compare(const char* title, Side ours, Side reference, int runs) {
    // One untimed round first: page cache and trained data warm for both.
    if (!ours.once() || !reference.once()) {
        std::printf("%s: a side failed\n", title);
        std::exit(1);
    }
    for (int i = 0; i < runs; ++i) {
        for (Side* side : {&ours, &reference}) {
            const auto start = Clock::now();
            if (!side->once()) {
                std::printf("%s: %s failed\n", title, side->name.c_str());
                std::exit(1);
            }
            side->milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    const double a = median(ours.milliseconds);
    const double b = median(reference.milliseconds);
    std::printf("%s\n  %-52s %8.1f ms\n  %-52s %8.1f ms\n  ratio %.2f (goal <= 1.0)\n", title, ours.name.c_str(), a,
                reference.name.c_str(), b, a / b);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    char pattern[] = "/tmp/tessary-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path dir = pattern;
    const fs::path image = dir / "warm-up.ppm";
    const fs::path empty = dir / "empty";
    const fs::path output = dir / "out";
    writeWarmUpImage(image);
    std::ofstream(empty).flush();

    const auto mode = [&](const fs::path& input, const char* language) {
        return [=] {
            return tessary::bench::runProcess({host.string(), "--recognize-text"}, input, output, {language}).status ==
                   0;
        };
    };
    const auto tesseract = [&](std::vector<std::string> languages, std::vector<std::string> environment = {}) {
        return [=] {
            for (const auto& language : languages) {
                if (tessary::bench::runProcess({"tesseract", image.string(), "stdout", "-l", language}, empty, output,
                                               environment)
                        .status != 0)
                    return false;
            }
            return true;
        };
    };

    std::printf("%d alternating runs each; medians\n", runs);
    compare("English preference: one pass",
            {"TessaryHost --recognize-text (empty input)", mode(empty, "LANGUAGE=en_US"), {}},
            {"tesseract warm-up.ppm stdout -l eng", tesseract({"eng"}), {}}, runs);
    compare("English preference, image on standard input",
            {"TessaryHost --recognize-text < warm-up.ppm", mode(image, "LANGUAGE=en_US"), {}},
            {"tesseract warm-up.ppm stdout -l eng", tesseract({"eng"}), {}}, runs);
    compare("Chinese preference: English pass, then Chinese and English",
            {"TessaryHost --recognize-text (empty input, zh_CN)", mode(empty, "LANGUAGE=zh_CN"), {}},
            {"tesseract -l eng; tesseract -l chi_sim+eng", tesseract({"eng", "chi_sim+eng"}), {}}, runs);
    // The mode runs the engine on one thread; the same setting for the reference shows what remains of the
    // difference (loading the module, drawing the image, the second engine's set-up).
    compare("English preference, reference also on one thread",
            {"TessaryHost --recognize-text (empty input)", mode(empty, "LANGUAGE=en_US"), {}},
            {"OMP_THREAD_LIMIT=1 tesseract warm-up.ppm stdout -l eng", tesseract({"eng"}, {"OMP_THREAD_LIMIT=1"}), {}},
            runs);

    fs::remove_all(dir);
    return 0;
}
