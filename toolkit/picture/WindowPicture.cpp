/*
 * Draws a window from its JSON snapshot: frontWindow() picks one, drawWindow() paints its
 * decoration and content, and windowPNG() encodes the result. Painter walks the element tree from
 * parent to child, so children cover their parents and later siblings cover earlier ones. Frames
 * are in points relative to the superview, and are turned into pixels as they are drawn. The
 * canvas's clip is shared state: element() sets it before it draws, and line() narrows it for one
 * text and puts it back. Missing or mistyped members read as defaults, so a sparse snapshot gives
 * a plainer picture.
 */
#include "toolkit/picture/WindowPicture.h"

#include "toolkit/Font.h"
#include "toolkit/NamedColor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace tessary::toolkit::picture {
namespace {

using nlohmann::json;

// A light appearance, close enough to the platform's to be recognised.
constexpr Color windowBackground{236, 236, 236};
constexpr Color titleBarColor{228, 228, 228};
constexpr Color separatorColor{200, 200, 200};
constexpr Color windowBorder{170, 170, 170};
// Also the tint that image() reads as "no tint", which lets a symbol show its own colour.
constexpr Color textColor{31, 31, 31};
constexpr Color secondaryText{107, 107, 107};
constexpr Color tertiaryText{154, 154, 154};
// Besides text, this fills the mark of a disabled checkbox or radio button that is on or mixed.
constexpr Color disabledText{166, 166, 166};
constexpr Color placeholderText{160, 160, 160};
constexpr Color controlBorder{181, 181, 181};
constexpr Color controlFill{255, 255, 255};
constexpr Color pressedFill{214, 214, 214};
constexpr Color accent{10, 96, 208};
constexpr Color white{255, 255, 255};
constexpr Color red{211, 47, 47};
constexpr Color green{46, 125, 50};
constexpr Color orange{230, 81, 0};
constexpr Color yellow{181, 137, 0};
constexpr Color trackColor{218, 218, 218};
constexpr Color rowSeparator{230, 230, 230};
constexpr Color symbolBox{140, 140, 140};

// The window's decoration as the layout adds it: a title bar, and a toolbar below it in preference windows.
constexpr double titleBarPoints = 28;
// Both heights repeat Window::titleBarHeight and Window::toolbarHeight and have to change with
// them.
constexpr double toolbarPoints = 24;

// How each of the toolkit's named colours looks; none for the clear colour, which paints nothing. Every colour
// that a view can name is here: a colour added to the table without an appearance does not compile.
std::optional<Color> appearance(NamedColor color) {
    switch (color) {
    case NamedColor::label:
    case NamedColor::controlText:
        return textColor;
    case NamedColor::secondaryLabel:
        return secondaryText;
    case NamedColor::tertiaryLabel:
    case NamedColor::quaternaryLabel:
    case NamedColor::placeholderText:
        return tertiaryText;
    case NamedColor::controlBackground:
        return controlFill;
    case NamedColor::separator:
        return separatorColor;
    case NamedColor::clear:
        return std::nullopt;
    case NamedColor::systemRed:
        return red;
    case NamedColor::systemGreen:
        return green;
    case NamedColor::systemOrange:
        return orange;
    case NamedColor::systemYellow:
        return yellow;
    case NamedColor::systemBlue:
    case NamedColor::link:
    case NamedColor::controlAccent:
        return accent;
    }
    return std::nullopt;
}

// The colour a snapshot names; `fallback` when it names none (or one this picture cannot know), or the clear one.
Color namedColor(const std::string& name, Color fallback) {
    // The qualification is needed: this function hides the toolkit's lookup of the same name.
    const auto color = toolkit::namedColor(name);
    return color ? appearance(*color).value_or(fallback) : fallback;
}

// A colour the snapshot names, to paint with; none when it names none, names the clear colour or an unknown one.
std::optional<Color> paintColor(const std::string& name) {
    // Unlike namedColor() above, this keeps "nothing to paint" apart from a colour, so callers can
    // leave out a fill or an edge.
    const auto color = toolkit::namedColor(name);
    return color ? appearance(*color) : std::nullopt;
}

// System symbols that a character of the interface fonts shows well enough, with the colour the platform gives
// them; any other symbol is drawn as an outlined box.
struct SymbolGlyph {
    std::string_view name;
    std::string_view glyph;
    // Used when the caller brings no tint of its own; see image().
    Color color;
};
constexpr std::array<SymbolGlyph, 19> symbolGlyphs = {{
    {"checkmark.circle.fill", "\u2714", green},
    {"xmark.circle.fill", "\u2716", red},
    {"exclamationmark.triangle", "\u26A0", orange},
    {"gearshape", "\u2699", textColor},
    {"info.circle", "\u2139", textColor},
    {"checkmark.shield", "\u2714", textColor},
    {"person.2", "\u263A", textColor},
    {"arrow.triangle.2.circlepath", "\u21BB", textColor},
    {"arrow.clockwise", "\u21BB", textColor},
    {"chevron.down", "\u25BE", textColor},
    {"chevron.right", "\u25B8", textColor},
    {"checkmark", "\u2713", textColor},
    {"xmark", "\u2715", textColor},
    {"plus", "+", textColor},
    {"minus", "\u2212", textColor},
    {"hourglass", "\u231B", textColor},
    {"pause.circle", "\u23F8", textColor},
    {"play.circle", "\u25B6", textColor},
    {"stop.circle", "\u25A0", textColor},
}};

// Reading the snapshot: a member of the wrong type is as good as a missing one.
double number(const json& object, const char* name, double fallback = 0) {
    // find() returns end() for a value that is not an object, so such input gets the fallback too.
    auto it = object.find(name);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// Returns empty text for a missing member, so callers cannot tell it from one that is present but
// empty.
std::string string(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolean(const json& object, const char* name, bool fallback = false) {
    // Strict about the type: a number such as 1 does not count as true and gives the fallback.
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A rectangle in points, y down. As read from the snapshot it is relative to the superview; the
// painter's methods receive it relative to the picture's top-left corner.
struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
};

// Reads [x, y, width, height] as a whole: one bad entry makes the entire frame zero. A negative
// size becomes zero while a negative origin is kept, so [10, -5, -3, 20] gives x 10, y -5, width 0
// and height 20.
Frame frameOf(const json& object) {
    auto it = object.find("frame");
    if (it == object.end() || !it->is_array() || it->size() != 4)
        return {};
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(*it)[i].is_number())
            return {};
        values[i] = (*it)[i].get<double>();
        // Coordinates are later cast to int for the pixel loops, which has no defined result for
        // infinity or NaN.
        if (!std::isfinite(values[i]))
            return {};
    }
    return {values[0], values[1], std::max(0.0, values[2]), std::max(0.0, values[3])};
}

Font fontOf(const json& element) {
    Font font;
    auto it = element.find("font");
    if (it == element.end() || !it->is_object())
        return font;
    // The limits keep an odd size in the snapshot from producing vanishing or enormous glyphs.
    font.size = std::clamp(number(*it, "size", Font::systemSize), 1.0, 200.0);
    const std::string weight = string(*it, "weight");
    // Any other weight is drawn as regular.
    font.weight = weight == "bold"       ? Font::Weight::bold
                  : weight == "semibold" ? Font::Weight::semibold
                                         : Font::Weight::regular;
    font.monospaced = boolean(*it, "monospaced");
    return font;
}

TypeFace typeFaceOf(const Font& font) {
    // Monospaced wins over the weight, as there is a single monospaced face.
    if (font.monospaced)
        return TypeFace::monospaced;
    // Semibold has no face of its own and shares the bold one.
    return font.weight == Font::Weight::regular ? TypeFace::regular : TypeFace::bold;
}

// Draws elements given in points on a canvas at a fixed scale. element() places an element, calls
// the method for its role and descends into its children; all text ends up in line(). It keeps a
// reference to the canvas, which must outlive it.
class Painter {
public:
    Painter(Canvas& canvas, double scale) : canvas_(canvas), scale_(scale) {}

    // At scale 2 a box at x 10 with width 50 starts at pixel 20 and is 100 pixels wide.
    PixelRect pixels(double x, double y, double width, double height) const {
        return {x * scale_, y * scale_, width * scale_, height * scale_};
    }

    // Draws `element` whose superview's top-left corner is at (`x`, `y`) points in the picture.
    void element(const json& element, double x, double y, const PixelRect& clip, bool enabled, int depth) {
        // A hidden element takes its whole subtree with it. The depth limit bounds the recursion
        // on a deeply nested snapshot.
        if (!element.is_object() || boolean(element, "hidden") || depth > 200)
            return;
        const Frame frame = frameOf(element);
        const double left = x + frame.x;
        const double top = y + frame.y;
        // Disabling is inherited: once an ancestor is disabled, no descendant can turn itself on
        // again. A missing member counts as enabled.
        enabled = enabled && boolean(element, "enabled", true);
        canvas_.setClip(clip);
        const std::string role = string(element, "role");
        const Frame at{left, top, frame.width, frame.height};
        // Painted before the role's own drawing, so that a control lies on top of its panel.
        if (auto it = element.find("background"); it != element.end() && it->is_object())
            background(*it, at);
        // A role with no branch here, such as a plain container, still gets its background and its
        // children.
        if (role == "label" || role == "textField")
            label(element, at, clip, enabled);
        else if (role == "button" || role == "toggle" || role == "checkbox" || role == "radioButton")
            button(element, role, at, clip, enabled);
        else if (role == "comboBox")
            comboBox(element, at, clip, enabled);
        else if (role == "searchField")
            searchField(element, at, clip, enabled);
        else if (role == "textView")
            textView(element, at, clip, enabled);
        else if (role == "progress")
            progress(element, at);
        else if (role == "image")
            image(string(element, "image"), at, clip, namedColor(string(element, "tintColor"), textColor), enabled);
        else if (role == "table")
            table(element, at);

        // Except in a scroll view, children inherit the clip unchanged and may reach beyond their
        // parent's frame.
        PixelRect childClip = clip;
        double childTop = top;
        if (role == "scrollView") {
            // The clip view shows the document from its scroll offset down.
            childClip = clip.intersection(pixels(left, top, frame.width, frame.height));
            // With an offset of 30, a child at y 40 appears 10 points below the top of the scroll
            // view, and one at y 0 is cut off above it.
            childTop -= number(element, "scrollOffset");
        }
        auto children = element.find("children");
        if (children != element.end() && children->is_array())
            for (const auto& child : *children)
                this->element(child, left, childTop, childClip, enabled, depth + 1);
        // The children of a scroll view leave its narrower clip behind, so this element's own is
        // put back.
        canvas_.setClip(clip);
    }

    // One line of text in a frame (points), clipped to that frame.
    void line(const std::string& text, const Font& font, const Frame& box, const PixelRect& clip, Color color,
              const std::string& alignment = {}) {
        const PixelRect area = pixels(box.x, box.y, box.width, box.height);
        // The frame cuts off glyphs that are taller than the line or stick out at its sides.
        canvas_.setClip(clip.intersection(area));
        const TypeFace face = typeFaceOf(font);
        const double size = font.size * scale_;
        double x = area.x;
        if (alignment == "center" || alignment == "right") {
            // Uses the fitted width, since the natural width of an overlong text would push its
            // start out of the frame. In an area of 100, a text of 60 starts at 20 when centred
            // and at 40 when aligned right.
            const double width = canvas_.fittedWidth(text, face, size, area.width);
            x += alignment == "center" ? (area.width - width) / 2 : area.width - width;
        }
        canvas_.text(text, face, size, x, area.y, area.height, area.width, color);
        // Callers go on drawing after a line, so their clip has to come back.
        canvas_.setClip(clip);
    }

    // Lines as the layout breaks them, from the top of `box`.
    void paragraph(const std::string& text, const Font& font, double wrapWidth, const Frame& box, const PixelRect& clip,
                   Color color, const std::string& alignment = {}) {
        // The step comes from the toolkit's font metric, not from the glyphs, so lines fall where
        // the layout counted them.
        const double lineHeight = font.lineHeight();
        double top = box.y;
        for (const auto& each : wrapText(text, font, wrapWidth)) {
            // The box is added to the clip, so lines that run past its bottom are cut off there.
            line(each, font, {box.x, top, box.width, lineHeight},
                 clip.intersection(pixels(box.x, box.y, box.width, box.height)), color, alignment);
            top += lineHeight;
        }
    }

    void field(const Frame& box, double radius) {
        // The border is one point wide, which is `scale_` pixels.
        canvas_.box(pixels(box.x, box.y, box.width, box.height), radius * scale_, scale_, controlBorder, controlFill);
    }

    // Draws the single line of a text field, search field or combo box. The insets, in points,
    // keep it clear of the border and of any symbol at either end.
    void fieldText(const json& element, const Frame& box, const PixelRect& clip, bool enabled, double insetLeft,
                   double insetRight) {
        const Font font = fontOf(element);
        const std::string text = string(element, "text");
        // Empty text shows the placeholder, in the same grey whether the field is enabled or not.
        const bool placeholder = text.empty();
        // A combo box 100 wide with insets of 5 and 22 leaves 73 points for the text; a box
        // narrower than its insets leaves none.
        const Frame inner{box.x + insetLeft, box.y, std::max(0.0, box.width - insetLeft - insetRight), box.height};
        line(placeholder ? string(element, "placeholder") : text, font, inner, clip,
             placeholder ? placeholderText
             : enabled   ? textColor
                         : disabledText);
    }

    void label(const json& element, const Frame& box, const PixelRect& clip, bool enabled) {
        const Font font = fontOf(element);
        // With a bezel or when editable, the element is drawn as a field with one line of text;
        // otherwise its text is wrapped straight onto the background.
        if (boolean(element, "bezeled") || boolean(element, "editable")) {
            field(box, 2);
            fieldText(element, box, clip, enabled, 4, 4);
            return;
        }
        // Being disabled overrides the colour the snapshot names.
        const Color color = enabled ? namedColor(string(element, "textColor"), textColor) : disabledText;
        const double wrapWidth = element.contains("wrapWidth") ? number(element, "wrapWidth") : 0;
        paragraph(string(element, "text"), font, wrapWidth, box, clip, color, string(element, "alignment"));
    }

    // Draws two families: checkboxes and radio buttons, a mark with the title beside it, and push
    // buttons and toggles, which lay out a title and an image.
    void button(const json& element, const std::string& role, const Frame& box, const PixelRect& clip, bool enabled) {
        const Font font = fontOf(element);
        const std::string title = string(element, "title");
        const bool on = string(element, "state") == "on";
        const bool mixed = string(element, "state") == "mixed";
        Color titleColor = enabled ? textColor : disabledText;
        if (role == "checkbox" || role == "radioButton") {
            const double side = 14;
            // The mark is centred vertically: in a box 20 high it starts 3 points down.
            const Frame mark{box.x + 1, box.y + (box.height - side) / 2, side, side};
            const PixelRect area = pixels(mark.x, mark.y, mark.width, mark.height);
            // Half the side turns the square into a circle.
            const double radius = role == "radioButton" ? side / 2 : 3;
            // A filled mark carries its sign in white on top; an empty one is a bordered box.
            if (on || mixed)
                canvas_.fillRounded(area, radius * scale_, enabled ? accent : disabledText);
            else
                canvas_.box(area, radius * scale_, scale_, controlBorder, controlFill);
            const double s = scale_;
            // The dot takes 5 of the mark's 14 points, leaving 4.5 on each side.
            if (role == "radioButton" && on)
                canvas_.fillRounded(pixels(mark.x + 4.5, mark.y + 4.5, 5, 5), 2.5 * s, white);
            else if (mixed)
                canvas_.strokeLine(area.x + 3.5 * s, area.y + 7 * s, area.x + 10.5 * s, area.y + 7 * s, 2 * s, white);
            else if (on) {
                // The tick is two strokes that meet at (6, 10) in the mark's own points, y down: a
                // short one down to that corner, then a long one up to the right.
                canvas_.strokeLine(area.x + 3.5 * s, area.y + 7.5 * s, area.x + 6 * s, area.y + 10 * s, 1.8 * s, white);
                canvas_.strokeLine(area.x + 6 * s, area.y + 10 * s, area.x + 10.5 * s, area.y + 4 * s, 1.8 * s, white);
            }
            // 18 is the mark's inset of 1, its side of 14 and a gap of 3.
            line(title, font, {box.x + 18, box.y, std::max(0.0, box.width - 18), box.height}, clip, titleColor);
            return;
        }
        const bool bordered = boolean(element, "bordered", true);
        // The button that Return presses is filled with the accent colour while it is enabled;
        // when disabled it looks like any other bordered button.
        const bool isDefault = string(element, "keyEquivalent") == "return";
        if (bordered) {
            const PixelRect area = pixels(box.x, box.y, box.width, box.height);
            if (isDefault && enabled) {
                canvas_.fillRounded(area, 5 * scale_, accent);
                titleColor = white;
            } else {
                // A toggle that is on shows as pressed.
                canvas_.box(area, 5 * scale_, scale_, controlBorder, on ? pressedFill : controlFill);
            }
        } else if (enabled) {
            // Without a border the title itself takes the tint, or the accent colour when none is
            // named. A disabled title stays grey.
            titleColor = namedColor(string(element, "tintColor"), accent);
        }
        // A default button keeps the colour chosen above, which is white on the accent fill when
        // it has a border.
        if (boolean(element, "destructive") && enabled && !isDefault)
            titleColor = red;

        // The title and the image side by side, centred in a bordered button, from the leading edge otherwise.
        const std::string imageName = string(element, "image");
        // Without an image name the position does not matter. An image whose position is missing
        // is not shown either.
        const std::string position = imageName.empty() ? "none" : string(element, "imagePosition");
        const bool showsImage = position != "none" && !position.empty();
        const bool showsTitle = position != "only" && !title.empty();
        // The image is square, at most 16 points and no taller than the button.
        const double imageSide = showsImage ? std::min(16.0, box.height) : 0;
        const double gap = showsImage && showsTitle ? 4 : 0;
        const double inset = bordered ? 12 : 0;
        // A bordered button 100 wide with a 16-point image and a gap of 4 leaves 100 - 24 - 16 - 4
        // = 56 points for the title.
        const double available = std::max(0.0, box.width - 2 * inset - imageSide - gap);
        const double titleWidth =
            showsTitle ? canvas_.fittedWidth(title, typeFaceOf(font), font.size * scale_, available * scale_) / scale_
                       : 0;
        const double content = imageSide + gap + titleWidth;
        // With a 40-point title in that example the content is 60 wide and starts 20 points in.
        double x = bordered ? box.x + (box.width - content) / 2 : box.x;
        // Every position but "trailing" puts the image before the title.
        const bool imageFirst = position != "trailing";
        if (showsImage && imageFirst) {
            image(imageName, {x, box.y + (box.height - imageSide) / 2, imageSide, imageSide}, clip, titleColor,
                  enabled);
            x += imageSide + gap;
        }
        if (showsTitle) {
            // The extra point is slack for rounding, so that line() need not squeeze or cut a
            // title that was already fitted.
            line(title, font, {x, box.y, titleWidth + 1, box.height}, clip, titleColor);
            x += titleWidth + gap;
        }
        if (showsImage && !imageFirst)
            image(imageName, {x, box.y + (box.height - imageSide) / 2, imageSide, imageSide}, clip, titleColor,
                  enabled);
    }

    void comboBox(const json& element, const Frame& box, const PixelRect& clip, bool enabled) {
        field(box, 4);
        // The right inset of 22 keeps the text off the 20-point arrow area.
        fieldText(element, box, clip, enabled, 5, 22);
        const PixelRect area = pixels(box.x + box.width - 20, box.y, 20, box.height);
        // The divider stops one point short of the top and bottom, so it does not run over the
        // border.
        canvas_.fill({area.x, area.y + scale_, scale_, std::max(0.0, area.height - 2 * scale_)}, controlBorder);
        line("\u25BE", Font::system(), {box.x + box.width - 19, box.y, 19, box.height}, clip,
             enabled ? textColor : disabledText, "center");
    }

    void searchField(const json& element, const Frame& box, const PixelRect& clip, bool enabled) {
        // A radius of half the height gives the field round ends.
        field(box, box.height / 2);
        // A magnifying glass: a ring and its handle.
        const double s = scale_;
        // The ring sits a point above the middle to balance the handle, which runs down to the
        // right. The handle ends about 17 points in, and the text starts at 21.
        const double cx = (box.x + 11) * s;
        const double cy = (box.y + box.height / 2 - 1) * s;
        // A box whose radius is half its side is a ring.
        canvas_.box({cx - 4.5 * s, cy - 4.5 * s, 9 * s, 9 * s}, 4.5 * s, 1.3 * s, secondaryText, controlFill);
        canvas_.strokeLine(cx + 3 * s, cy + 3 * s, cx + 6 * s, cy + 6 * s, 1.5 * s, secondaryText);
        fieldText(element, box, clip, enabled, 21, 6);
    }

    void textView(const json& element, const Frame& box, const PixelRect& clip, bool enabled) {
        canvas_.box(pixels(box.x, box.y, box.width, box.height), 0, scale_, controlBorder, controlFill);
        double insetWidth = 0;
        double insetHeight = 0;
        // Both insets count or neither: unless there are exactly two numbers, the text starts
        // right at the frame.
        if (auto inset = element.find("inset"); inset != element.end() && inset->is_array() && inset->size() == 2 &&
                                                (*inset)[0].is_number() && (*inset)[1].is_number()) {
            insetWidth = (*inset)[0].get<double>();
            insetHeight = (*inset)[1].get<double>();
        }
        // The inset applies on both sides, so a view 200 wide with an inset of 5 wraps its text at
        // 190.
        const Frame inner{box.x + insetWidth, box.y + insetHeight, std::max(0.0, box.width - 2 * insetWidth),
                          std::max(0.0, box.height - 2 * insetHeight)};
        paragraph(string(element, "text"), fontOf(element), inner.width, inner, clip,
                  enabled ? textColor : disabledText);
    }

    void progress(const json& element, const Frame& box) {
        const double s = scale_;
        if (string(element, "style") == "spinning") {
            const double side = std::min(box.width, box.height);
            const PixelRect ring = pixels(box.x + (box.width - side) / 2, box.y + (box.height - side) / 2, side, side);
            // The ring is an eighth of the side thick and at least one pixel: a 16-point spinner
            // at scale 2 gets 4 pixels. Its hole is painted in the window's background colour, not
            // left open.
            canvas_.box(ring, ring.width / 2, std::max(1.0, side * s / 8), trackColor, windowBackground);
            return;
        }
        // The track is at most 6 points high and centred in a taller frame.
        const double height = std::min(6.0, box.height);
        const PixelRect track = pixels(box.x, box.y + (box.height - height) / 2, box.width, height);
        canvas_.fillRounded(track, track.height / 2, trackColor);
        const double minimum = number(element, "minValue");
        const double maximum = number(element, "maxValue", 100);
        // The share of the track that an indeterminate bar fills. An element that does not say
        // which kind it is counts as indeterminate.
        double fraction = 0.35;
        if (!boolean(element, "indeterminate", true))
            fraction = maximum > minimum
                           ? std::clamp((number(element, "value") - minimum) / (maximum - minimum), 0.0, 1.0)
                           : 0;
        if (fraction > 0) {
            PixelRect bar = track;
            // The bar is at least as long as it is high, so its ends stay round: 2 % of a track
            // 100 by 6 pixels is drawn 6 wide, not 2.
            bar.width = std::max(track.height, track.width * fraction);
            // An indeterminate bar shows a moving segment; the picture shows it in the middle.
            if (boolean(element, "indeterminate", true))
                bar.x += (track.width - bar.width) / 2;
            canvas_.fillRounded(bar, track.height / 2, accent);
        }
    }

    void image(const std::string& name, const Frame& box, const PixelRect& clip, Color tint, bool enabled) {
        if (box.width <= 0 || box.height <= 0)
            return;
        const auto symbol = std::find_if(symbolGlyphs.begin(), symbolGlyphs.end(),
                                         [&](const SymbolGlyph& each) { return each.name == name; });
        // A symbol whose character neither font has falls through to the outlined box, rather than
        // showing the font's own missing-character box.
        if (symbol != symbolGlyphs.end() && canvas_.hasGlyphs(symbol->glyph)) {
            // The plain text colour counts as no tint: an untinted checkmark.circle.fill is green,
            // but on an enabled default button with a border it turns white with the title.
            Color color = tint == textColor ? symbol->color : tint;
            // Checked last, so grey wins over both the tint and the symbol's own colour.
            if (!enabled)
                color = disabledText;
            const double side = std::min(box.width, box.height);
            // Smaller than the square, to leave some room around the glyph: a side of 16 gives a
            // size of 13.6.
            Font font = Font::system(side * 0.85);
            line(std::string(symbol->glyph), font, {box.x, box.y + (box.height - side) / 2, box.width, side}, clip,
                 color, "center");
            return;
        }
        // Anything else: an outlined box with the symbol's or file's name when there is room for it.
        const PixelRect area = pixels(box.x, box.y, box.width, box.height);
        canvas_.box(area, 2 * scale_, scale_, symbolBox, windowBackground);
        // A name with a slash is taken as a path and cut to its last part; a symbol's name is
        // shown whole.
        const std::string shown =
            name.find('/') != std::string::npos ? std::filesystem::path(name).filename().string() : name;
        const Font small = Font::system(9);
        // Measured at its natural width, so a name that would have to be squeezed is left out and
        // the box stays empty.
        if (box.height >= 14 && canvas_.measure(shown, TypeFace::regular, 9 * scale_) <= (box.width - 4) * scale_)
            line(shown, small, {box.x + 2, box.y, box.width - 4, box.height}, clip, secondaryText, "center");
    }

    // A view's own panel: its frame filled in one named colour and edged in another, the edge inside the frame
    // (as a line drawn along the frame inset by half its width lies).
    void background(const json& description, const Frame& box) {
        const auto fill = paintColor(string(description, "color"));
        // Not const, because an edge without a width is dropped below.
        auto edge = paintColor(string(description, "borderColor"));
        // At most half the shorter side, the point where opposite edges meet.
        const double line = std::clamp(number(description, "borderWidth"), 0.0, std::min(box.width, box.height) / 2);
        // Without this a named edge of width zero would go through box(), or paint four strips of
        // no width.
        if (!(line > 0))
            edge.reset();
        if (box.width <= 0 || box.height <= 0)
            return;
        const PixelRect area = pixels(box.x, box.y, box.width, box.height);
        const double radius = std::clamp(number(description, "cornerRadius"), 0.0, std::min(box.width, box.height) / 2);
        // box() paints its inside opaquely, so it serves only when there is a fill as well.
        if (fill && edge)
            canvas_.box(area, radius * scale_, line * scale_, *edge, *fill);
        else if (fill)
            canvas_.fillRounded(area, radius * scale_, *fill);
        else if (edge) {
            // An edge around nothing: its four sides, so that what is behind the view stays visible.
            const double w = line * scale_;
            canvas_.fill({area.x, area.y, area.width, w}, *edge);
            canvas_.fill({area.x, area.maxY() - w, area.width, w}, *edge);
            canvas_.fill({area.x, area.y, w, area.height}, *edge);
            canvas_.fill({area.maxX() - w, area.y, w, area.height}, *edge);
        }
    }

    void table(const json& element, const Frame& box) {
        // A clear table shows what is behind it, and rows that draw their own panels need no separators.
        const auto fill = element.contains("backgroundColor") ? paintColor(string(element, "backgroundColor"))
                                                              : std::optional<Color>(controlFill);
        // A colour name that is not known also counts as clear, and also leaves out the
        // separators.
        if (!fill)
            return;
        canvas_.fill(pixels(box.x, box.y, box.width, box.height), *fill);
        auto children = element.find("children");
        if (children == element.end() || !children->is_array())
            return;
        for (const auto& row : *children) {
            // A hidden row is not painted, so it gets no line either.
            if (!row.is_object() || boolean(row, "hidden"))
                continue;
            const Frame frame = frameOf(row);
            // The line lies just below the row, where the next one begins. element() paints the
            // rows after this, so a row with a background of its own covers the line above it.
            canvas_.fill(pixels(box.x, box.y + frame.y + frame.height, box.width, 1), rowSeparator);
        }
    }

    // The tabs of a preference window's toolbar: labels side by side in the middle, the selected one marked.
    void toolbarTabs(const json& tabView, double top, double width) {
        auto tabs = tabView.find("tabs");
        if (tabs == tabView.end() || !tabs->is_array() || tabs->empty())
            return;
        // When the index is missing, -1 matches no tab and none is marked.
        const int selected = int(number(tabView, "selectedIndex", -1));
        const Font font = Font::system(11);
        const double padding = 10;
        std::vector<double> widths;
        double total = 0;
        for (const auto& tab : *tabs) {
            // The label's natural width plus 10 points of padding on each side.
            const double w =
                canvas_.measure(string(tab, "label"), TypeFace::regular, font.size * scale_) / scale_ + 2 * padding;
            widths.push_back(w);
            total += w;
        }
        // Tabs too wide for the window all shrink by one factor: a total of 400 in a width of 300
        // gives 292 / 400 = 0.73, which leaves 4 points free at each end.
        const double fit = total > width - 8 ? (width - 8) / total : 1;
        double x = (width - total * fit) / 2;
        // The whole picture, since the toolbar lies outside the content's clip.
        const PixelRect clip{0, 0, double(canvas_.width()), double(canvas_.height())};
        for (std::size_t i = 0; i < tabs->size(); ++i) {
            const double w = widths[i] * fit;
            const bool isSelected = int(i) == selected;
            // Two points are kept free above and below the cell within the toolbar's 24.
            const Frame cell{x, top + 2, w, toolbarPoints - 4};
            if (isSelected)
                canvas_.fillRounded(pixels(cell.x, cell.y, cell.width, cell.height), 5 * scale_, pressedFill);
            // Widths were measured in the regular face; the bold label of the selected tab may be
            // wider, and line() then fits it to the cell.
            line(string((*tabs)[i], "label"), isSelected ? Font::system(11, Font::Weight::bold) : font,
                 {cell.x + 2, cell.y, cell.width - 4, cell.height}, clip, isSelected ? accent : textColor, "center");
            x += w;
        }
    }

private:
    Canvas& canvas_;
    // Pixels per point.
    double scale_;
};

// The first visible tab view of `element`'s tree whose tabs sit in the window's toolbar.
const json* toolbarTabView(const json& element, int depth = 0) {
    // Searches depth first, with the same rules for hidden elements and depth as
    // Painter::element(). The pointer returned leads into the snapshot and lives no longer than
    // it.
    if (!element.is_object() || boolean(element, "hidden") || depth > 200)
        return nullptr;
    if (string(element, "role") == "tabView" && string(element, "tabStyle") == "toolbar")
        return &element;
    auto children = element.find("children");
    if (children != element.end() && children->is_array())
        for (const auto& child : *children)
            if (const json* found = toolbarTabView(child, depth + 1))
                return found;
    return nullptr;
}

} // namespace

std::unique_ptr<Canvas> drawWindow(const json& window, double scale) {
    // Written as a negation so that NaN is refused too.
    if (!(scale >= 1 && scale <= 4))
        throw std::runtime_error("the scale must be between 1 and 4");
    if (!window.is_object())
        throw std::runtime_error("the window is not described");
    const Frame frame = frameOf(window);
    // A missing or malformed frame reads as zero and ends up here as well.
    if (frame.width < 1 || frame.height < 1)
        throw std::runtime_error("the window has no size");
    // Rounded up, so that a fractional size keeps its last row and column: 100.5 points at scale 1
    // take 101 pixels.
    auto canvas = std::make_unique<Canvas>(int(std::ceil(frame.width * scale)), int(std::ceil(frame.height * scale)),
                                           windowBackground);
    Painter painter(*canvas, scale);
    // Stands in for missing content. It must be a named object, as `content` may refer to it until
    // the end.
    const json empty = json::object();
    const json& content = window.contains("content") && window["content"].is_object() ? window["content"] : empty;
    // Whatever height the content does not use is decoration: a frame of 328 with a content of 300
    // leaves 28.
    const double decoration = std::max(0.0, frame.height - frameOf(content).height);
    const PixelRect whole{0, 0, double(canvas->width()), double(canvas->height())};

    // A snapshot that does not say whether the window is titled is judged by its decoration;
    // without any height there is nothing to draw.
    if (boolean(window, "titled", decoration > 0) && decoration > 0) {
        canvas->fill(painter.pixels(0, 0, frame.width, decoration), titleBarColor);
        canvas->fill(painter.pixels(0, decoration - 1, frame.width, 1), separatorColor);
        // With a decoration of 52 the title takes the upper 28 points and the tabs get the 24
        // below.
        const double titleHeight = std::min(decoration, titleBarPoints);
        // The close, minimise and zoom buttons.
        const std::array<Color, 3> lights{Color{255, 95, 87}, Color{254, 188, 46}, Color{40, 200, 64}};
        for (std::size_t i = 0; i < lights.size(); ++i)
            canvas->fillRounded(painter.pixels(8 + 20 * double(i), titleHeight / 2 - 6, 12, 12), 6 * scale, lights[i]);
        // Left free on both sides, which clears the buttons and still centres the title in the
        // window.
        const double titleLeft = 70;
        painter.line(string(window, "title"), Font::system(13, Font::Weight::bold),
                     {titleLeft, 0, std::max(0.0, frame.width - 2 * titleLeft), titleHeight}, whole, textColor,
                     "center");
        if (boolean(window, "toolbar") && decoration > titleHeight)
            if (const json* tabs = toolbarTabView(content))
                painter.toolbarTabs(*tabs, titleHeight, frame.width);
    }
    // Keeps the content from painting over the title bar, which is already drawn.
    const PixelRect contentClip = painter.pixels(0, decoration, frame.width, frame.height - decoration);
    // element() adds the content's own y again, so it is taken off here and the content starts
    // right below the decoration.
    painter.element(content, 0, decoration - frameOf(content).y, contentClip, true, 0);
    // A hairline around the whole window, so that a picture on a white page keeps its edge.
    canvas->setClip(whole);
    // One pixel wide at any scale, and drawn last so that no content covers it.
    canvas->fill({0, 0, whole.width, 1}, windowBorder);
    canvas->fill({0, whole.height - 1, whole.width, 1}, windowBorder);
    canvas->fill({0, 0, 1, whole.height}, windowBorder);
    canvas->fill({whole.width - 1, 0, 1, whole.height}, windowBorder);
    return canvas;
}

std::string windowPNG(const json& window, double scale) {
    return drawWindow(window, scale)->encodePNG();
}

// Returns a pointer into `snapshot`, or null when nothing fits. With a title it takes the first
// window of that name, visible or not; without one it prefers the visible key window and otherwise
// takes the first visible one.
const json* frontWindow(const json& snapshot, const std::string& title) {
    auto windows = snapshot.find("windows");
    if (windows == snapshot.end() || !windows->is_array())
        return nullptr;
    const json* firstVisible = nullptr;
    for (const auto& window : *windows) {
        if (!window.is_object())
            continue;
        if (!title.empty()) {
            if (string(window, "title") == title)
                return &window;
            // When a title was asked for, no other window is offered in its place.
            continue;
        }
        if (!boolean(window, "visible"))
            continue;
        if (boolean(window, "key"))
            return &window;
        // Remembered rather than returned, since the key window may still follow.
        if (firstVisible == nullptr)
            firstVisible = &window;
    }
    return firstVisible;
}

} // namespace tessary::toolkit::picture
