/*
 * Pairing, grant and foreground requests go from an AgentClient to the running host, which puts
 * them up as alerts; the automation client `ui` reads and answers these. begin() leaves a request
 * open and result() collects its answer, so a test can act on the alert in between. What was
 * decided is then checked twice: in the reply the agent gets and in the control lines read back
 * through ControlLog. The fixture starts the host with one known client, while the Chinese test
 * starts a host of its own.
 */
#include "tests/e2e/host/HostTestSupport.h"

namespace tessary::e2e {
namespace {

const std::string grantTitle = "Allow this client to access all apps?";
const std::string foregroundTitle = "Allow this session to use foreground actions?";
// The status line after a request on screen is withdrawn without approval.
const std::string expired = "The approval request expired or was withdrawn; nothing was granted";

class HostApprovals : public HostTest {
protected:
    // A paired client with a few apps, so that grants can be asked for.
    void SetUp() override {
        // Written before the start, since the workers read the scenario as they come up. The grant
        // alerts below take the name "Agent" from here, as those requests carry only the id C-1.
        user.writeScenario(
            {{"runtime", {{"clients", Json::array({{{"id", "C-1"}, {"name", "Agent"}, {"appIds", {"com.a"}}}})}}}});
        startReady();
    }
    // Looks only at log lines from index `from` on, so that an earlier request's line with the
    // same command is not taken for this one's. Gives nothing if the command does not come.
    std::optional<Json> commandAfter(std::size_t from, const std::string& command) {
        auto found = ControlLog(user).waitForCommand(command, from);
        return found ? std::optional<Json>(found->second) : std::nullopt;
    }
};

TEST_F(HostApprovals, PairRequestsAreAskedOneAtATimeAndEachGetsItsOwnLine) {
    AgentClient first(user);
    AgentClient second(user);
    const Json a = first.begin({{"op", "pair"},
                                {"name", "First"},
                                {"appIds", {"com.apple.TextEdit", "com.b"}},
                                {"browser", true},
                                {"foreground", false}});
    const Json b = second.begin({{"op", "pair"}, {"name", "Second"}, {"allApps", true}});
    // Both requests are open before either is answered, which is what makes the second one wait
    // its turn.
    ASSERT_EQ(a["pending"], true);
    ASSERT_EQ(b["pending"], true);

    auto alert = ui->waitForAlert(pairTitle);
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["informativeText"],
              "Client: First\nID: " + a["clientId"].get<std::string>() +
                  "\nDesktop app scope:\ncom.apple.TextEdit\ncom.b\nIsolated controlled browser: Allowed\n"
                  "Foreground actions: Not allowed\n\nActions use background mode by default. Approval stays in "
                  "effect after the app restarts. You can pause or emergency stop at any time; revoke the client "
                  "under Settings > Clients to withdraw every permission.");
    ASSERT_EQ((*alert)["buttons"].size(), 2u);
    // respond() takes an index into this array: 0 denies, 1 allows. Return belongs to Deny, so a
    // stray key press cannot approve.
    EXPECT_EQ((*alert)["buttons"][0]["title"], "Deny");
    EXPECT_EQ((*alert)["buttons"][0]["keyEquivalent"], "return");
    EXPECT_EQ((*alert)["buttons"][1]["title"], "Allow");
    EXPECT_EQ(ui->respond(1)["ok"], true);
    const auto allowed = first.result();
    ASSERT_TRUE(allowed);
    EXPECT_EQ((*allowed)["approved"], true);

    // The second request comes up only now; Return denies it.
    alert = ui->waitForAlert(pairTitle);
    ASSERT_TRUE(alert);
    EXPECT_NE((*alert)["informativeText"].get<std::string>().find(
                  "Client: Second\nID: " + b["clientId"].get<std::string>() +
                  "\nDesktop app scope:\nAll apps, including apps opened or installed later and their windows\n"),
              std::string::npos);
    ui->request(Json{{"op", "key"}, {"key", "return"}});
    const auto denied = second.result();
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["approved"], false);

    // Exactly two lines, in the order of the answers and each with its own request's ids: no
    // answer was sent twice or to the wrong client.
    const std::vector<Json> decisions = ControlLog(user).commandsStartingWith("pair_");
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0],
              (Json{{"command", "pair_allow"}, {"clientId", a["clientId"]}, {"sessionId", a["sessionId"]}}));
    EXPECT_EQ(decisions[1],
              (Json{{"command", "pair_deny"}, {"clientId", b["clientId"]}, {"sessionId", b["sessionId"]}}));
}

TEST_F(HostApprovals, AWithdrawnRequestClosesItsAlertAndSendsNothing) {
    AgentClient agent(user);
    const Json pending = agent.begin({{"op", "pair"}, {"name", "Gone"}});
    ASSERT_TRUE(ui->waitForAlert(pairTitle));
    AgentClient other(user);
    // A pairing request is withdrawn by its clientId, a foreground request further down by its
    // sessionId. The withdrawal comes from another connection than the request.
    EXPECT_EQ(other.request({{"op", "withdraw"}, {"requestId", pending["clientId"]}, {"approved", false}})["ok"], true);
    EXPECT_TRUE(ui->waitForNoAlert());
    EXPECT_TRUE(ui->waitForToolTip(toolTip(expired)));
    EXPECT_EQ(ControlLog(user).count("pair_allow") + ControlLog(user).count("pair_deny"), 0u);

    // Withdrawn as approved elsewhere, a waiting request goes away without a word.
    ui->chooseMenuItem("Pause New Actions");
    // Pausing and resuming replaces the expiry text with the ready status, so the last check can
    // tell that the approved withdrawal left the status line alone.
    ui->chooseMenuItem("Resume Actions");
    ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));
    agent.begin({{"op", "pair"}, {"name", "Shown"}});
    ASSERT_TRUE(ui->waitForAlert(pairTitle));
    AgentClient waiting(user);
    // Stays behind the "Shown" alert and is withdrawn there; once that alert is denied, no other
    // may come up.
    const Json queued = waiting.begin({{"op", "foreground"}, {"clientName", "Queued"}});
    other.request({{"op", "withdraw"}, {"requestId", queued["sessionId"]}, {"approved", true}});
    ui->respond(0);
    ASSERT_TRUE(agent.result());
    EXPECT_TRUE(ui->waitForNoAlert());
    EXPECT_EQ(ControlLog(user).count("foreground_allow") + ControlLog(user).count("foreground_deny"), 0u);
    EXPECT_EQ(statusLine(), toolTip(readyStatus));
}

TEST_F(HostApprovals, GrantRequestsAreAnsweredByWhatTheyCarried) {
    // The command follows from the request and the button: Allow sends grant_allow for the one app
    // requested, but grant_all_apps when no app is named; Deny sends grant_deny even where all
    // apps were asked for.
    const struct {
        Json request;
        int button;
        std::string command;
    } cases[] = {
        {{{"op", "grant"}, {"clientId", "C-1"}, {"allApps", false}, {"requestedAppId", "com.c"}}, 1, "grant_allow"},
        {{{"op", "grant"}, {"clientId", "C-1"}}, 1, "grant_all_apps"},
        {{{"op", "grant"}, {"clientId", "C-1"}, {"allApps", true}}, 0, "grant_deny"},
    };
    for (const auto& example : cases) {
        // The cases share one host and one log, so each starts looking where the log ended before
        // its request.
        const std::size_t from = ControlLog(user).lines().size();
        AgentClient agent(user);
        const Json pending = agent.begin(example.request);
        ASSERT_EQ(pending["pending"], true) << pending;
        const auto alert = ui->waitForAlert(grantTitle);
        ASSERT_TRUE(alert);
        const std::string text = (*alert)["informativeText"];
        EXPECT_TRUE(text.starts_with("Client: Agent\nID: C-1")) << text;
        // Both sides are booleans: the first case must show the line, the other two must not.
        EXPECT_EQ(text.find("App requested for this task: com.c") != std::string::npos,
                  example.request.contains("requestedAppId"))
            << text;
        ui->respond(example.button);
        const auto line = commandAfter(from, example.command);
        ASSERT_TRUE(line) << example.command;
        EXPECT_EQ(*line,
                  (Json{{"command", example.command}, {"clientId", "C-1"}, {"requestId", pending["requestId"]}}));
        ASSERT_TRUE(agent.result());
        // The next case waits for the same title and could otherwise match this alert while it is
        // still closing.
        ASSERT_TRUE(ui->waitForNoAlert());
    }
}

TEST_F(HostApprovals, ForegroundRequestsNameTheTargetAndTheSession) {
    AgentClient agent(user);
    const Json pending =
        agent.begin({{"op", "foreground"}, {"clientId", "C-1"}, {"clientName", "Agent"}, {"targetTitle", "Notes"}});
    const auto alert = ui->waitForAlert(foregroundTitle);
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["informativeText"],
              "Client: Agent\nTarget: Notes\nSession: " + pending["sessionId"].get<std::string>() +
                  "\n\nThis may switch focus and move the pointer. The permission "
                  "applies only to this session and target app.");
    ui->respond(1);
    const auto line = commandAfter(0, "foreground_allow");
    ASSERT_TRUE(line);
    // Unlike a grant, the answer names the session and carries no requestId.
    EXPECT_EQ(*line, (Json{{"command", "foreground_allow"}, {"clientId", "C-1"}, {"sessionId", pending["sessionId"]}}));
}

TEST_F(HostApprovals, ForegroundControlIsAcknowledgedAndCountedPerProcess) {
    AgentClient first(user);
    AgentClient second(user);
    first.begin({{"op", "control"}, {"pid", 4242}, {"end", false}});
    ASSERT_TRUE(first.result());
    first.begin({{"op", "control"}, {"pid", 4242}, {"end", false}});
    ASSERT_TRUE(first.result());
    second.begin({{"op", "control"}, {"pid", 5151}, {"end", false}});
    ASSERT_TRUE(second.result());
    // Three requests but two processes: 4242 is held twice and counts once, while each request
    // gets its own control_ready.
    EXPECT_TRUE(ui->waitForToolTip(toolTip("Controlling apps (2)")));
    EXPECT_EQ(ControlLog(user).count("control_ready"), 3u);
    EXPECT_EQ(ui->snapshot()["statusItem"]["image"], (Package::resources() / "menu-bar-icon.png").string());

    // 4242 has to be ended as often as it was begun. The first client also ends 5151, which the
    // second began, so holds go by pid and not by who asked.
    for (const int pid : {4242, 4242, 5151})
        EXPECT_EQ(first.request({{"op", "control_end"}, {"pid", pid}})["ok"], true);
    EXPECT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));
    EXPECT_EQ(ControlLog(user).count("control_ready"), 3u);
    // The last line is still the one for 5151, so ending control writes nothing to the log.
    EXPECT_EQ(ControlLog(user).entries().back(), (Json{{"command", "control_ready"}, {"pid", 5151}}));
}

TEST(HostApprovalsInChinese, TheAlertSpeaksThePersonsLanguage) {
    TestUser user;
    // The language is set in the environment at launch, so this test cannot use the fixture's
    // host, which is already running.
    HostProcess host(user, {"--background"}, {{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_CN"}});
    AutomationClient ui(user);
    ASSERT_TRUE(ui.waitForToolTip("Tessary：就绪 · 后台模式")) << host.output();
    AgentClient agent(user);
    const Json pending = agent.begin({{"op", "pair"}, {"name", "代理"}});
    const auto alert = ui.waitForAlert("允许此客户端操作应用吗？");
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["buttons"][0]["title"], "拒绝");
    EXPECT_EQ((*alert)["buttons"][1]["title"], "允许");
    // The request gave only a name: it comes up with no apps, no browser, and foreground actions
    // allowed.
    EXPECT_TRUE((*alert)["informativeText"].get<std::string>().starts_with(
        "客户端：代理\nID：" + pending["clientId"].get<std::string>() +
        "\n桌面应用范围：\n无\n隔离的受控浏览器：不允许\n"
        "前台操作：允许（可能切换焦点、移动指针并模拟键盘）\n"));
}

} // namespace
} // namespace tessary::e2e
