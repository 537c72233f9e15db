// The package's host with its desktop front-end loaded, Qt on its offscreen platform: the front-end shares the host's
// run loop, and every approval still comes up one at a time and gets its one answer.

#include "tests/e2e/host/HostTestSupport.h"

namespace tessary::e2e {
namespace {

class DesktopHost : public HostTest {};

TEST_F(DesktopHost, ApprovalsAreAnsweredWhileTheFrontEndSharesTheRunLoop) {
#ifndef TESSARY_DESKTOP_FRONT_END
    GTEST_SKIP() << "this build has no desktop front-end";
#endif
    const test::ListeningSocket display(user.root() / "wayland-test");
    startReady({{"WAYLAND_DISPLAY", display.path().string()},
                {"DISPLAY", ""},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"TESSARY_FRONTEND", ""},
                {"TESSARY_AUTOMATION", "1"}});
    const std::string maps = test::readFile("/proc/" + std::to_string(host->pid()) + "/maps");
    ASSERT_NE(maps.find("TessaryDesktop.so"), std::string::npos) << host->output();

    AgentClient first(user);
    AgentClient second(user);
    const Json a = first.begin({{"op", "pair"}, {"name", "First"}});
    const Json b = second.begin({{"op", "pair"}, {"name", "Second"}});
    ASSERT_EQ(a["pending"], true);
    ASSERT_EQ(b["pending"], true);

    // Escape denies, as closing the dialog does.
    ASSERT_TRUE(ui->waitForAlert(pairTitle));
    EXPECT_EQ(ui->request(Json{{"op", "key"}, {"key", "escape"}})["handled"], true);
    const auto denied = first.result();
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["approved"], false);

    ASSERT_TRUE(ui->waitForAlert(pairTitle));
    EXPECT_EQ(ui->respond(1)["ok"], true);
    const auto allowed = second.result();
    ASSERT_TRUE(allowed);
    EXPECT_EQ((*allowed)["approved"], true);

    const std::vector<Json> decisions = ControlLog(user).commandsStartingWith("pair_");
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0],
              (Json{{"command", "pair_deny"}, {"clientId", a["clientId"]}, {"sessionId", a["sessionId"]}}));
    EXPECT_EQ(decisions[1],
              (Json{{"command", "pair_allow"}, {"clientId", b["clientId"]}, {"sessionId", b["sessionId"]}}));
    quit();
}

TEST_F(DesktopHost, WithRealWindowsTheAutomationSocketOpensOnlyWhenAskedFor) {
#ifndef TESSARY_DESKTOP_FRONT_END
    GTEST_SKIP() << "this build has no desktop front-end";
#endif
    // Any program of the user could connect to the socket and press Allow; where the person has real dialogs, the
    // socket stays closed and the host still serves its workers.
    const test::ListeningSocket display(user.root() / "wayland-test");
    HostProcess desktop(user, {"--background"},
                        {{"WAYLAND_DISPLAY", display.path().string()},
                         {"DISPLAY", ""},
                         {"QT_QPA_PLATFORM", "offscreen"},
                         {"TESSARY_FRONTEND", ""},
                         {"TESSARY_AUTOMATION", "0"}});
    ASSERT_TRUE(test::waitUntil([&] {
        return test::readFile(user.stateFile()).find("\"state\":\"ready\"") != std::string::npos;
    })) << desktop.output();
    EXPECT_NE(test::readFile("/proc/" + std::to_string(desktop.pid()) + "/maps").find("TessaryDesktop.so"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(user.uiSocket())) << desktop.output();
    EXPECT_TRUE(std::filesystem::exists(user.driverSocket()));
    EXPECT_EQ(desktop.stop(), 0) << desktop.output();
}

} // namespace
} // namespace tessary::e2e
