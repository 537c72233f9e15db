// The package's host on a desktop of the test's own (Xvfb, a private session bus, a StatusNotifierWatcher of the
// test's): its tray item, read and used over D-Bus as a panel would, and what it does where the desktop has no tray.

#include "core/l10n/L10n.h"
#include "tests/e2e/host/HostTestSupport.h"
#include "tests/e2e/support/DesktopSession.h"

namespace tessary::e2e {
namespace {

class DesktopTray : public HostTest {
protected:
    void SetUp() override {
        if (const auto why = DesktopSession::unavailable())
            GTEST_SKIP() << why->c_str();
        session = std::make_unique<DesktopSession>(user.root() / "session");
    }
    void TearDown() override {
        // The host first, while the session it shows on is still there.
        ui.reset();
        host.reset();
        session.reset();
    }

    // The host on the session, with the automation socket the tests read the model through.
    void startOnDesktop(const std::vector<std::string>& arguments) {
        auto environment = session->environment();
        environment["TESSARY_AUTOMATION"] = "1";
        start(environment, arguments);
        ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus))) << host->output();
    }

    // The item's properties once they show `toolTip`: a panel reads them again as the item announces changes, and
    // the item may register a moment before its tool tip reaches the bus.
    Json itemShowing(const std::string& service, const std::string& toolTip) {
        Json item;
        test::waitUntil([&] {
            item = session->ask({"item", service});
            return item.value("toolTip", "") == toolTip && item.value("hasIcon", false);
        });
        return item;
    }

    // The next item the watcher heard register.
    Json nextRegistration(Process& watcher) {
        const auto line =
            watcher.readJSONUntil([](const Json& heard) { return heard.is_object() && heard.contains("registered"); });
        return line.value_or(Json());
    }

    // The Settings window on screen, and the pane it shows (nothing while it is not on screen).
    std::optional<int> settingsPane(const Json& snapshot) {
        for (const auto& window : snapshot.value("windows", Json::array()))
            if (window.value("title", "") == "Settings" && window.value("visible", false))
                return window["content"].value("selectedIndex", -1);
        return std::nullopt;
    }

    std::unique_ptr<DesktopSession> session;
};

TEST_F(DesktopTray, TheItemShowsTheHostsMenuAndItsItemsWork) {
    const auto watcher = session->serve("watcher");
    startOnDesktop({});
    const Json registered = nextRegistration(*watcher);
    ASSERT_TRUE(registered.is_object()) << host->output();
    const std::string service = registered["service"];

    const Json item = itemShowing(service, toolTip(readyStatus));
    EXPECT_EQ(item.value("toolTip", ""), toolTip(readyStatus)) << item.dump();
    EXPECT_EQ(item.value("hasIcon", false), true) << item.dump();
    const std::string menuPath = item.value("menu", "");
    ASSERT_FALSE(menuPath.empty()) << item.dump();

    const Json layout = session->ask({"layout", service, menuPath});
    EXPECT_EQ(menuLabels(layout),
              (std::vector<std::string>{readyStatus, "-", "Settings…", "Pause New Actions", "Emergency Stop",
                                        "Restart Service", "-", "Check for Updates…", "-", "Quit Tessary"}))
        << layout.dump();
    // A launch on a desktop with a tray opens no window by itself.
    EXPECT_FALSE(settingsPane(ui->snapshot()));

    const auto settings = menuNode(layout, "Settings…");
    ASSERT_TRUE(settings);
    EXPECT_EQ(session->ask({"click", service, menuPath, std::to_string((*settings)["id"].get<int>())}),
              (Json{{"ok", true}}));
    EXPECT_TRUE(ui->waitForSnapshot([&](const Json& snapshot) { return settingsPane(snapshot).has_value(); }))
        << host->output();

    // Quit from the tray's menu ends the host and its workers.
    const auto quitItem = menuNode(session->ask({"layout", service, menuPath}), "Quit Tessary");
    ASSERT_TRUE(quitItem);
    session->ask({"click", service, menuPath, std::to_string((*quitItem)["id"].get<int>())});
    EXPECT_EQ(host->waitForExit(), 0) << host->output();
    EXPECT_EQ(readState(user).value_or(Json())["state"], "exited");
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
}

TEST_F(DesktopTray, WithoutATraySettingsOpensOnStatusAndAWatcherThatComesLaterGetsTheItem) {
    const auto notifications = session->serve("notifications");
    startOnDesktop({});
    // After a short while without a tray: Settings on its Status pane, and a word on where the host is.
    EXPECT_TRUE(ui->waitForSnapshot([&](const Json& snapshot) { return settingsPane(snapshot) == 1; }))
        << host->output();
    const auto notice = notifications->readJSON();
    ASSERT_TRUE(notice) << host->output();
    EXPECT_EQ((*notice)["summary"], "Tessary is running");
    EXPECT_EQ((*notice)["body"], L10n::text(L10nKey::desktopRunningBody, HostLanguage::english));

    // Closed, and brought back by launching the host again: the second launch hands over and ends.
    EXPECT_EQ(ui->request(Json{{"op", "closeWindow"}, {"title", "Settings"}})["closed"], true);
    ASSERT_TRUE(ui->waitForSnapshot([&](const Json& snapshot) { return !settingsPane(snapshot); }));
    HostProcess second(user, {}, session->environment());
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_NE(second.output().find("Tessary is already running; it shows its Settings window."), std::string::npos)
        << second.output();
    EXPECT_TRUE(ui->waitForSnapshot([&](const Json& snapshot) { return settingsPane(snapshot).has_value(); }))
        << host->output();

    // A panel that starts later shows the item, and one that restarts gets it again.
    auto watcher = session->serve("watcher");
    const Json first = nextRegistration(*watcher);
    ASSERT_TRUE(first.is_object()) << host->output();
    EXPECT_EQ(itemShowing(first["service"], toolTip(readyStatus)).value("toolTip", ""), toolTip(readyStatus));
    watcher.reset();
    watcher = session->serve("watcher");
    const Json again = nextRegistration(*watcher);
    ASSERT_TRUE(again.is_object()) << host->output();
    EXPECT_EQ(again["service"], first["service"]);
    quit();
}

// The notice is in the words of the host's catalogue, in the language the host chose, like everything else it shows.
TEST_F(DesktopTray, TheNoticeOfALaunchWithoutATraySpeaksTheHostsLanguage) {
    const auto notifications = session->serve("notifications");
    auto environment = session->environment();
    environment["TESSARY_AUTOMATION"] = "1";
    environment["LANGUAGE"] = "zh_CN";
    start(environment, {});
    const auto notice = notifications->readJSON();
    ASSERT_TRUE(notice) << host->output();
    EXPECT_EQ((*notice)["summary"], L10n::text(L10nKey::desktopRunningTitle, HostLanguage::chinese));
    EXPECT_EQ((*notice)["body"], L10n::text(L10nKey::desktopRunningBody, HostLanguage::chinese));
    EXPECT_NE((*notice)["summary"], "Tessary is running");
    ui->chooseMenuItem(L10n::text(L10nKey::menuQuit, HostLanguage::chinese));
    EXPECT_EQ(host->waitForExit(), 0) << host->output();
}

} // namespace
} // namespace tessary::e2e
