/*
 * Tests the path from an Edit menu through the focused view's text selection to the pasteboard.
 * The fixture installs the menu as the main menu, opens a key window and points the general
 * pasteboard at a temporary folder. A test focuses a view, updates the menu so that its items are
 * enabled or disabled for that view, performs an item and reads the pasteboard back. The enabled
 * flags say nothing about a change of focus or selection until the menu is updated again.
 */
#include "platform/Pasteboard.h"
#include "tests/support/TestSupport.h"
#include "tests/toolkit/ToolkitTestSupport.h"
#include "toolkit/GeneralPasteboard.h"
#include "toolkit/Menu.h"
#include "toolkit/Window.h"

namespace tessary::toolkit::test {
namespace {

// Select All and Copy of the main menu reach the focused text through the responder chain and copy to the
// pasteboard that the interface uses.
class TextSelectionTest : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        setGeneralPasteboard(platform::Pasteboard::inDirectory(directory / "pasteboard"));
        auto edit = Menu::make("Edit");
        selectAll = MenuItem::make("Select All", TextSelection::selectAllAction, "a");
        copy = MenuItem::make("Copy", TextSelection::copyAction, "c");
        edit->addItem(selectAll);
        edit->addItem(copy);
        auto holder = MenuItem::make("Edit");
        holder->setSubmenu(edit);
        auto bar = Menu::make();
        bar->addItem(holder);
        Application::shared().mainMenu = bar;
        menu = edit;

        window = Window::make({300, 200});
        content = View::make();
        window->setContentView(content);
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the general pasteboard is replaced
        // while its temporary folder still exists.
        setGeneralPasteboard(nullptr);
        ToolkitTest::TearDown();
    }

    // Reads the first representation of the first item; the marker tells a pasteboard without
    // items from one that holds an empty string.
    std::string pasteboardText() {
        const auto contents = generalPasteboard()->contents();
        if (contents.items.empty())
            return "<empty>";
        return contents.items.front().front().data;
    }

    tessary::test::TempDir directory;
    std::shared_ptr<Menu> menu;
    std::shared_ptr<MenuItem> selectAll;
    std::shared_ptr<MenuItem> copy;
    std::shared_ptr<Window> window;
    std::shared_ptr<View> content;
};

TEST_F(TextSelectionTest, SelectAllAndCopyWorkOnTheFocusedSelectableText) {
    auto preview = TextView::make();
    preview->editable = false;
    preview->text = "'node' 'cli.js' 'connect'";
    auto plain = Label::make("not selectable");
    content->addSubview(preview);
    content->addSubview(plain);

    // Nothing focused: the items have no target and stay disabled.
    menu->update();
    EXPECT_FALSE(selectAll->enabled);
    EXPECT_FALSE(copy->enabled);

    window->makeFirstResponder(plain);
    menu->update();
    EXPECT_FALSE(selectAll->enabled);

    window->makeFirstResponder(preview);
    menu->update();
    EXPECT_TRUE(selectAll->enabled);
    EXPECT_FALSE(copy->enabled); // nothing selected yet
    EXPECT_TRUE(selectAll->perform());
    EXPECT_EQ(preview->selection.selectedText(preview->text), preview->text);
    menu->update();
    EXPECT_TRUE(copy->enabled);
    EXPECT_TRUE(copy->perform());
    EXPECT_EQ(pasteboardText(), preview->text);
    EXPECT_EQ(generalPasteboard()->contents().items.front().front().type, platform::Pasteboard::stringType);

    // Replacing the text ends the selection.
    preview->text = "another command";
    menu->update();
    EXPECT_FALSE(copy->enabled);

    // The key equivalents reach the same actions.
    EXPECT_TRUE(Application::shared().sendEvent(Event::keyDown(0, "a", ModifierFlag::command)));
    // The last update left Copy disabled, so this succeeds only if the event path looks at the
    // selection that Command-A has just made.
    EXPECT_TRUE(Application::shared().sendEvent(Event::keyDown(0, "c", ModifierFlag::command)));
    EXPECT_EQ(pasteboardText(), "another command");
}

TEST_F(TextSelectionTest, APartOfAWrappingLabelIsCopiedAsSelected) {
    auto label = Label::wrapping("Address: http://127.0.0.1:4000/mcp");
    content->addSubview(label);
    window->makeFirstResponder(label);
    // "Address: " takes up offsets 0 to 8, so 9 is the "h" of the address. The 1000 lies far
    // beyond the 34 characters of the text and is cut to its end.
    label->selection.select(label->text, 9, 1000);
    EXPECT_EQ(label->selection.selectedText(label->text), "http://127.0.0.1:4000/mcp");
    menu->update();
    ASSERT_TRUE(copy->enabled);
    copy->perform();
    EXPECT_EQ(pasteboardText(), "http://127.0.0.1:4000/mcp");
}

TEST_F(TextSelectionTest, CopyingToAPasteboardThatCannotBeWrittenReportsIt) {
    const auto blocked = directory / "blocked";
    tessary::test::writeFile(blocked, "a file where the pasteboard's folder should be");
    setGeneralPasteboard(platform::Pasteboard::inDirectory(blocked));
    EXPECT_FALSE(copyStringToPasteboard("text"));
    // The same call succeeds once a usable folder is set, so the earlier failure came from the
    // folder and leaves nothing behind.
    setGeneralPasteboard(platform::Pasteboard::inDirectory(directory / "pasteboard"));
    EXPECT_TRUE(copyStringToPasteboard("text"));
    EXPECT_EQ(pasteboardText(), "text");
}

} // namespace
} // namespace tessary::toolkit::test
