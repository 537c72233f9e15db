/*
 * Tests the settings window through its controller, using panes whose size the test dictates, and
 * then the form helpers that lay out a pane's content. The fixture's make() builds a window with
 * two tabs and keeps a pointer to each pane, so that a test can change a pane's wanted size or
 * read its refresh count. Most of the tests then show, switch, refresh or close the window and
 * compare its frame with the one before. Frames are measured from the bottom left, so keeping the
 * top edge means keeping maxY() while origin.y moves.
 */
#include "app/settings/Form.h"
#include "app/settings/FormBuilder.h"
#include "app/settings/SettingsWindowController.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "tests/app/settings/FakeHostContext.h"
#include "tests/support/TestSupport.h"
#include "toolkit/Application.h"

#include <cmath>
#include <gtest/gtest.h>

namespace tessary {
namespace {

using platform::RunLoop;
using toolkit::Rect;
using toolkit::Size;

// A pane of a size the test chooses, counting its refreshes.
class SizedPane : public PaneController {
public:
    SizedPane(HostContext& host, Size wanted) : PaneController(host), size(wanted) {}

    // Counts even when no view is loaded, but writes the size only into a loaded one. This is how
    // a changed size reaches the layout: the test sets size, and the next refresh passes it on.
    void refresh() override {
        ++refreshes;
        if (isViewLoaded()) {
            view()->fixedWidth = size.width;
            view()->fixedHeight = size.height;
        }
    }

    Size size;
    int refreshes = 0;

protected:
    // Uses the current size, so a pane first loaded late already has the size the test last chose.
    void loadView() override {
        auto content = toolkit::View::make();
        content->fixedWidth = size.width;
        content->fixedHeight = size.height;
        setView(content);
    }
};

class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override { toolkit::Application::shared().reset(); }
    void TearDown() override {
        // The controller goes first, so the window is released before the application it belongs
        // to is reset.
        controller.reset();
        toolkit::Application::shared().reset();
    }

    // A window whose General tab is `first` and whose Status tab is `second`.
    void make(Size first, Size second) {
        auto tab = [this](SettingsPane which, Size size) {
            // The factory copies size, because the local function's parameter is gone by the time
            // the factory runs. It captures this to record the pane, which ties it to the life of
            // the fixture.
            return SettingsTabViewController::Tab{which, [this, size](HostContext& host) {
                                                      auto pane = std::make_shared<SizedPane>(host, size);
                                                      panes.push_back(pane.get());
                                                      return pane;
                                                  }};
        };
        controller = SettingsWindowController::make(
            context, {tab(SettingsPane::general, first), tab(SettingsPane::status, second)});
    }
    Rect frame() const { return controller->window()->frame(); }

    // Declaration order matters: context is initialised from root, and controller is built on
    // context, so destruction in reverse order keeps what each one uses alive.
    test::TempDir root;
    test::FakeHostContext context{root.path()};
    std::shared_ptr<SettingsWindowController> controller;
    // Not owned: the tabs hold the panes. Index 0 is the General pane and 1 the Status pane, and
    // the pointers are good only while that controller lives.
    std::vector<SizedPane*> panes;
};

TEST_F(SettingsWindow, IsAKeptPreferenceWindowTitledSettings) {
    make({580, 200}, {580, 300});
    const auto& window = controller->window();
    EXPECT_EQ(window->title, "Settings");
    EXPECT_FALSE(window->releasedWhenClosed);
    EXPECT_EQ(window->styleMask, toolkit::Window::titled | toolkit::Window::closable | toolkit::Window::miniaturizable);
    EXPECT_EQ(window->toolbarStyle, toolkit::Window::ToolbarStyle::preference);
    EXPECT_EQ(window->tabbingMode, toolkit::Window::TabbingMode::disallowed);
    // A height of 320 is neither pane's 200 nor 300: the window is not fitted to a pane before it
    // is shown.
    EXPECT_EQ(window->contentSize(), (Size{580, 320}));
    EXPECT_FALSE(window->isVisible());
    const auto& tabs = *controller->tabs();
    EXPECT_EQ(tabs.tabStyle, toolkit::TabViewController::TabStyle::toolbar);
    EXPECT_FALSE(tabs.animatesTransitions);
    EXPECT_FALSE(tabs.canPropagateSelectedChildViewControllerTitle);
    ASSERT_EQ(tabs.tabViewItems().size(), 2u);
    EXPECT_EQ(tabs.tabViewItems()[0].label, "General");
    EXPECT_EQ(tabs.tabViewItems()[0].image->name, "gearshape");
    EXPECT_EQ(tabs.tabViewItems()[1].label, "Status");
    EXPECT_EQ(tabs.tabViewItems()[1].image->name, "checkmark.shield");
    EXPECT_EQ(tabs.tabViewItems()[1].image->accessibilityDescription, "Status");
    EXPECT_EQ(tabs.panes()[1]->title, "Status");
    // No pane is refreshed before the window is shown.
    EXPECT_EQ(panes[0]->refreshes + panes[1]->refreshes, 0);
}

TEST_F(SettingsWindow, FirstShowCentresTheFittedWindowWithoutAnimation) {
    make({580, 200}, {580, 300});
    // With no pane named, a new window shows its first tab, hence the content height of 200 below.
    controller->show(std::nullopt);
    const auto& window = controller->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_TRUE(toolkit::Application::shared().isActive());
    EXPECT_EQ(window->contentSize(), (Size{580, 200}));
    EXPECT_FALSE(window->lastFrameChangeAnimated());
    // Centred: half the free width on each side, two thirds of the free height below.
    const Rect visible = toolkit::Screen::visibleFrame();
    // Rounded down to whole points. A free height of 300 would leave 200 below the window and 100
    // above it.
    EXPECT_EQ(frame().origin.x, std::floor((visible.size.width - frame().size.width) / 2));
    EXPECT_EQ(frame().origin.y, std::floor((visible.size.height - frame().size.height) * 2 / 3));
    // A lower bound only, since showing may refresh a pane more than once.
    EXPECT_GE(panes[0]->refreshes, 1);
    EXPECT_EQ(panes[1]->refreshes, 0); // never shown, never loaded, never refreshed
    EXPECT_TRUE(controller->refreshing());
}

TEST_F(SettingsWindow, SwitchingToATallerPaneKeepsTheTopEdge) {
    make({580, 200}, {640, 420});
    controller->show(std::nullopt);
    const Rect before = frame();
    controller->show(SettingsPane::status);
    const Rect after = frame();
    // The content grows from 200 to 420 high, so the bottom edge must move down to leave the top
    // where it was. The width grows to the right, as origin.x is kept too.
    EXPECT_EQ(after.maxY(), before.maxY());
    EXPECT_EQ(after.origin.x, before.origin.x); // a visible window stays where it is
    EXPECT_EQ(controller->window()->contentSize(), (Size{640, 420}));
    EXPECT_TRUE(controller->window()->lastFrameChangeAnimated());

    // Back to the short pane through the tab itself, as a click on it does.
    controller->tabs()->setSelectedTabViewItemIndex(0);
    EXPECT_EQ(frame().maxY(), before.maxY());
    EXPECT_EQ(controller->window()->contentSize(), (Size{580, 200}));
    EXPECT_EQ(controller->tabs()->selectedPane(), SettingsPane::general);
}

TEST_F(SettingsWindow, ChangesOfHalfAPointOrLessAreNotFitted) {
    struct Case {
        double heightChange;
        bool resized;
    };
    // The limit is tested exactly, as 200.5 and 199.5 have no rounding error in binary. A change
    // of 0.5 either way leaves the frame alone, while 0.6 and -3 are fitted.
    for (const Case& item : {Case{0.4, false}, Case{0.5, false}, Case{-0.5, false}, Case{0.6, true}, Case{-3, true}}) {
        make({580, 200}, {580, 300});
        controller->show(std::nullopt);
        const Rect before = frame();
        panes[0]->size.height = 200 + item.heightChange;
        // Refreshing passes the new height to the view, after which the controller compares it
        // with the window.
        controller->refresh();
        EXPECT_EQ(frame() != before, item.resized) << item.heightChange;
        EXPECT_EQ(frame().maxY(), before.maxY()) << item.heightChange;
        // The next make() appends two more panes, so without this panes[0] would still point at a
        // pane of the controller being replaced.
        panes.clear();
    }
}

TEST_F(SettingsWindow, APaneThatDoesNotExistInThisBuildKeepsTheCurrentTab) {
    make({580, 200}, {580, 300});
    controller->show(SettingsPane::status);
    // make() builds only the General and Status tabs, so there is no tab for this pane to select.
    controller->show(SettingsPane::updates);
    EXPECT_EQ(controller->tabs()->selectedPane(), SettingsPane::status);
    controller->show(std::nullopt);
    EXPECT_EQ(controller->tabs()->selectedPane(), SettingsPane::status);
}

TEST_F(SettingsWindow, ClosedWindowRefreshesNothingUntilShownAgainOnItsLastTab) {
    make({580, 200}, {580, 300});
    controller->show(SettingsPane::status);
    // Taken after showing, because only the change from here on matters, not how many refreshes
    // showing takes.
    const int general = panes[0]->refreshes;
    const int status = panes[1]->refreshes;
    EXPECT_TRUE(controller->window()->performClose());
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_FALSE(controller->refreshing());
    // Even a direct call must do nothing while the window is closed, not just the timer.
    controller->refresh();
    EXPECT_EQ(panes[0]->refreshes, general);
    EXPECT_EQ(panes[1]->refreshes, status);
    // Still the application's window, ready to come back on the tab it showed.
    EXPECT_EQ(toolkit::Application::shared().windows().size(), 1u);
    controller->show(std::nullopt);
    EXPECT_EQ(controller->tabs()->selectedPane(), SettingsPane::status);
    EXPECT_GT(panes[1]->refreshes, status);
    EXPECT_TRUE(controller->refreshing());
}

TEST_F(SettingsWindow, RefreshesEveryTwoSecondsWhileVisible) {
    make({580, 200}, {580, 300});
    controller->show(std::nullopt);
    const int before = panes[0]->refreshes;
    auto& loop = RunLoop::main();
    const double deadline = platform::uptime() + 30;
    // Polls every 0.05 seconds and stops the loop at the first new refresh, so the test normally
    // ends well before the limit. If no refresh comes, the loop runs for 30 seconds and the last
    // expectation fails.
    auto check = loop.scheduleTimer(0.05, true, [&](RunLoop::Timer&) {
        if (panes[0]->refreshes > before)
            loop.stop();
    });
    loop.runUntil(deadline);
    // The callback holds references to locals of this test, so the timer must not fire after it
    // returns.
    check->invalidate();
    EXPECT_GT(panes[0]->refreshes, before);
}

TEST(Form, PageInsetsItsContent) {
    struct Case {
        bool fill;
        Size content;
        Rect expected;
    };
    // The page is 580 wide with margins of 28 at the sides and 22 above and below. Filled content
    // is stretched to 580 - 2 * 28 = 524; otherwise 100 wide content is centred at (580 - 100) / 2
    // = 240. Content 560 wide would be centred at 10, inside the margin, so it starts at 28 and
    // keeps its width. The height is the content's plus 44.
    for (const Case& item :
         {Case{true, {100, 50}, {{28, 22}, {524, 50}}}, Case{false, {100, 50}, {{240, 22}, {100, 50}}},
          Case{false, {560, 10}, {{28, 22}, {560, 10}}}}) {
        auto content = toolkit::View::make();
        content->fixedWidth = item.content.width;
        content->fixedHeight = item.content.height;
        auto page = Form::page(content, item.fill);
        EXPECT_EQ(page->fittingSize(), (Size{580, item.content.height + 44}));
        // The content's frame is read only after this, once the page has its size and has been
        // laid out.
        page->sizeToFit();
        EXPECT_EQ(content->frame, item.expected) << item.fill << " " << item.content.width;
    }
}

TEST(Form, BuilderRowsAlignLabelsRightAndCentreOnRequest) {
    FormBuilder form;
    const auto& grid = *form.grid();
    EXPECT_EQ(grid.rowSpacing, 10);
    EXPECT_EQ(grid.columnSpacing, 10);
    EXPECT_EQ(grid.rowAlignment, toolkit::GridRowAlignment::firstBaseline);
    EXPECT_EQ(form.grid()->column(0).xPlacement, toolkit::GridPlacement::trailing);
    EXPECT_EQ(form.grid()->column(1).xPlacement, toolkit::GridPlacement::leading);

    auto plain = form.add("Service:", toolkit::View::make());
    auto label = std::dynamic_pointer_cast<toolkit::Label>(plain->cells()[0]);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text, "Service:");
    EXPECT_EQ(label->alignment, toolkit::TextAlignment::right);
    EXPECT_FALSE(label->wraps);
    EXPECT_EQ(plain->topPadding, 0);

    auto centred = form.add(std::nullopt, toolkit::View::make(), true, 14);
    // A row without a label still has a first cell, which is null, so its control stays in the
    // second column.
    EXPECT_EQ(centred->cells()[0], nullptr);
    EXPECT_EQ(centred->yPlacement, toolkit::GridPlacement::center);
    // The row gives up the grid's first baseline alignment and relies on its own vertical
    // placement.
    EXPECT_EQ(centred->rowAlignment, toolkit::GridRowAlignment::none);
    EXPECT_EQ(centred->topPadding, 14);
}

} // namespace
} // namespace tessary
