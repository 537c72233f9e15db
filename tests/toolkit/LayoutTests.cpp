/*
 * Checks the sizes and frames that views compute, against numbers worked out by hand from a fixed
 * text metric: 6.5 points a character and 16 a line in the default system font, wide characters
 * counting twice. Size tests build views and compare fittingSize. Placement tests assign a frame,
 * call layout and then read the members' frames, in that order, because layout divides the room
 * the frame gives. Label, button, stack and grid numbers build on the text metric, so changing it
 * moves expectations in several tests. The table and window tests follow one object through
 * several steps, each depending on those before.
 */
#include "tests/toolkit/ToolkitTestSupport.h"
#include "toolkit/Controls.h"
#include "toolkit/GridView.h"
#include "toolkit/ScrollView.h"
#include "toolkit/StackView.h"
#include "toolkit/Window.h"

namespace tessary::toolkit::test {
namespace {

class Layout : public ToolkitTest {};

// A leaf with both dimensions fixed, so that its fitting size is exactly width by height and the
// sums in the tests have known terms.
std::shared_ptr<View> box(double width, double height) {
    auto view = View::make();
    view->fixedWidth = width;
    view->fixedHeight = height;
    return view;
}

TEST_F(Layout, TextMetricIsFixedAndWrapsAtTheMaximumWidth) {
    struct Case {
        const char* text;
        Font font;
        double maxWidth;
        Size expected;
    };
    // A maximum width of 0 means no limit. The widest line is rounded up to a whole point: "one
    // two" takes 7 × 6.5 = 45.5, so 46, and three lines of 16 give 48.
    const Case cases[] = {
        {"Hello", Font::system(), 0, {33, 16}},                         // 5 × 6.5 = 32.5, rounded up
        {"Status:", Font::small(), 0, {39, 14}},                        // 7 × 5.5
        {"Tessary", Font::system(17, Font::Weight::bold), 0, {66, 21}}, // 7 × 9.35
        {"设置", Font::system(), 0, {26, 16}},                          // code points, wide ones twice: 4 × 6.5
        {"权限与状态", Font::system(), 30, {26, 48}},                   // breaks beside wide characters: 2 + 2 + 1
        {"就绪，后台", Font::system(), 30, {26, 48}},                   // "就" / "绪，" (never before the comma) / ...
        {"Ready 就绪", Font::system(), 40, {33, 32}},                   // a space still breaks: "Ready" / "就绪"
        {"one two three four", Font::system(), 60, {46, 48}},           // "one two" / "three" / "four"
        {"first\n\nthird", Font::system(), 0, {33, 48}},                // empty lines count
        {"", Font::system(), 0, {0, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(measureText(c.text, c.font, c.maxWidth), c.expected);
    }
    // The text has 18 characters, so a single line measures 18 × 6.5 = 117.
    auto label = Label::wrapping("one two three four");
    EXPECT_EQ(label->fittingSize(), (Size{117, 16})) << "no maximum width: one line";
    label->preferredMaxLayoutWidth = 60;
    EXPECT_EQ(label->fittingSize(), (Size{46, 48}));
    // Lines still break at the preferred 60 points and not at the fixed 300, which is why the
    // height stays 3 × 16 = 48.
    label->fixedWidth = 300;
    EXPECT_EQ(label->fittingSize(), (Size{300, 48})) << "a fixed width replaces only the width";
}

TEST_F(Layout, ControlsHaveIntrinsicSizes) {
    EXPECT_EQ(Button::make("OK")->fittingSize(), (Size{37, 21})); // 13 + 24 padding, height 21
    EXPECT_EQ(Button::make("")->fittingSize(), (Size{32, 21}));   // minimum width
    // The title takes 13 × 6.5 = 84.5, rounded up to 85; the other 18 points are what a checkbox
    // adds to its title.
    EXPECT_EQ(Button::checkbox("Open at login")->fittingSize(), (Size{103, 18}));
    auto borderless = Button::make("Advanced");
    // Without a border the button loses its 24 points of padding and its height of 21, so text,
    // gap and symbol alone decide the size.
    borderless->bordered = false;
    borderless->image = Image::systemSymbol("chevron.right");
    borderless->imagePosition = ImagePosition::imageTrailing;
    EXPECT_EQ(borderless->fittingSize(), (Size{72, 16})); // 52 + 4 + 16
    auto large = Button::make("Allow all apps…");
    large->controlSize = ControlSize::large;
    EXPECT_EQ(large->fittingSize().height, 28);
    EXPECT_EQ(ImageView::make(Image::systemSymbol("gearshape"))->fittingSize(), (Size{16, 16}));
    EXPECT_FALSE(Image::systemSymbol("no.such.symbol"));
}

TEST_F(Layout, ImagesAreKnownSymbolsOrPNGFilesWithTheirPixelSize) {
    tessary::test::TempDir dir;
    // A PNG signature and the start of an IHDR chunk of 36 by 18 pixels are all that is read.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x24\0\0\0\x12\x08\x06\0\0\0", 29);
    // The string was built with an explicit length of 29 because it contains NUL bytes; without
    // the length it would end at the first of them.
    tessary::test::writeFile(dir / "menu-bar-icon.png", png);
    tessary::test::writeFile(dir / "fake.png", "GIF89a, not a PNG at all");
    // Twenty bytes hold the signature, the chunk header and the width but stop before the height,
    // so no size can be read and loading must fail.
    tessary::test::writeFile(dir / "short.png", png.substr(0, 20));

    auto icon = Image::contentsOfFile((dir / "menu-bar-icon.png").string());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->kind, Image::Kind::file);
    EXPECT_EQ(icon->size, (Size{36, 18}));
    // The assigned size replaces the 36 by 18 read from the file, and an image-only status button
    // then measures exactly that, with no padding.
    icon->size = {18, 18};
    icon->isTemplate = true;
    auto item = StatusBar::system().statusItem();
    item->button()->image = icon;
    item->button()->imagePosition = ImagePosition::imageOnly;
    EXPECT_EQ(item->button()->fittingSize(), (Size{18, 18}));
    for (const char* name : {"fake.png", "short.png", "missing.png"})
        EXPECT_FALSE(Image::contentsOfFile((dir / name).string())) << name;
    auto symbol = Image::systemSymbol("exclamationmark.triangle", "Tessary: failed");
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->accessibilityDescription, "Tessary: failed");
}

TEST_F(Layout, StacksAddUpMembersSpacingAndInsetsAndDetachHiddenViews) {
    struct Case {
        const char* name;
        UserInterfaceLayoutOrientation orientation;
        bool detaches;
        bool hideMiddle;
        Size expected;
    };
    using enum UserInterfaceLayoutOrientation;
    // Along the stack the members, the default spacing of 8 and the insets add up; across it the
    // largest member counts. Detaching the hidden 50 by 20 box also drops one spacing and lets the
    // next widest member decide: the column goes from 54 × 82 to 44 × 54.
    const Case cases[] = {
        {"column", vertical, true, false, {50 + 4, 10 + 20 + 30 + 2 * 8 + 6}},
        {"column, hidden member detached", vertical, true, true, {40 + 4, 10 + 30 + 8 + 6}},
        {"column, hidden member keeps its room", vertical, false, true, {50 + 4, 10 + 20 + 30 + 2 * 8 + 6}},
        {"row", horizontal, true, false, {30 + 50 + 40 + 2 * 8 + 4, 30 + 6}},
        {"row, hidden member detached", horizontal, true, true, {30 + 40 + 8 + 4, 30 + 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stack = StackView::make(c.orientation, {box(30, 10), box(50, 20), box(40, 30)});
        // The insets run top, left, bottom, right: 2 + 4 = 6 is added to the height and 1 + 3 = 4
        // to the width. The sums differ so that mixing up the axes would show.
        stack->edgeInsets = {2, 1, 4, 3};
        stack->detachesHiddenViews = c.detaches;
        stack->subviews()[1]->hidden = c.hideMiddle;
        EXPECT_EQ(stack->fittingSize(), c.expected);
    }
}

TEST_F(Layout, StackPlacesMembersAndGivesSpareRoomToTheLoosestOne) {
    auto name = Label::make("Claude");
    auto spacer = View::make();
    // The lowest hugging priority marks the view that stretches first; the badge's 1000 keeps it
    // at its text width of 8 × 6.5 = 52.
    spacer->horizontalHuggingPriority = 1;
    auto badge = Label::make("All apps");
    badge->horizontalHuggingPriority = 1000;
    auto header = StackView::make(UserInterfaceLayoutOrientation::horizontal, {name, spacer, badge});
    header->frame.size = {300, 30};
    header->layout();
    // The label is centred across the row: (30 − 16) / 2 = 7.
    EXPECT_EQ(name->frame, (Rect{{0, 7}, {39, 16}}));
    EXPECT_EQ(badge->frame.maxX(), 300) << "the spacer pushed the badge to the end";
    // What the two labels and two spacings of 8 leave over: 193 points.
    EXPECT_EQ(spacer->frame.size.width, 300 - 39 - 52 - 16);

    auto column = StackView::make(UserInterfaceLayoutOrientation::vertical, {box(100, 10), Label::make("x")});
    column->alignment = StackView::Alignment::fill;
    column->spacing = 12;
    // The custom spacing replaces the general 12 after this one member, so the label starts at 10
    // + 20 = 30 instead of 22.
    column->setCustomSpacing(20, *column->subviews()[0]);
    column->frame.size = {500, 100};
    column->layout();
    EXPECT_EQ(column->subviews()[1]->frame, (Rect{{0, 30}, {500, 16}}));
}

TEST_F(Layout, GridRowsCollapseWhenHiddenAndAddTheirPadding) {
    auto grid = GridView::make(2);
    grid->rowSpacing = 10;
    grid->columnSpacing = 10;
    grid->column(0).xPlacement = GridPlacement::trailing;
    auto firstLabel = Label::make("Startup:");
    auto checkbox = Button::checkbox("Open Tessary at login");
    grid->addRow({firstLabel, checkbox});
    // A null view leaves its cell empty but still holds the column, so the box stays at index 1.
    auto hint = grid->addRow({nullptr, box(380, 28)});
    auto control = grid->addRow({Label::make("Command line:"), box(200, 21)});
    // Padding belongs to the row and comes on top of the row spacing before it.
    control->topPadding = 14;

    const double labelColumn = 85;  // "Command line:" 13 × 6.5 = 84.5
    const double valueColumn = 380; // the widest value
    EXPECT_EQ(grid->fittingSize(), (Size{labelColumn + 10 + valueColumn, 18 + 10 + 28 + 10 + 14 + 21}));
    // Hiding the row removes its height of 28 and one row spacing, and its 380-point box no longer
    // widens the value column: 475 × 101 becomes 295 × 63.
    hint->hidden = true;
    EXPECT_EQ(grid->fittingSize(), (Size{labelColumn + 10 + 200, 18 + 10 + 14 + 21}));
    EXPECT_TRUE(grid->rows()[1]->cells()[1]->isHiddenOrHasHiddenAncestor());
    EXPECT_EQ(grid->rowOf(*checkbox), grid->rows()[0]);

    grid->frame.size = grid->fittingSize();
    grid->layout();
    // "Startup:" takes 8 × 6.5 = 52, so trailing placement in the 85-point column starts it at 33.
    EXPECT_EQ(firstLabel->frame.origin.x, labelColumn - 52) << "labels sit at the trailing edge";
    EXPECT_EQ(checkbox->frame.origin, (Point{labelColumn + 10, 0}));
    EXPECT_EQ(control->cells()[1]->frame.origin.y, 18 + 10 + 14);
}

// A data source whose heights a test can change behind the table's back, which shows when the
// table asks again and when it uses what it already knows. It also records the reported column
// widths. A row passed to heightOfRow must be below heights.size(), as the index is not checked.
class Cards : public TableViewDataSource {
public:
    std::vector<double> heights{124, 80, 28};
    std::vector<double> resizedTo;
    int numberOfRows(TableView&) override { return int(heights.size()); }
    std::shared_ptr<View> viewForRow(TableView&, int row, const TableColumn*) override {
        auto card = View::make();
        card->identifier = "card-" + std::to_string(row);
        return card;
    }
    double heightOfRow(TableView&, int row) override { return heights[std::size_t(row)]; }
    void columnDidResize(TableView&, const TableColumn& column) override { resizedTo.push_back(column.width); }
};

TEST_F(Layout, TableRowsFollowTheDataSourceAndOnlyNotedRowsChangeHeight) {
    auto cards = std::make_shared<Cards>();
    auto table = TableView::make();
    table->addColumn({"clients-column", 100});
    table->intercellSpacing = {0, 10};
    table->dataSource = cards;
    table->reloadData();
    EXPECT_EQ(table->numberOfRows(), 3);
    EXPECT_EQ(table->fittingSize().height, 124 + 80 + 28 + 2 * 10);

    // All three heights change here but only row 0 is noted, so row 1 must keep the 80 it had at
    // the reload.
    cards->heights = {300, 300, 300};
    table->noteHeightOfRowsChanged({0});
    EXPECT_EQ(table->heightOfRow(0), 300);
    EXPECT_EQ(table->heightOfRow(1), 80) << "not noted, not asked";
    EXPECT_EQ(table->heightChangeCount(), 1);
    EXPECT_EQ(table->reloadCount(), 1);

    auto scroll = ScrollView::make(table);
    scroll->fixedWidth = 524;
    scroll->fixedHeight = 380;
    scroll->frame.size = scroll->fittingSize();
    scroll->layout();
    // Layout widens the single column from 100 to the scroll view's 524 and reports it once; a
    // second notification would add an element and fail the comparison.
    EXPECT_EQ(cards->resizedTo, std::vector<double>{524});
    // Row 1 starts below the new height of row 0 and one gap: 300 + 10.
    EXPECT_EQ(table->viewAtRow(1)->frame, (Rect{{0, 310}, {524, 80}}));
    scroll->scrollTo(1000);
    // The offset is clamped to the content height less the visible height, 428 − 380 = 48, however
    // far the request goes.
    EXPECT_EQ(scroll->scrollOffset(), 300 + 80 + 28 + 20 - 380);
    scroll->scrollToTop();
    EXPECT_EQ(scroll->scrollOffset(), 0);
}

TEST_F(Layout, WindowFramesAreYUpAndContentExcludesTheTitleBar) {
    auto window = Window::make({580, 320}, Window::titled | Window::closable);
    window->toolbarStyle = Window::ToolbarStyle::preference;
    window->setContentSize({580, 320});
    EXPECT_EQ(window->frame().size, (Size{580, 320 + 28 + 24}));
    window->center();
    EXPECT_EQ(window->frame().origin, (Point{430, 335})); // (1440 − 580) / 2; (875 − 372) × 2 / 3
    const double top = window->frame().maxY();

    // Growing the content by 100 points keeps the top edge when the origin moves down by as much.
    Rect frame = window->frame();
    frame.size.height += 100;
    frame.origin.y -= 100;
    window->setFrame(frame, true, true);
    // The old top is 335 + 372 = 707; the new frame starts at 235 and is 472 high, which ends at
    // 707 again.
    EXPECT_EQ(window->frame().maxY(), top);
    EXPECT_EQ(window->contentSize(), (Size{580, 420}));
    EXPECT_TRUE(window->lastFrameChangeAnimated());
    // The frame shrinks to 200 + 52 = 252 points, so with y pointing up the origin has to rise to
    // 455 to hold the top at 707.
    window->setContentSize({600, 200});
    EXPECT_EQ(window->frame().maxY(), top) << "setContentSize keeps the top-left corner";
    EXPECT_EQ(window->contentView()->frame.size, (Size{600, 200}));
}

} // namespace
} // namespace tessary::toolkit::test
