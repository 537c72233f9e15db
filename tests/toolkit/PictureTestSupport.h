#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <png.h>
#include <string>
#include <vector>

namespace tessary::toolkit::test {

// A PNG file decoded by libpng: 8-bit RGB, rows from the top.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    const std::uint8_t* at(int x, int y) const {
        return &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
    }
    bool isDark(int x, int y) const {
        const std::uint8_t* pixel = at(x, y);
        return pixel[0] + pixel[1] + pixel[2] < 3 * 128;
    }
};

// Where an element sits in a window's picture, in points: its frame moved by its ancestors' and the window's
// decoration.
struct Placed {
    double x = 0, y = 0, width = 0, height = 0;
};

// The place of the element with `identifier` in `window`, one member of a snapshot's "windows"; none when absent.
inline std::optional<Placed> place(const nlohmann::json& window, const std::string& identifier) {
    const double decoration = window["frame"][3].get<double>() - window["content"]["frame"][3].get<double>();
    std::optional<Placed> found;
    std::function<void(const nlohmann::json&, double, double)> search = [&](const nlohmann::json& node, double x,
                                                                            double y) {
        const nlohmann::json& frame = node["frame"];
        const double left = x + frame[0].get<double>();
        const double top = y + frame[1].get<double>();
        if (node.value("identifier", "") == identifier)
            found = Placed{left, top, frame[2].get<double>(), frame[3].get<double>()};
        for (const auto& child : node["children"])
            search(child, left, top - node.value("scrollOffset", 0.0));
    };
    search(window["content"], 0, decoration);
    return found;
}

inline std::optional<DecodedPicture> decodePNG(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0)
        return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    DecodedPicture picture;
    picture.width = int(image.width);
    picture.height = int(image.height);
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

} // namespace tessary::toolkit::test
