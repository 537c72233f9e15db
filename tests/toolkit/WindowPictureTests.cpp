/*
 * Checks pictures of windows by drawing a description to PNG, decoding it and counting or sampling
 * pixels where an element should be. The description is the JSON of an automation snapshot;
 * place() turns an identifier into a rectangle in points, and multiplying by the scale gives
 * pixels. A snapshot is fixed when taken, so a later change to a view shows only in a new one. The
 * last test uses no window at all and passes JSON written by hand.
 */
#include "tests/toolkit/PictureTestSupport.h"
#include "tests/toolkit/ToolkitTestSupport.h"
#include "toolkit/Automation.h"
#include "toolkit/Controls.h"
#include "toolkit/ScrollView.h"
#include "toolkit/StackView.h"
#include "toolkit/Window.h"
#include "toolkit/picture/WindowPicture.h"

#include <cmath>
#include <functional>
#include <stdexcept>

namespace tessary::toolkit::test {
namespace {

using nlohmann::json;
using picture::drawWindow;
using picture::windowPNG;

// Dark pixels (text, marks) inside a rectangle of points, at `scale` pixels per point.
int darkPixels(const DecodedPicture& picture, const Placed& area, double scale) {
    int count = 0;
    // Starts are rounded down and ends up, so pixels partly inside the area count too: at scale 1,
    // y 10.5 with height 5 covers rows 10 to 15. The bounds test lets an area reach past the
    // picture's edge.
    for (int y = int(area.y * scale); y < int(std::ceil((area.y + area.height) * scale)); ++y)
        for (int x = int(area.x * scale); x < int(std::ceil((area.x + area.width) * scale)); ++x)
            if (x >= 0 && y >= 0 && x < picture.width && y < picture.height && picture.isDark(x, y))
                ++count;
    return count;
}

class WindowPicture : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        // Stays first in the page, since a test below reaches it as the content's first child.
        auto greeting = Label::make("Hello, world");
        greeting->identifier = "greeting";
        auto note = Label::wrapping("A note long enough to be wrapped on several lines by the layout");
        // The narrow limit forces the text onto several lines, which the test of wrapped labels
        // relies on.
        note->preferredMaxLayoutWidth = 150;
        note->identifier = "note";
        auto hidden = Label::make("Nobody sees this");
        hidden->identifier = "hidden";
        hidden->hidden = true;
        auto check = Button::checkbox("Shout");
        check->state = ControlState::on;
        check->identifier = "check";
        auto field = Label::field();
        field->placeholder = "Your name";
        field->identifier = "field";
        // Six lines in a clip three lines tall, scrolled down by one line: only what the clip shows is drawn.
        auto lines = Label::make("one\ntwo\nthree\nfour\nfive\nsix");
        auto scroll = ScrollView::make(lines);
        scroll->identifier = "scroll";
        scroll->fixedWidth = 100;
        scroll->fixedHeight = 48;
        auto page =
            StackView::make(UserInterfaceLayoutOrientation::vertical, {greeting, hidden, note, check, field, scroll});
        page->alignment = StackView::Alignment::leading;
        page->edgeInsets = {20, 20, 20, 20};
        window = Window::make({300, 220});
        window->title = "Picture";
        window->setContentView(page);
        window->makeKeyAndOrderFront();
        scroll->scrollTo(16);
        snapshot = json::parse(Automation::snapshot());
    }

    std::shared_ptr<Window> window;
    json snapshot;
};

TEST_F(WindowPicture, DecodesAtTheWindowsSizeWithTextInsideItsFrames) {
    const json* front = picture::frontWindow(snapshot);
    ASSERT_NE(front, nullptr);
    const Rect frame = window->frame();
    for (const double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        const auto decoded = decodePNG(windowPNG(*front, scale));
        ASSERT_TRUE(decoded);
        // A point becomes scale pixels in both directions, so the same snapshot gives a picture
        // twice as wide and high at scale 2.
        EXPECT_EQ(decoded->width, int(frame.size.width * scale));
        EXPECT_EQ(decoded->height, int(frame.size.height * scale));

        // The label's text is drawn inside its frame, and nothing spills into the margin around it.
        const auto greeting = place(*front, "greeting");
        ASSERT_TRUE(greeting);
        EXPECT_GT(darkPixels(*decoded, *greeting, scale), 20);
        // A strip 10 points high that ends where the label begins. The page's inset of 20 points
        // keeps it empty, so a dark pixel here means that text left its frame.
        const Placed above{greeting->x - 10, greeting->y - 10, greeting->width + 20, 10};
        const Placed right{greeting->x + greeting->width, greeting->y, 10, greeting->height};
        EXPECT_EQ(darkPixels(*decoded, above, scale), 0);
        EXPECT_EQ(darkPixels(*decoded, right, scale), 0);

        // A wrapped label shows every line the layout gave it.
        const auto note = place(*front, "note");
        ASSERT_TRUE(note);
        const double lineHeight = Font().lineHeight();
        ASSERT_GE(note->height, 3 * lineHeight);
        // Checks the note band by band, because a total for the whole label would hide a missing
        // line. A height of three line heights gives bands 0, 1 and 2.
        for (int line = 0; line < int(note->height / lineHeight); ++line)
            EXPECT_GT(darkPixels(*decoded, {note->x, note->y + line * lineHeight, note->width, lineHeight}, scale), 10)
                << "line " << line;

        // A scrolled document is drawn inside its clip only: the first line, scrolled away, leaves no trace in
        // the spacing above the scroll view, while the lines it shows are there.
        const auto scroll = place(*front, "scroll");
        ASSERT_TRUE(scroll);
        EXPECT_EQ(darkPixels(*decoded, {scroll->x, scroll->y - 8, scroll->width, 8}, scale), 0);
        EXPECT_GT(darkPixels(*decoded, *scroll, scale), 30);
        // The title is in the title bar, between the window buttons and the right edge.
        EXPECT_GT(darkPixels(*decoded, {70, 0, frame.size.width - 140, Window::titleBarHeight}, scale), 20);
    }
}

TEST_F(WindowPicture, ShowsStateAndPlaceholdersAndLeavesHiddenViewsOut) {
    const json& front = snapshot["windows"][0];
    const double scale = 2;
    const auto on = decodePNG(windowPNG(front, scale));
    ASSERT_TRUE(on);
    const auto check = place(front, "check");
    ASSERT_TRUE(check);
    // A checkbox that is on has its box filled with the accent colour (here beside the check mark); off, white.
    const int markX = int((check->x + 4) * scale);
    // (height - 14) / 2 is the top of a 14-point box centred in the element, and 3 points more
    // lands inside it. With a height of 20 that is 3 + 3 = 6 points below the element's top, or 12
    // pixels at scale 2.
    const int markY = int((check->y + (check->height - 14) / 2 + 3) * scale);
    const std::uint8_t* filled = on->at(markX, markY);
    // Index 2 is blue and index 0 red, so a strong blue with little red stands for the accent
    // colour.
    EXPECT_GT(filled[2], 150);
    EXPECT_LT(filled[0], 100);

    // Changes the live button, so a new snapshot has to be taken. The sampled position can be
    // reused because the state does not move the box.
    std::dynamic_pointer_cast<Button>(window->contentView()->findView("check"))->state = ControlState::off;
    const auto off = decodePNG(windowPNG(json::parse(Automation::snapshot())["windows"][0], scale));
    ASSERT_TRUE(off);
    const std::uint8_t* empty = off->at(markX, markY);
    EXPECT_EQ(empty[0], 255);
    EXPECT_EQ(empty[2], 255);

    // An empty field shows its placeholder, in grey rather than in the text's colour.
    const auto field = place(front, "field");
    ASSERT_TRUE(field);
    int grey = 0;
    for (int y = int(field->y * scale); y < int((field->y + field->height) * scale); ++y)
        for (int x = int((field->x + 4) * scale); x < int((field->x + field->width - 4) * scale); ++x) {
            const std::uint8_t* pixel = on->at(x, y);
            // Adds 1 for a mid-tone whose red and blue are equal: 150, 150, 150 counts, while
            // black text and the white background fall outside the range. Skipping 4 points at the
            // left and right keeps the field's side edges out of the count.
            grey += pixel[0] < 200 && pixel[0] > 120 && pixel[0] == pixel[2];
        }
    EXPECT_GT(grey, 20);

    // A hidden element is left out with everything in it.
    const auto greeting = place(front, "greeting");
    ASSERT_TRUE(greeting);
    // Proves that the text is there in the first place; without this, the zero expected below
    // could come from a label that was never drawn.
    ASSERT_GT(darkPixels(*on, *greeting, scale), 20);
    json hidden = front;
    // Edits a copy of the JSON and not the window, so the frames stay put and the drawing code
    // alone decides what is left out. The next line makes sure that the first child really is the
    // greeting.
    hidden["content"]["children"][0]["hidden"] = true;
    ASSERT_EQ(hidden["content"]["children"][0]["identifier"], "greeting");
    const auto without = decodePNG(windowPNG(hidden, scale));
    ASSERT_TRUE(without);
    EXPECT_EQ(darkPixels(*without, *greeting, scale), 0);
}

TEST_F(WindowPicture, ChineseTextFallsBackToTheChineseFontGlyphByGlyph) {
    // The small size does not matter, as this canvas is only asked about glyphs and widths.
    picture::Canvas canvas(10, 10, {255, 255, 255});
    EXPECT_TRUE(canvas.hasGlyphs("Settings"));
    EXPECT_TRUE(canvas.hasGlyphs("设置 · Settings"));
    // U+E000 belongs to Unicode's private use area, which has no standard characters.
    EXPECT_FALSE(canvas.hasGlyphs("\uE000"));
    // Drawn, a Chinese line differs from the boxes that stand for characters no font has.
    const double chinese = canvas.measure("设置", picture::TypeFace::regular, 13);
    // Chinese characters are as wide as the font size, so two at 13 points measure about 26.
    EXPECT_GT(chinese, 20);

    auto label = std::dynamic_pointer_cast<Label>(window->contentView()->findView("greeting"));
    label->text = "通用设置";
    // Has to run before the snapshot, so that the frame read by place() belongs to the new text.
    window->layoutIfNeeded();
    const json front = json::parse(Automation::snapshot())["windows"][0];
    const auto decoded = decodePNG(windowPNG(front, 1));
    ASSERT_TRUE(decoded);
    const auto placed = place(front, "greeting");
    ASSERT_TRUE(placed);
    EXPECT_GT(darkPixels(*decoded, *placed, 1), 20);
}

TEST(WindowPictureInput, ABadDescriptionIsRefusedOrDrawnNeverACrash) {
    // The content is 32 points high in a window of 60, which leaves 28 for the decoration.
    const json good{{"frame", {0, 0, 120, 60}}, {"title", "T"}, {"content", {{"frame", {0, 0, 120, 32}}}}};
    struct Case {
        const char* name;
        json window;
        double scale;
        bool draws;
    };
    // An unusable window frame or scale is refused with an exception, while faults inside the
    // content are tolerated. Scale 8 throws even for the good description, but a bare 42 among the
    // children still yields a picture.
    const std::vector<Case> cases{
        {"a plain window", good, 1, true},
        {"no frame", json{{"title", "T"}}, 1, false},
        {"an empty frame", json{{"frame", {0, 0, 0, 0}}}, 1, false},
        {"a frame of strings", json{{"frame", {"0", "0", "10", "10"}}}, 1, false},
        {"a window too large to draw", json{{"frame", {0, 0, 1e7, 1e7}}}, 1, false},
        {"a scale out of range", good, 8, false},
        {"not an object", json::array(), 1, false},
        {"children that are not a list",
         json{{"frame", {0, 0, 50, 50}}, {"content", {{"frame", {0, 0, 50, 50}}, {"children", "x"}}}}, 1, true},
        {"elements of the wrong types",
         json{{"frame", {0, 0, 80, 80}},
              {"content",
               {{"frame", {0, 0, 80, 80}},
                {"children",
                 {{{"role", "label"}, {"text", 5}, {"frame", {1, 2}}},
                  {{"role", "button"}, {"title", "B"}, {"frame", {0, 0, 1e9, -5}}, {"font", {{"size", 1e300}}}},
                  {{"role", "textView"}, {"text", "t"}, {"inset", {"a", "b"}}, {"frame", {0, 0, 40, 40}}},
                  {{"role", "progress"}, {"value", "x"}, {"frame", {0, 0, 40, 10}}, {"indeterminate", false}},
                  {{"role", "image"}, {"image", nullptr}, {"frame", {0, 0, 16, 16}}},
                  42}}}}},
         1, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        if (each.draws) {
            // Only asks for a PNG that can be decoded; what a faulty element looks like is left
            // open.
            const auto decoded = decodePNG(windowPNG(each.window, each.scale));
            ASSERT_TRUE(decoded);
        } else {
            // Expects this exact family of exceptions: an error of the JSON library does not
            // derive from std::runtime_error and would fail the case.
            EXPECT_THROW(windowPNG(each.window, each.scale), std::runtime_error);
        }
    }
}

} // namespace
} // namespace tessary::toolkit::test
