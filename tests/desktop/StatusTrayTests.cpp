// The tray against the real model: a status item and its menu in the toolkit, shown by the tray on Qt's offscreen
// platform (which has no tray, but keeps what the icon and its menu would show), chosen the way a person chooses.

#include "desktop/StatusTray.h"
#include "platform/RunLoop.h"
#include "tests/desktop/FrontEndTestSupport.h"
#include "tests/support/TestSupport.h"
#include "toolkit/Application.h"
#include "toolkit/Image.h"
#include "toolkit/Menu.h"
#include "toolkit/Responder.h"
#include "toolkit/StatusBar.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <fstream>
#include <gtest/gtest.h>

namespace tessary::desktop::test {
namespace {

using platform::RunLoop;
using toolkit::Menu;
using toolkit::MenuItem;

class MenuOwner : public toolkit::MenuDelegate, public toolkit::Responder {
public:
    int updates = 0;
    std::vector<std::string> chosen;
    std::function<void(Menu&)> onUpdate;
    void menuNeedsUpdate(Menu& menu) override {
        ++updates;
        if (onUpdate)
            onUpdate(menu);
    }
};

// The host's kind of menu: a disabled status line, separators, a Settings item with its key, a checked item, a
// hidden item and a submenu whose two items share a title.
class StatusTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)frontEnd();
        toolkit::Application::shared().reset();
        toolkit::StatusBar::system().reset();
        RunLoop::main().setEventSource(&frontEnd().events());
        owner = std::make_shared<MenuOwner>();
        item = toolkit::StatusBar::system().statusItem();
        item->button()->image = toolkit::Image::systemSymbol("cursorarrow.rays", "Tessary: Ready");
        item->button()->image->isTemplate = true;
        item->button()->toolTip = "Tessary: Ready";
        menu = Menu::make();
        menu->delegate = owner;
        menu->autoenablesItems = false;
        status = MenuItem::make("Ready");
        status->enabled = false;
        menu->addItem(status);
        menu->addItem(MenuItem::separator());
        menu->addItem(action("Settings…", ","));
        checked = action("Keep Awake & Quiet");
        checked->state = toolkit::ControlState::on;
        menu->addItem(checked);
        hidden = action("Version 2.0 Available…");
        hidden->hidden = true;
        menu->addItem(hidden);
        auto more = Menu::make("More");
        more->addItem(action("Open", "", "open-first"));
        more->addItem(action("Open", "", "open-second"));
        auto holder = MenuItem::make("More");
        holder->setSubmenu(more);
        menu->addItem(holder);
        menu->addItem(MenuItem::separator());
        menu->addItem(action("Quit Tessary", "q"));
        item->menu = menu;

        StatusTray::Options options;
        options.icons = TESSARY_TRAY_ICONS;
        options.watchSessionBus = false;
        tray = std::make_unique<StatusTray>(toolkit::applicationModel(), options);
        showModel();
    }
    void TearDown() override {
        tray.reset();
        toolkit::Application::shared().reset();
        toolkit::StatusBar::system().reset();
        RunLoop::main().dispatch([] { RunLoop::main().stop(); });
        RunLoop::main().run();
        RunLoop::main().setEventSource(nullptr);
    }

    // An item whose action the owner records under `name` (its title when empty).
    std::shared_ptr<MenuItem> action(const std::string& title, const std::string& key = "",
                                     const std::string& name = "") {
        const std::string recorded = name.empty() ? title : name;
        auto made = MenuItem::make(title, "do-" + recorded, key);
        made->target = owner;
        owner->setActionHandler(made->action, [this, recorded](MenuItem&) { owner->chosen.push_back(recorded); });
        return made;
    }

    // What the front-end does before each wait: the model's snapshot, handed on.
    void showModel() { tray->show(nlohmann::json::parse(toolkit::applicationModel().snapshot())); }

    QList<QAction*> actions() const { return tray->menu()->actions(); }

    std::shared_ptr<MenuOwner> owner;
    std::shared_ptr<toolkit::StatusItem> item;
    std::shared_ptr<Menu> menu;
    std::shared_ptr<MenuItem> status;
    std::shared_ptr<MenuItem> checked;
    std::shared_ptr<MenuItem> hidden;
    std::unique_ptr<StatusTray> tray;
};

// A tray that is there ends the wait for one at once: the wait's timer must not wake the idle host later.
TEST_F(StatusTrayTest, ATrayThatIsThereEndsTheWaitForOne) {
    StatusTray::Options options;
    options.icons = TESSARY_TRAY_ICONS;
    options.watchSessionBus = false;
    bool noTray = false;
    options.noTray = [&] { noTray = true; };
    StatusTray there(toolkit::applicationModel(), options);
    EXPECT_FALSE(there.waitsForTray());
    EXPECT_FALSE(noTray);
}

TEST_F(StatusTrayTest, TheMenuShowsEveryItemAsTheModelHasIt) {
    const QList<QAction*> shown = actions();
    ASSERT_EQ(shown.size(), 8);
    struct Expected {
        const char* text;
        bool separator;
        bool enabled;
        bool visible;
        bool checkable;
        bool checked;
        const char* shortcut;
    };
    const Expected expected[] = {
        {"Ready", false, false, true, false, false, ""},
        {"", true, true, true, false, false, ""},
        {"Settings…", false, true, true, false, false, "Ctrl+,"},
        {"Keep Awake && Quiet", false, true, true, true, true, ""},
        {"Version 2.0 Available…", false, false, false, false, false, ""}, // Qt disables what it hides
        {"More", false, true, true, false, false, ""},
        {"", true, true, true, false, false, ""},
        {"Quit Tessary", false, true, true, false, false, "Ctrl+Q"},
    };
    for (int index = 0; index < shown.size(); ++index) {
        const QAction& action = *shown[index];
        const Expected& want = expected[index];
        SCOPED_TRACE(index);
        EXPECT_EQ(action.isSeparator(), want.separator);
        if (!want.separator) {
            EXPECT_EQ(action.text().toStdString(), want.text);
        }
        EXPECT_EQ(action.isEnabled(), want.enabled);
        EXPECT_EQ(action.isVisible(), want.visible);
        EXPECT_EQ(action.isCheckable(), want.checkable);
        EXPECT_EQ(action.isChecked(), want.checked);
        EXPECT_EQ(action.shortcut().toString().toStdString(), want.shortcut);
    }
    QMenu* more = shown[5]->menu();
    ASSERT_NE(more, nullptr);
    ASSERT_EQ(more->actions().size(), 2);
    EXPECT_EQ(more->actions()[0]->text(), QStringLiteral("Open"));
    EXPECT_EQ(more->actions()[1]->text(), QStringLiteral("Open"));
}

TEST_F(StatusTrayTest, TheMenuFollowsTheModelInPlaceAndIsBroughtUpToDateAsItOpens) {
    const QList<QAction*> before = actions();
    status->title = "Paused";
    checked->state = toolkit::ControlState::off;
    hidden->hidden = false;
    menu->items()[2]->enabled = false;
    showModel();
    const QList<QAction*> after = actions();
    // The same actions, so that a desktop holding on to the items keeps naming the same ones.
    EXPECT_EQ(after, before);
    EXPECT_EQ(after[0]->text(), QStringLiteral("Paused"));
    EXPECT_FALSE(after[2]->isEnabled());
    EXPECT_FALSE(after[3]->isChecked());
    EXPECT_TRUE(after[4]->isVisible());

    // Opening the menu runs the model's menuNeedsUpdate first, and shows what it made.
    owner->onUpdate = [](Menu& opened) {
        opened.items().front()->title = "Controlling 1 app";
        opened.addItem(MenuItem::make("Appeared"));
    };
    emit tray->menu()->aboutToShow();
    EXPECT_EQ(owner->updates, 1);
    ASSERT_EQ(actions().size(), 9);
    EXPECT_EQ(actions()[0]->text(), QStringLiteral("Controlling 1 app"));
    EXPECT_EQ(actions()[8]->text(), QStringLiteral("Appeared"));
}

TEST_F(StatusTrayTest, AChosenItemReachesTheModelExactlyEvenWhereTitlesRepeat) {
    actions()[5]->menu()->actions()[1]->trigger();
    actions()[5]->menu()->actions()[0]->trigger();
    actions()[2]->trigger();
    // The check mark is the model's: the click does not flip it.
    actions()[3]->trigger();
    EXPECT_TRUE(actions()[3]->isChecked());
    EXPECT_EQ(owner->chosen,
              (std::vector<std::string>{"open-second", "open-first", "Settings…", "Keep Awake & Quiet"}));

    // An item that changed in the model since the menu showed it is refused, not mistaken for another.
    menu->items()[2]->title = "Preferences…";
    actions()[2]->trigger();
    EXPECT_EQ(owner->chosen.size(), 4u);
}

TEST_F(StatusTrayTest, TheIconAndToolTipFollowTheState) {
    ASSERT_NE(tray->icon(), nullptr);
    EXPECT_TRUE(tray->icon()->isVisible());
    const std::string icons = TESSARY_TRAY_ICONS;
    struct Case {
        std::optional<std::string> symbol;
        std::string toolTip;
        std::string file;
    };
    const Case cases[] = {
        {"stop.circle", "Tessary: Stopped", "stop.circle"},
        {"hourglass", "Tessary: Starting…", "hourglass"},
        {"cursorarrow.rays", "Tessary: Ready", "cursorarrow.rays"},
        {"cursorarrow.click.2", "Tessary: Controlling 1 app", "cursorarrow.click.2"},
        {"pause.circle", "Tessary: Paused", "pause.circle"},
        {"exclamationmark.triangle", "Tessary: Failed", "exclamationmark.triangle"},
        // A title in place of an image, or a symbol nobody drew: the package's own mark.
        {std::nullopt, "Tessary: Failed", "tessary"},
        {"questionmark.app", "Tessary: Ready", "tessary"},
    };
    for (const Case& state : cases) {
        SCOPED_TRACE(state.file);
        if (state.symbol)
            item->button()->image = toolkit::Image::systemSymbol(*state.symbol, state.toolTip);
        else
            item->button()->image.reset();
        item->button()->toolTip = state.toolTip;
        showModel();
        EXPECT_EQ(tray->icon()->toolTip().toStdString(), state.toolTip);
        EXPECT_EQ(tray->iconFile().toStdString(), icons + "/" + state.file + "-light.png");
        EXPECT_FALSE(tray->icon()->icon().isNull());
    }

    // The model's own picture (the ready state's cursor), shown as a template in the panel's colour.
    tessary::test::TempDir dir;
    const auto picture = dir.path() / "menu-bar-icon.png";
    std::filesystem::copy_file(icons + "/stop.circle-dark.png", picture);
    item->button()->image = toolkit::Image::contentsOfFile(picture.string());
    ASSERT_TRUE(item->button()->image);
    item->button()->image->isTemplate = true;
    showModel();
    EXPECT_EQ(tray->iconFile().toStdString(), picture.string());
    EXPECT_FALSE(tray->icon()->icon().isNull());

    // No status item: no icon.
    toolkit::StatusBar::system().reset();
    showModel();
    EXPECT_FALSE(tray->icon()->isVisible());
}

} // namespace
} // namespace tessary::desktop::test
