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

// A rectangle of pixels, origin at the top left, right and bottom exclusive.
struct Region {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// One 8-connected group of dark pixels of an ink image: a stroke, a letter, a frame, a speck.
struct Mark {
    Region box;
    int pixels = 0;
};

// The marks of `ink`, in the order of their first pixel (top to bottom, left to right).
std::vector<Mark> marks(const Gray& ink);

// The whole factor by which to enlarge `ink` so that its smaller text reaches the height the engine reads best,
// from the heights of its marks (`marks` of `ink`); 1 when the text is large enough or there is none.
int enlargement(const Gray& ink, const std::vector<Mark>& marks);

// Ink that looks like a word of one or a few characters and touches none of the `read` regions: where the
// engine's page analysis dropped a lone word. The engine takes the two or three strokes of a lone Chinese
// character on a button ("好", "是"), and now and then a short title, for noise, while it reads the same
// characters beside others. Regions in the
// pixels of `marks`, in reading order, at most `limit` of them.
std::vector<Region> unreadWords(const std::vector<Mark>& marks, const std::vector<Region>& read, std::size_t limit);

// `gray` enlarged `factor` times in each direction, with linear interpolation.
Gray enlarged(const Gray& gray, int factor);

} // namespace tessary::platform::ScreenImage
