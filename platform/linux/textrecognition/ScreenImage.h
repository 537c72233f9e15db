#pragma once

#include "platform/ImageDecoder.h"

#include <cstdint>
#include <vector>

// Screens are not pages: short labels on panels, buttons and highlighted rows of every colour, light text on dark
// backgrounds, interface fonts a third of the size that the recognition engine reads best. These turn a screen
// image into what the engine was made for: dark text on white, large enough.
namespace tessary::platform::ScreenImage {

// Eight-bit grey levels, rows from the top.
struct Gray {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Every pixel's distance in brightness from the background around it, dark on white: text reads dark on white
// whatever its own colour and its background's (light on dark, white on an accent colour, grey on grey). The
// background is what is flat over a wide area; an image with little of it (a photograph) comes back as its plain
// brightness.
Gray inkOnWhite(const Image& image);

// The whole factor by which to enlarge `ink` so that its smaller text reaches the height the engine reads best,
// from the heights of its marks; 1 when the text is large enough or there is none.
int enlargement(const Gray& ink);

// `gray` enlarged `factor` times in each direction, with linear interpolation.
Gray enlarged(const Gray& gray, int factor);

} // namespace tessary::platform::ScreenImage
