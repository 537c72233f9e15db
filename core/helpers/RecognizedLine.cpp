/*
 * Converts normalized boxes to pixel boxes, combines the lines of two recognition passes and
 * writes the result as one JSON line. Merging compares boxes directly, so both passes must be in
 * pixels of the same image. Both merge and encode finish through the same row sorting, so callers
 * may pass lines in any order.
 */
#include "core/helpers/RecognizedLine.h"

#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

namespace tessary {
namespace {

double clampUnit(double value) {
    if (!(value > 0))
        return 0; // NaN lands here too
    return value > 1 ? 1 : value;
}

// Engines that find boxes in whole pixels hand them over normalized, and the way back leaves rounding noise
// (29.000000000000004). Values within a billionth of a whole number are that number.
double wholeIfNearly(double value) {
    const double whole = std::round(value);
    return std::fabs(value - whole) <= 1e-9 * std::max(1.0, std::fabs(whole)) ? whole : value;
}

double bottom(const RecognizedLine& line) {
    return line.y + line.height;
}
double right(const RecognizedLine& line) {
    return line.x + line.width;
}

// Boxes must share some width, and at least half the height of the lower box; merely touching is
// not enough. With heights 20 and 10 and tops at 0 and 14, they share 6 of the needed 5 and
// overlap; with the second top at 16 they share 4 and do not.
bool overlaps(const RecognizedLine& a, const RecognizedLine& b) {
    const double top = std::max(a.y, b.y);
    const double lowest = std::min(bottom(a), bottom(b));
    if (!(std::max(a.x, b.x) < std::min(right(a), right(b))) || !(top < lowest))
        return false;
    return lowest - top >= std::min(a.height, b.height) * 0.5;
}

// Whole values are written as integers (16, not 16.0); JSON has one number type, so nothing is lost.
nlohmann::ordered_json number(double value) {
    constexpr double integerLimit = 9007199254740992.0; // 2^53: beyond it not every integer is a double
    // The finite and range tests come before the cast, which would be undefined for a value that
    // does not fit the integer.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= integerLimit)
        return static_cast<std::int64_t>(value);
    return value;
}

} // namespace

RecognizedLine::RecognizedLine(std::string lineText, platform::NormalizedRect normalized, double imageWidth,
                               double imageHeight)
    : text(std::move(lineText)) {
    const double x0 = normalized.x;
    const double x1 = normalized.x + normalized.width;
    const double y0 = normalized.y;
    const double y1 = normalized.y + normalized.height;
    // Taking min and max accepts negative sizes: x 0.8 with width -0.3 spans 0.5 to 0.8. Edges are
    // clamped rather than sizes, so a box reaching outside keeps just its part within the image.
    const double minX = clampUnit(std::min(x0, x1));
    const double maxX = clampUnit(std::max(x0, x1));
    const double minY = clampUnit(std::min(y0, y1));
    const double maxY = clampUnit(std::max(y0, y1));
    x = wholeIfNearly(minX * imageWidth);
    // The vertical axis flips, so the upper edge becomes y: 0.7 to 0.9 on an image 100 high gives
    // y 10 and height 20.
    y = wholeIfNearly((1 - maxY) * imageHeight);
    width = wholeIfNearly((maxX - minX) * imageWidth);
    height = wholeIfNearly((maxY - minY) * imageHeight);
}

bool RecognizedLine::hasNativeLetters() const {
    // The loop has no step of its own; nextScalar advances the offset.
    for (std::size_t offset = 0; offset < text.size();) {
        // Malformed sequences come back as the replacement character, which is no letter.
        const auto scalar = static_cast<UChar32>(platform::text::nextScalar(text, offset));
        if (scalar >= 128 && (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK)) != 0)
            return true;
    }
    return false;
}

std::vector<RecognizedLine> RecognizedLine::ordered(std::vector<RecognizedLine> lines) {
    // Rows are built by looking at the last row alone, so lines must arrive by rising top. If a
    // row starts with a line at y 10, height 20, its limit is 30: a line of height 20 at y 18 has
    // its middle at 28 and joins, one at y 22 starts a new row.
    std::stable_sort(lines.begin(), lines.end(), [](const RecognizedLine& a, const RecognizedLine& b) {
        return a.y < b.y || (a.y == b.y && a.x < b.x);
    });
    std::vector<std::vector<RecognizedLine>> rows;
    for (auto& line : lines) {
        // A line belongs to the row above when its middle is still above that row's first line's bottom.
        if (!rows.empty() && line.y + line.height * 0.5 < bottom(rows.back().front()))
            rows.back().push_back(std::move(line));
        else
            rows.push_back({std::move(line)});
    }
    std::vector<RecognizedLine> result;
    result.reserve(lines.size());
    for (auto& row : rows) {
        std::stable_sort(row.begin(), row.end(),
                         [](const RecognizedLine& a, const RecognizedLine& b) { return a.x < b.x; });
        std::move(row.begin(), row.end(), std::back_inserter(result));
    }
    return result;
}

std::vector<RecognizedLine> RecognizedLine::merge(const std::vector<RecognizedLine>& primary,
                                                  const std::vector<RecognizedLine>& secondary) {
    std::vector<bool> native(secondary.size());
    for (std::size_t i = 0; i < secondary.size(); ++i)
        native[i] = secondary[i].hasNativeLetters();
    // A wide secondary line can overlap several primary lines; this keeps it from being output
    // twice.
    std::vector<bool> used(secondary.size(), false);

    std::vector<RecognizedLine> output;
    for (const auto& line : primary) {
        std::vector<std::size_t> overlapping;
        bool anyNative = false;
        for (std::size_t i = 0; i < secondary.size(); ++i) {
            if (overlaps(line, secondary[i])) {
                overlapping.push_back(i);
                anyNative = anyNative || native[i];
            }
        }
        if (!anyNative) {
            output.push_back(line);
            continue;
        }
        // Every overlapping secondary line replaces the primary one, even those without native
        // letters. If all were already output for an earlier line, this primary line adds nothing.
        for (const std::size_t i : overlapping) {
            if (!used[i]) {
                output.push_back(secondary[i]);
                used[i] = true;
            }
        }
    }
    // What remains here are native lines that overlapped no primary line; leftovers without native
    // letters are dropped.
    for (std::size_t i = 0; i < secondary.size(); ++i) {
        if (native[i] && !used[i])
            output.push_back(secondary[i]);
    }
    return ordered(std::move(output));
}

std::string RecognizedLine::encode(const std::vector<RecognizedLine>& lines) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& line : ordered(lines)) {
        // The ordered type keeps keys in insertion order, so these assignments fix the order in
        // the output.
        nlohmann::ordered_json object;
        object["text"] = line.text;
        object["x"] = number(line.x);
        object["y"] = number(line.y);
        object["width"] = number(line.width);
        object["height"] = number(line.height);
        array.push_back(std::move(object));
    }
    nlohmann::ordered_json root;
    root["lines"] = std::move(array);
    return root.dump() + "\n";
}

} // namespace tessary
