// The terminal panel on the packaged host, as a newcomer meets it after scripts/run: the words printed about
// answering an approval, followed to the letter, and the end of the host seen without a key press.

#include "tests/e2e/host/HostTestSupport.h"

#include <regex>

namespace tessary::e2e {
namespace {

class HostPanel : public HostTest {
protected:
    void SetUp() override { startReady(); }

    // The panel on the host's own socket (found through HOME, as scripts/run opens it), reading commands from
    // the test and drawing into a file.
    std::unique_ptr<Process> openPanel() {
        return std::make_unique<Process>(TESSARY_PANEL_EXECUTABLE, std::vector<std::string>{}, user.environment(),
                                         true, panelOutput);
    }
    // The panel has drawn `fragment` (after `from` bytes of its output).
    testing::AssertionResult panelShows(const std::string& fragment, std::size_t from = 0) {
        if (test::waitUntil([&] { return test::readFile(panelOutput).find(fragment, from) != std::string::npos; },
                            defaultDeadline))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << fragment << " not in:\n" << test::readFile(panelOutput);
    }

    std::filesystem::path panelOutput = user.root() / "panel.out";
};

// What `tessary-panel --approval-help` says, which scripts/run prints: the command for each button by its title.
std::map<std::string, std::string> approvalWords(const TestUser& user, std::string& sentence) {
    Process help(TESSARY_PANEL_EXECUTABLE, {"--approval-help"}, user.environment(), false);
    sentence = help.readLine().value_or("");
    EXPECT_EQ(help.waitForExit(), 0);
    std::map<std::string, std::string> commands;
    const std::regex pair(R"re("([^"]+)" for (\w+))re");
    for (std::sregex_iterator it(sentence.begin(), sentence.end(), pair), end; it != end; ++it)
        commands[(*it)[2]] = (*it)[1];
    return commands;
}

TEST_F(HostPanel, FollowingThePrintedWordsAllowsAndDeniesAsTheySay) {
    std::string sentence;
    const auto commands = approvalWords(user, sentence);
    ASSERT_TRUE(commands.contains("Allow") && commands.contains("Deny")) << sentence;

    auto panel = openPanel();
    ASSERT_TRUE(panelShows("Status: Tessary: " + readyStatus));
    const struct {
        std::string button;
        int status;
        std::string printed;
    } answers[] = {{"Allow", 0, "Allowed: paired “Demo agent”"}, {"Deny", 1, "Denied"}};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.button);
        // In another terminal, the command scripts/run names.
        Process agent(Package::cli().string(), {"agent", "pair", "--name", "Demo agent"}, user.environment(), false);
        ASSERT_TRUE(ui->waitForAlert(pairTitle));
        // Enter shows the alert, with the same words under its buttons.
        const std::size_t before = test::readFile(panelOutput).size();
        ASSERT_TRUE(panel->writeLine(""));
        ASSERT_TRUE(panelShows(sentence, before));
        ASSERT_TRUE(panel->writeLine(commands.at(answer.button)));
        EXPECT_EQ(agent.waitForExit(), answer.status);
        EXPECT_NE(agent.remainingOutput().find(answer.printed), std::string::npos);
        EXPECT_TRUE(ui->waitForNoAlert());
    }
    ASSERT_TRUE(panel->writeLine("q"));
    EXPECT_EQ(panel->waitForExit(), 0);
}

TEST_F(HostPanel, SaysAtOnceThatTheHostQuitWithoutWaitingForAKey) {
    auto panel = openPanel();
    ASSERT_TRUE(panelShows("Status: Tessary: " + readyStatus));
    // Quit from elsewhere (the menu in another panel, a signal) while this one waits for the person's next line;
    // its input stays open and silent.
    quit();
    EXPECT_EQ(panel->waitForExit(), 1);
    EXPECT_TRUE(panelShows("The application closed the connection: it has quit."));
}

} // namespace
} // namespace tessary::e2e
