// The package's host on a desktop session of the test's own, read and operated as a screen reader and a keyboard do:
// through the accessibility bus (AT-SPI) and the X server's input, never through the automation socket's actions.

#include "tests/e2e/host/HostTestSupport.h"
#include "tests/e2e/support/DesktopSession.h"

namespace tessary::e2e {
namespace {

class DesktopAccessibility : public HostTest {
protected:
    void SetUp() override {
        if (const auto why = DesktopSession::unavailable())
            GTEST_SKIP() << *why;
        if (const auto why = DesktopSession::accessibilityUnavailable())
            GTEST_SKIP() << *why;
        session = std::make_unique<DesktopSession>(user.root() / "session");
        accessibility = session->startAccessibility();
        startHost();
    }
    virtual void startHost() { startReady(environment()); }

    std::map<std::string, std::string> environment() const {
        auto environment = session->environment();
        environment["TESSARY_AUTOMATION"] = "1";
        // Qt joins the accessibility bus when a screen reader runs; this session has none but the test.
        environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        return environment;
    }

    // The host's accessible tree once `condition` holds for it.
    std::optional<Json> waitForTree(const std::function<bool(const Json&)>& condition) {
        Json tree;
        if (!test::waitUntil([&] { return condition(tree = session->askAccessibility({"tree", "Tessary"})); }))
            return std::nullopt;
        return tree;
    }
    static std::optional<Json> node(const Json& tree, const std::string& role, const std::string& name) {
        for (const Json& found : accessibleNodes(tree, role))
            if (found.value("name", "") == name)
                return found;
        return std::nullopt;
    }
    Json press(const std::string& role, const std::string& name) {
        return session->askAccessibility({"press", "Tessary", role, name});
    }

    std::unique_ptr<DesktopSession> session;
    std::unique_ptr<Process> accessibility;
};

TEST_F(DesktopAccessibility, TheSettingsWindowNamesItsTabsAndEveryControl) {
    ui->chooseMenuItem("Settings…");
    const auto shown = waitForTree([](const Json& tree) { return node(tree, "frame", "Settings").has_value(); });
    ASSERT_TRUE(shown) << session->askAccessibility({"tree", "Tessary"}).dump();
    const Json settings = *node(*shown, "frame", "Settings");
    std::vector<std::string> names;
    for (const char* role : {"push button", "toggle button", "check box", "radio button", "combo box", "text", "page tab"})
        for (const Json& control : accessibleNodes(settings, role)) {
            if (!control.value("showing", false))
                continue;
            EXPECT_FALSE(control.value("name", "").empty()) << role << " without a name: " << control.dump();
            names.push_back(control.value("name", ""));
        }
    std::vector<std::string> tabs;
    for (const Json& tab : accessibleNodes(settings, "page tab"))
        tabs.push_back(tab.value("name", ""));
    EXPECT_EQ(tabs, (std::vector<std::string>{"General", "Status", "Clients", "Connect", "Updates", "About"}))
        << settings.dump();
    // A tab pressed as a screen reader presses it selects its pane.
    EXPECT_EQ(press("page tab", "Connect"), (Json{{"ok", true}}));
    EXPECT_TRUE(ui->waitForSnapshot([](const Json& snapshot) {
        return snapshot.dump().find("\"selectedIndex\":3") != std::string::npos;
    }));
}

TEST_F(DesktopAccessibility, AnApprovalIsAnAlertWhoseAllowWaitsAndWhoseEscapeDenies) {
    AgentClient first(user);
    const Json a = first.begin({{"op", "pair"}, {"name", "Screen reader"}});
    ASSERT_EQ(a["pending"], true);
    const auto shown = waitForTree([](const Json& tree) { return node(tree, "alert", pairTitle).has_value(); });
    ASSERT_TRUE(shown);
    // Allow is held back: a screen reader finds it disabled, with no action to do. Whether the press came early
    // enough is read afterwards: on a slow machine the second may already be over.
    const Json early = press("push button", "Allow");
    const auto after = waitForTree([](const Json&) { return true; });
    const auto allow = after ? node(*after, "push button", "Allow") : std::nullopt;
    if (allow && allow->value("enabled", true) == false) {
        EXPECT_EQ(early, (Json{{"error", "the node has no action"}}));
        EXPECT_EQ(ControlLog(user).count("pair_allow"), 0u);
        EXPECT_TRUE(first.result(std::chrono::milliseconds(100)) == std::nullopt);
    }
    ASSERT_TRUE(waitForTree([](const Json& tree) {
        const auto button = node(tree, "push button", "Allow");
        return button && button->value("enabled", false);
    }));
    EXPECT_EQ(press("push button", "Allow"), (Json{{"ok", true}}));
    const auto allowed = first.result();
    ASSERT_TRUE(allowed);
    EXPECT_EQ((*allowed)["approved"], true);
    EXPECT_TRUE(waitForTree([](const Json& tree) { return !node(tree, "alert", pairTitle); }));

    // Escape on the keyboard, through the X server (the package's own driver types it), denies.
    AgentClient second(user);
    const Json b = second.begin({{"op", "pair"}, {"name", "Keyboard"}});
    ASSERT_TRUE(waitForTree([](const Json& tree) { return node(tree, "alert", pairTitle).has_value(); }));
    LineClient driver(user.driverSocket());
    std::optional<Json> dialog;
    Json windows;
    ASSERT_TRUE(test::waitUntil([&] {
        windows = driver.request(Json{{"op", "windows"}});
        for (const Json& window : windows.value("windows", Json::array()))
            if (window["title"] == "Tessary")
                dialog = window;
        return dialog.has_value();
    })) << windows.dump();
    EXPECT_EQ(driver.request(Json{{"op", "focus"}, {"window", (*dialog)["id"]}})["ok"], true);
    EXPECT_EQ(driver.request(Json{{"op", "key"}, {"key", "Escape"}})["ok"], true);
    const auto denied = second.result();
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["approved"], false);
    EXPECT_EQ(ControlLog(user).commandsStartingWith("pair_"),
              (std::vector<Json>{
                  {{"command", "pair_allow"}, {"clientId", a["clientId"]}, {"sessionId", a["sessionId"]}},
                  {{"command", "pair_deny"}, {"clientId", b["clientId"]}, {"sessionId", b["sessionId"]}}}));

    // A request withdrawn while its dialog is up takes the dialog away and nothing is written.
    AgentClient third(user);
    const Json c = third.begin({{"op", "pair"}, {"name", "Withdrawn"}});
    ASSERT_TRUE(waitForTree([](const Json& tree) { return node(tree, "alert", pairTitle).has_value(); }));
    AgentClient other(user);
    EXPECT_EQ(other.request({{"op", "withdraw"}, {"requestId", c["clientId"]}, {"approved", false}})["ok"], true);
    EXPECT_TRUE(waitForTree([](const Json& tree) { return !node(tree, "alert", pairTitle); }));
    EXPECT_EQ(ControlLog(user).commandsStartingWith("pair_").size(), 2u);
    quit();
}

// A launch that fails once the host holds its lock (its state file cannot be written: a folder stands in its place)
// fails before the run loop's first turn, before Qt would start there; its alert is a real dialog all the same.
class DesktopAccessibilityOfAFailedLaunch : public DesktopAccessibility {
protected:
    void startHost() override {
        user.createDataDirectory();
        std::filesystem::create_directory(user.dataDirectory() / "host-state.json");
        start(environment(), {});
    }
};

TEST_F(DesktopAccessibilityOfAFailedLaunch, ShowsItsAlertAsARealDialog) {
    const auto shown =
        waitForTree([](const Json& tree) { return node(tree, "alert", "Tessary Cannot Start").has_value(); });
    ASSERT_TRUE(shown) << host->output();
    EXPECT_EQ(ui->snapshot()["alert"].value("messageText", ""), "Tessary Cannot Start");
    EXPECT_EQ(press("push button", "OK"), (Json{{"ok", true}}));
    EXPECT_EQ(host->waitForExit(), 0) << host->output();
}

} // namespace
} // namespace tessary::e2e
