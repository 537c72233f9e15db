#include "platform/linux/textrecognition/ScreenImage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <tuple>

namespace tessary::platform::ScreenImage {
namespace {

// Neighbouring pixels of one flat area differ by at most this much (screens draw flat colours; compression and
// gentle gradients add a little).
constexpr int flatTolerance = 4;
// A flat area is background when it is larger than the flat inside of any stroke of text: the strokes of a
// 40-pixel Chinese character hold a few hundred flat pixels at most.
constexpr std::size_t backgroundArea = 600;
// Below this share of background the image is no screen (a photograph, a scan); its brightness is used as it is.
constexpr double screenShare = 0.2;
// Contrast of text with its background is stretched to full black, but never beyond these bounds: faint marks
// on an empty panel must not become black, and strong text must not be paled by a lone stronger mark.
constexpr int weakestContrast = 48;
constexpr int strongestContrast = 160;

// The height, in pixels of its smaller marks, at which the engine reads text best, and the largest image it is
// given.
constexpr double bestMarkHeight = 20;
constexpr int largestFactor = 4;
constexpr std::size_t largestPixels = 24'000'000;

// Unread words: at least as high as a character of 11-pixel interface text, at most as high as a heading, and at
// most eight characters wide (a button, a title; longer lines the page analysis does not miss). Strokes of one
// character, and characters of one word, are closer than a quarter of the larger stroke's size.
constexpr int smallestWordHeight = 7;
constexpr int largestWordHeight = 96;
constexpr int widestWord = 8;
constexpr double strokeGap = 0.25;
// Strokes of characters cover at most this share of their word's box (about a third as a rule; small, dense
// characters more); blocks and shapes of a picture cover more.
constexpr double mostFill = 0.6;
// A frame: a mark at least this many pixels on each side whose pixels cover less than this share of its box (a
// drawn square such as 口 covers a third of it).
constexpr int frameSide = 12;
constexpr double frameFill = 0.15;

class DisjointSets {
public:
    explicit DisjointSets(std::size_t size) : parent_(size) { std::iota(parent_.begin(), parent_.end(), 0u); }
    std::uint32_t find(std::uint32_t i) {
        while (parent_[i] != i) {
            parent_[i] = parent_[parent_[i]];
            i = parent_[i];
        }
        return i;
    }
    void join(std::uint32_t a, std::uint32_t b) {
        a = find(a), b = find(b);
        if (a != b)
            parent_[std::max(a, b)] = std::min(a, b);
    }

private:
    std::vector<std::uint32_t> parent_;
};

Gray brightness(const Image& image) {
    Gray gray{image.width, image.height,
              std::vector<std::uint8_t>(static_cast<std::size_t>(image.width) * image.height)};
    const std::uint8_t* rgba = image.rgba.data();
    for (std::size_t i = 0; i < gray.pixels.size(); ++i, rgba += 4)
        gray.pixels[i] = static_cast<std::uint8_t>((299 * rgba[0] + 587 * rgba[1] + 114 * rgba[2] + 500) / 1000);
    return gray;
}

} // namespace

Gray inkOnWhite(const Image& image) {
    Gray gray = brightness(image);
    const int width = gray.width;
    const int height = gray.height;
    const std::size_t count = gray.pixels.size();
    const auto index = [width](int x, int y) { return static_cast<std::size_t>(y) * width + x; };
    const auto near = [&](std::size_t a, std::size_t b) {
        return std::abs(gray.pixels[a] - gray.pixels[b]) <= flatTolerance;
    };

    // Flat pixels: their whole 3 × 3 neighbourhood within the tolerance of them. Edges of text never are.
    std::vector<bool> flat(count, false);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool isFlat = true;
            for (int dy = -1; dy <= 1 && isFlat; ++dy) {
                for (int dx = -1; dx <= 1 && isFlat; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < width && ny < height && !near(index(x, y), index(nx, ny)))
                        isFlat = false;
                }
            }
            flat[index(x, y)] = isFlat;
        }
    }
    DisjointSets areas(count);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = index(x, y);
            if (!flat[i])
                continue;
            if (x > 0 && flat[i - 1] && near(i, i - 1))
                areas.join(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i - 1));
            if (y > 0 && flat[i - width] && near(i, i - width))
                areas.join(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i - width));
        }
    }
    std::vector<std::uint32_t> area(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (flat[i])
            ++area[areas.find(static_cast<std::uint32_t>(i))];
    }

    // Every pixel takes the background level, and the background area, of the nearest background pixel.
    constexpr std::uint32_t none = UINT32_MAX;
    std::vector<std::uint32_t> owner(count, none);
    std::vector<std::uint8_t> level(count, 255);
    std::vector<std::uint32_t> queue;
    queue.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (flat[i]) {
            const std::uint32_t root = areas.find(static_cast<std::uint32_t>(i));
            if (area[root] >= backgroundArea) {
                owner[i] = root;
                level[i] = gray.pixels[i];
                queue.push_back(static_cast<std::uint32_t>(i));
            }
        }
    }
    if (static_cast<double>(queue.size()) < screenShare * static_cast<double>(count))
        return gray;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t i = queue[head];
        const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
        const auto reach = [&](int nx, int ny) {
            if (nx < 0 || ny < 0 || nx >= width || ny >= height)
                return;
            const std::size_t n = index(nx, ny);
            if (owner[n] != none)
                return;
            owner[n] = owner[i];
            level[n] = level[i];
            queue.push_back(static_cast<std::uint32_t>(n));
        };
        reach(x - 1, y), reach(x + 1, y), reach(x, y - 1), reach(x, y + 1);
    }

    // The strongest contrast on each background sets how far its contrasts are stretched.
    std::vector<std::uint8_t> strongest(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const int contrast = std::abs(gray.pixels[i] - level[i]);
        strongest[owner[i]] = static_cast<std::uint8_t>(std::max<int>(strongest[owner[i]], contrast));
    }
    Gray ink{width, height, std::vector<std::uint8_t>(count)};
    for (std::size_t i = 0; i < count; ++i) {
        const int full = std::clamp<int>(strongest[owner[i]], weakestContrast, strongestContrast);
        const int contrast = std::abs(gray.pixels[i] - level[i]);
        ink.pixels[i] = static_cast<std::uint8_t>(255 - std::min(255, contrast * 255 / full));
    }
    return ink;
}

std::vector<Mark> marks(const Gray& ink) {
    const int width = ink.width;
    const int height = ink.height;
    const std::size_t count = ink.pixels.size();
    DisjointSets joined(count);
    const auto dark = [&](int x, int y) { return ink.at(x, y) < 128; };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!dark(x, y))
                continue;
            const auto i = static_cast<std::uint32_t>(static_cast<std::size_t>(y) * width + x);
            if (x > 0 && dark(x - 1, y))
                joined.join(i, i - 1);
            if (y > 0) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (x + dx >= 0 && x + dx < width && dark(x + dx, y - 1))
                        joined.join(i, static_cast<std::uint32_t>(i - width + dx));
                }
            }
        }
    }
    constexpr std::uint32_t none = UINT32_MAX;
    std::vector<std::uint32_t> markOf(count, none);
    std::vector<Mark> result;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!dark(x, y))
                continue;
            const std::uint32_t root = joined.find(static_cast<std::uint32_t>(static_cast<std::size_t>(y) * width + x));
            if (markOf[root] == none) {
                markOf[root] = static_cast<std::uint32_t>(result.size());
                result.push_back({{x, y, x + 1, y + 1}, 0});
            }
            Mark& mark = result[markOf[root]];
            mark.box.left = std::min(mark.box.left, x), mark.box.right = std::max(mark.box.right, x + 1);
            mark.box.bottom = y + 1;
            ++mark.pixels;
        }
    }
    return result;
}

int enlargement(const Gray& ink, const std::vector<Mark>& marks) {
    // Letters are neither specks nor lines nor frames.
    std::vector<int> heights;
    for (const Mark& mark : marks) {
        const int h = mark.box.height();
        if (h >= 4 && h <= 80 && mark.box.width() <= 3 * h)
            heights.push_back(h);
    }
    if (heights.size() < 3)
        return 1;
    // The smaller text of the image decides: a third of the marks are at most this high.
    const auto third = heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 3);
    std::nth_element(heights.begin(), third, heights.end());
    int factor = std::clamp(static_cast<int>(std::ceil(bestMarkHeight / *third)), 1, largestFactor);
    while (factor > 1 && ink.pixels.size() * static_cast<std::size_t>(factor * factor) > largestPixels)
        --factor;
    return factor;
}

std::vector<Region> unreadWords(const std::vector<Mark>& marks, const std::vector<Region>& read, std::size_t limit) {
    // The strokes of characters, not the frames of buttons and fields (thin lines around much empty space) nor
    // rules and dividers (longer than any word is high).
    std::vector<std::size_t> strokes;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const Region& box = marks[i].box;
        const double area = static_cast<double>(box.width()) * box.height();
        const bool frame = box.width() >= frameSide && box.height() >= frameSide && marks[i].pixels < frameFill * area;
        if (!frame && std::max(box.width(), box.height()) <= largestWordHeight)
            strokes.push_back(i);
    }
    // Strokes closer than a quarter of the larger one's size belong to one character, and characters that close to
    // one word.
    std::sort(strokes.begin(), strokes.end(),
              [&](std::size_t a, std::size_t b) { return marks[a].box.top < marks[b].box.top; });
    const auto size = [&](std::size_t i) { return std::max(marks[i].box.width(), marks[i].box.height()); };
    DisjointSets words(strokes.size());
    for (std::size_t a = 0; a < strokes.size(); ++a) {
        const Region& first = marks[strokes[a]].box;
        for (std::size_t b = a + 1; b < strokes.size(); ++b) {
            const Region& second = marks[strokes[b]].box;
            if (second.top > first.bottom + largestWordHeight * strokeGap)
                break;
            const double gap = strokeGap * std::max(size(strokes[a]), size(strokes[b]));
            const int across = std::max(first.left, second.left) - std::min(first.right, second.right);
            const int down = std::max(first.top, second.top) - std::min(first.bottom, second.bottom);
            if (across <= gap && down <= gap)
                words.join(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
        }
    }
    struct Word {
        Region box{INT32_MAX, INT32_MAX, -1, -1};
        std::vector<std::size_t> strokes;
        double pixels = 0;
    };
    std::vector<Word> byRoot(strokes.size());
    for (std::size_t a = 0; a < strokes.size(); ++a) {
        const Region& box = marks[strokes[a]].box;
        Word& word = byRoot[words.find(static_cast<std::uint32_t>(a))];
        word.box = {std::min(word.box.left, box.left), std::min(word.box.top, box.top),
                    std::max(word.box.right, box.right), std::max(word.box.bottom, box.bottom)};
        word.strokes.push_back(strokes[a]);
        word.pixels += marks[strokes[a]].pixels;
    }
    const auto touchesRead = [&](const Word& word) {
        return std::any_of(word.strokes.begin(), word.strokes.end(), [&](std::size_t stroke) {
            const Region& box = marks[stroke].box;
            return std::any_of(read.begin(), read.end(), [&](const Region& region) {
                return std::max(box.left, region.left) < std::min(box.right, region.right) &&
                       std::max(box.top, region.top) < std::min(box.bottom, region.bottom);
            });
        });
    };
    std::vector<Region> result;
    for (const Word& word : byRoot) {
        const int h = word.box.height();
        const int w = word.box.width();
        if (!word.strokes.empty() && h >= smallestWordHeight && h <= largestWordHeight && w * 5 >= h * 2 &&
            w <= widestWord * h && word.pixels <= mostFill * w * h && !touchesRead(word))
            result.push_back(word.box);
    }
    std::sort(result.begin(), result.end(),
              [](const Region& a, const Region& b) { return std::tie(a.top, a.left) < std::tie(b.top, b.left); });
    if (result.size() > limit)
        result.resize(limit);
    return result;
}

Gray enlarged(const Gray& gray, int factor) {
    if (factor <= 1)
        return gray;
    Gray out{gray.width * factor, gray.height * factor, {}};
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
    // Source coordinates of each target pixel's centre, in 1/256ths of a pixel.
    const auto source = [factor](int target, int limit, int& low, int& high, int& weight) {
        const int position = std::max(0, ((2 * target + 1) * 256 / factor - 256) / 2);
        low = std::min(position / 256, limit - 1);
        high = std::min(low + 1, limit - 1);
        weight = position % 256;
    };
    for (int y = 0; y < out.height; ++y) {
        int y0 = 0, y1 = 0, wy = 0;
        source(y, gray.height, y0, y1, wy);
        for (int x = 0; x < out.width; ++x) {
            int x0 = 0, x1 = 0, wx = 0;
            source(x, gray.width, x0, x1, wx);
            const int top = gray.at(x0, y0) * (256 - wx) + gray.at(x1, y0) * wx;
            const int bottom = gray.at(x0, y1) * (256 - wx) + gray.at(x1, y1) * wx;
            out.pixels[static_cast<std::size_t>(y) * out.width + x] =
                static_cast<std::uint8_t>((top * (256 - wy) + bottom * wy + 32768) / 65536);
        }
    }
    return out;
}

} // namespace tessary::platform::ScreenImage
