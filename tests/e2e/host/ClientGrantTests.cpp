// The grant of all apps is asked for from the Settings window's Clients pane, which reaches the supervisor through
// its context; these tests call the supervisor the same way, in this process, with the package's stand-in workers.

#include "app/host/HostApplication.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "tests/e2e/host/HostTestSupport.h"
#include "toolkit/Application.h"

namespace tessary::e2e {
namespace {

using platform::RunLoop;

class ClientGrants : public InProcessHostTest {
protected:
    void start(const std::string& grantAnswer) {
        user.writeScenario({{"runtime",
                             {{"grantAnswer", grantAnswer},
                              {"clients", Json::array({{{"id", "C-1"}, {"name", "Agent"}, {"appIds", {"com.a"}}}})}}}});
        launch(services());
        ASSERT_TRUE(pumpUntil([&] { return host->running() && host->clients().size() == 1; }));
    }

    // Answers the confirmation alert that `grantAllApps` runs: button 0 confirms, 1 cancels.
    void grantAnswering(int button, const std::function<void()>& whileAsked = {}) {
        RunLoop::main().after(
            0.05,
            [button, whileAsked] {
                auto alert = toolkit::Application::shared().currentAlert();
                ASSERT_TRUE(alert);
                EXPECT_EQ(alert->messageText, "Allow “Agent” to access all apps?");
                EXPECT_EQ(alert->buttons().at(0)->title, "Allow all apps");
                EXPECT_EQ(alert->buttons().at(1)->keyEquivalent, "\r"); // Return cancels
                if (whileAsked)
                    whileAsked();
                alert->buttons().at(static_cast<std::size_t>(button))->performClick();
            },
            RunLoop::modalPanelMode);
        host->grantAllApps("C-1");
    }

    const ClientGrantState& grant() const { return host->clientGrants().state(); }
};

TEST_F(ClientGrants, AConfirmedGrantSucceedsOnceTheListShowsIt) {
    start("ok");
    grantAnswering(0);
    EXPECT_TRUE(grant().isPending());
    ASSERT_TRUE(pumpUntil([&] { return !grant().isPending(); }));
    EXPECT_EQ(grant(), ClientGrantState::succeeded("C-1"));
    EXPECT_TRUE(host->clients().at(0).hasAllAppsAccess());
    const auto line = ControlLog(user).waitForCommand("grant_all_apps");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->second["clientId"], "C-1");
    EXPECT_TRUE(platform::UUID::parse(line->second["requestId"].get<std::string>()));
}

TEST_F(ClientGrants, ARefusalShowsTheRuntimesCode) {
    start("not_found");
    grantAnswering(0);
    ASSERT_TRUE(pumpUntil([&] { return !grant().isPending(); }));
    EXPECT_EQ(grant(), ClientGrantState::failed("C-1", "not_found"));
}

TEST_F(ClientGrants, CancellingOrAChangeWhileAskedSendsNothing) {
    start("ok");
    grantAnswering(1);
    EXPECT_EQ(grant(), ClientGrantState::idle());
    // The runtime's list changes while the question is open: what was asked about is not what would be granted.
    grantAnswering(0, [this] {
        AgentClient(user).request({{"op", "emit"},
                                   {"line", R"({"event":"clients","clients":[{"id":"C-1","name":"Agent",)"
                                            R"("appIds":["com.a","com.b"]}]})"}});
        ASSERT_TRUE(pumpUntil([&] { return host->clients().at(0).appIds->size() == 2; }));
    });
    EXPECT_EQ(grant(), ClientGrantState::idle());
    EXPECT_EQ(ControlLog(user).count("grant_all_apps"), 0u);
}

TEST_F(ClientGrants, ASilentRuntimeLeavesTheGrantUnconfirmedAfterFifteenSeconds) {
    start("silence");
    grantAnswering(0);
    ASSERT_TRUE(pumpUntil([&] { return !grant().isPending(); }, 40));
    EXPECT_EQ(grant(), ClientGrantState::unconfirmed("C-1"));
}

TEST_F(ClientGrants, RevokingWhilePendingCancelsTheGrantAndHidesTheClient) {
    start("silence");
    grantAnswering(0);
    ASSERT_TRUE(grant().isPending());
    host->revokeClient("C-1");
    EXPECT_EQ(grant(), ClientGrantState::failed("C-1", "unauthorized"));
    EXPECT_TRUE(host->clients().empty());
    ASSERT_TRUE(ControlLog(user).waitForCommand("revoke"));
    // A later list that still names the client does not bring it back in this run. The list names another client
    // too, whose arrival shows that the list was taken in.
    AgentClient(user).request({{"op", "emit"},
                               {"line", R"({"event":"clients","clients":[{"id":"C-1","name":"Agent"},)"
                                        R"({"id":"C-2","name":"Other"}]})"}});
    ASSERT_TRUE(pumpUntil([&] { return !host->clients().empty(); }));
    ASSERT_EQ(host->clients().size(), 1u);
    EXPECT_EQ(host->clients().at(0).id, "C-2");
}

TEST_F(ClientGrants, QuittingWhileAskedEndsTheQuestionAndTheWorkers) {
    start("ok");
    // A quit (the menu, or a termination signal) arrives while the question is on screen: the stop must not wait for
    // the person to answer it.
    RunLoop::main().after(
        0.05, [] { toolkit::Application::shared().terminate(); }, RunLoop::modalPanelMode);
    host->grantAllApps("C-1");
    EXPECT_TRUE(toolkit::Application::shared().hasTerminated());
    EXPECT_EQ(grant(), ClientGrantState::idle());
    EXPECT_EQ(ControlLog(user).count("grant_all_apps"), 0u);
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
}

} // namespace
} // namespace tessary::e2e
