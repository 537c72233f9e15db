// The command-line script stand-in's setup information ("preflight", "skill prompt"), read the way the host reads
// it: through the host's own runner of the package's tool, with the scenarios the Connect pane's tests use.

#include "core/connect/ConnectAccess.h"
#include "core/connect/ConnectCommand.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "tests/e2e/support/E2ESupport.h"

#include <gtest/gtest.h>

namespace tessary::e2e {
namespace {

// Runs the package's command-line tool as a child process through `ConnectCommand` and checks what
// comes back: text, or one of the failures command, timeout and output. A test first prepares the
// temporary user's files or calls `scenario`, because the tool reads them when it runs; then `run`
// or `output` executes one command and blocks until it ends. The last test goes one layer up:
// `access` builds the `ConnectAccess` model over the same paths, and `settle` turns the main loop
// until the model is idle, so its results may be read only after that.
class StandinSetup : public ::testing::Test {
protected:
    // Both guards are built from members that must already exist: `home` takes the path held by
    // `user`, so `user` has to stay declared first. The scenario variable starts from a null
    // value; a test that never calls `scenario` runs the tool with its ordinary behaviour.
    StandinSetup() : home("HOME", user.home().c_str()), scenarioVariable("TESSARY_STANDIN_SCENARIO", nullptr) {}

    // The scenario's "cli" section for the tool runs that follow.
    void scenario(const Json& cli) {
        // Callers pass only the inner section, such as `{"prompt": {...}}`; the "cli" wrapper is
        // added here. A later call writes the scenario again, so one test can go through several
        // of them in turn.
        user.writeScenario(Json{{"cli", cli}});
        scenarioVariable.set("TESSARY_STANDIN_SCENARIO", user.scenarioFile().c_str());
    }

    ConnectResult run(const std::vector<std::string>& arguments, double timeout = 20,
                      std::size_t limit = ConnectCommand::defaultOutputLimit) {
        return ConnectCommand::execute(paths, arguments, timeout, limit);
    }

    std::string output(const std::vector<std::string>& arguments) {
        // The check is an EXPECT because an ASSERT cannot be used in a function that returns a
        // value. After a failed run the caller gets an empty string and goes on with it, so the
        // failure recorded here, with its arguments, is the one to read first.
        const ConnectResult result = run(arguments);
        EXPECT_TRUE(std::holds_alternative<std::string>(result)) << testing::PrintToString(arguments);
        const auto* text = std::get_if<std::string>(&result);
        return text != nullptr ? *text : std::string();
    }

    // A ConnectAccess with the host's own runner, and the main loop turned until its run is over.
    std::shared_ptr<ConnectAccess> access(const std::optional<std::string>& selected) {
        auto defaults = platform::UserDefaults::atPath(user.root() / "defaults.plist");
        // The selection has to be stored before the model is made from these defaults. With no
        // value the key stays unset, which is different from storing an empty name.
        if (selected)
            defaults->setString(std::string(ConnectAccess::selectedProfileKey), *selected);
        return ConnectAccess::make(paths, defaults);
    }

    static void settle(const ConnectAccess& model) {
        // The bound of 30 seconds turns a model that never becomes idle into a recorded failure
        // instead of a hung test. The test still continues after it.
        EXPECT_TRUE(test::runMainLoopUntil([&] { return !model.isBusy(); }, std::chrono::seconds(30)));
    }

    // Declaration order matters: `home` and `paths` are both initialised from `user.home()`, and
    // members are destroyed in reverse, so the temporary user outlives the guards and paths that
    // refer to it.
    TestUser user;
    test::EnvironmentGuard home;
    test::EnvironmentGuard scenarioVariable;
    HostPaths paths{Package::resources(), user.home()};
};

TEST_F(StandinSetup, PreflightDescribesThePackageAndThePairedProfiles) {
    user.createDataDirectory();
    // Two clients, of which only c1 has profiles, listed as work, home. The expected answer is
    // home, work: the names come back sorted, and c2, which has no "profiles" key, adds nothing.
    test::writeFile(user.dataDirectory() / "standin-clients.json",
                    R"([{"id":"c1","name":"A","profiles":["work","home"]},{"id":"c2","name":"B"}])");
    const ConnectPreflight preflight = ConnectPreflight::decode(output({"preflight", "--profile", "work"}));
    EXPECT_EQ(preflight.schemaVersion, 1);
    EXPECT_EQ(preflight.paths.node, Package::node().string());
    EXPECT_EQ(preflight.paths.cli, Package::cliScript().string());
    EXPECT_EQ(preflight.hostState, "not_running");
    EXPECT_EQ(preflight.profiles, (std::vector<std::string>{"home", "work"}));
    EXPECT_EQ(preflight.profile.name, "work");
    EXPECT_EQ(preflight.profile.state, ConnectProfileState::valid);

    // No client has the profile "default", yet the run itself succeeds: an unknown profile is an
    // answer with the state missing, not a command failure.
    const ConnectPreflight other = ConnectPreflight::decode(output({"preflight", "--profile", "default"}));
    EXPECT_EQ(other.profile.name, "default");
    EXPECT_EQ(other.profile.state, ConnectProfileState::missing);
}

TEST_F(StandinSetup, PromptNamesTheProfileOnlyWhenOneIsGiven) {
    const std::string plain = output({"skill", "prompt"});
    // `find` returns npos when the text is absent, so NE means "contains" and EQ means "does not
    // contain".
    EXPECT_NE(plain.find("tessary connect"), std::string::npos);
    EXPECT_EQ(plain.find("--profile"), std::string::npos);
    EXPECT_NE(output({"skill", "prompt", "--profile", "work"}).find("--profile work"), std::string::npos);
}

TEST_F(StandinSetup, RefusesMalformedCommandLines) {
    // No scenario is set, so the arguments alone cause the refusals: no profile given, a space in
    // the name, a trailing extra word, no subcommand, an unknown subcommand and a dot in the name.
    // The temporary outer vector lives until the loop ends, which keeps the `arguments` reference
    // valid.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"preflight"},
                                               {"preflight", "--profile", "a b"},
                                               {"preflight", "--profile", "a", "extra"},
                                               {"skill"},
                                               {"skill", "install"},
                                               {"skill", "prompt", "--profile", "a.b"}})
        EXPECT_EQ(run(arguments), ConnectResult(ConnectFailure(ConnectFailure::command)))
            << testing::PrintToString(arguments);
}

TEST_F(StandinSetup, ScenariosMisbehaveAsTheHostMustSurvive) {
    struct Case {
        const char* name;
        Json cli;
        std::vector<std::string> arguments;
        double timeout;
        ConnectResult expected;
    };
    const std::vector<std::string> preflight{"preflight", "--profile", "work"};
    const std::vector<std::string> prompt{"skill", "prompt"};
    // Each entry pairs one misbehaviour with the failure kind that the host should report. The
    // time limit is 1 where the tool hangs or waits 30 seconds, and 20 elsewhere so that a slow
    // machine does not turn another result into a timeout. 1048577 is 1024 * 1024 + 1, one byte
    // over the limit. In the last entry the tool closes its output but lives 0.3 seconds longer,
    // and the text must still arrive.
    const std::vector<Case> cases{
        {"a preflight that never ends",
         {{"preflight", {{"hang", true}}}},
         preflight,
         1,
         ConnectFailure(ConnectFailure::timeout)},
        {"a prompt slower than the time limit",
         {{"prompt", {{"delaySeconds", 30}}}},
         prompt,
         1,
         ConnectFailure(ConnectFailure::timeout)},
        {"more than 1 MiB",
         {{"preflight", {{"outputBytes", 1048577}}}},
         preflight,
         20,
         ConnectFailure(ConnectFailure::output)},
        {"a failure status", {{"prompt", {{"exitStatus", 3}}}}, prompt, 20, ConnectFailure(ConnectFailure::command)},
        {"replaced output", {{"prompt", {{"output", "raw"}}}}, prompt, 20, std::string("raw")},
        {"output closed early",
         {{"prompt", {{"output", "x"}, {"closeOutput", true}, {"lingerSeconds", 0.3}}}},
         prompt,
         20,
         std::string("x")},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        scenario(entry.cli);
        EXPECT_EQ(run(entry.arguments, entry.timeout), entry.expected);
    }

    // `decode` keeps a name with a space as it is. Refusing such a name is left to the model,
    // which the next test shows with "a b".
    scenario(Json{{"preflight", {{"profiles", {"ok", "not ok"}}}}});
    EXPECT_EQ(ConnectPreflight::decode(output(preflight)).profiles, (std::vector<std::string>{"ok", "not ok"}));
    // A section that is a number instead of an object makes the tool itself fail, so the result is
    // a command failure and there is no text to decode.
    scenario(Json{{"preflight", 3}});
    EXPECT_EQ(run(preflight), ConnectResult(ConnectFailure(ConnectFailure::command)));
}

TEST_F(StandinSetup, TheHostsModelReadsTheToolsAnswers) {
    // The tool lists b and a, while c is the selected profile and appears only under "states". The
    // model's list is expected to hold all three, sorted.
    scenario(Json{{"preflight", {{"profiles", {"b", "a"}}, {"states", {{"c", "unverified"}}}}}});
    auto model = access(std::string("c"));
    model->loadIfNeeded();
    settle(*model);
    EXPECT_EQ(model->failure(), std::nullopt);
    EXPECT_EQ(model->profiles(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(model->profileState(), ConnectProfileState::unverified);

    // Five answers that the model must refuse although the tool delivers them: another schema
    // version, a profile other than the selected c, a name with a space, an unknown state and JSON
    // that is cut off.
    for (const Json& refused : {Json{{"schemaVersion", 2}}, Json{{"profileName", "other"}}, Json{{"profiles", {"a b"}}},
                                Json{{"states", {{"c", "paired"}}}}, Json{{"output", "{\"schemaVersion\":1"}}}) {
        SCOPED_TRACE(refused.dump());
        scenario(Json{{"preflight", refused}});
        model->reload();
        settle(*model);
        EXPECT_EQ(model->failure(), ConnectFailure(ConnectFailure::output));
        // A refused answer clears the profile's state but keeps the earlier list of names, so a, b
        // and c remain through all five rounds.
        EXPECT_EQ(model->profileState(), std::nullopt);
        EXPECT_EQ(model->profiles(), (std::vector<std::string>{"a", "b", "c"}));
    }

    scenario(Json{{"prompt", {{"output", " \n"}}}});
    // The callback writes into this local variable, so `settle` has to run before it is read. If
    // the callback never came, the empty optional would not equal the expected failure and the
    // test would fail.
    std::optional<ConnectResult> prompt;
    model->installationPrompt([&](ConnectResult result) { prompt = std::move(result); });
    settle(*model);
    EXPECT_EQ(prompt, ConnectResult(ConnectFailure(ConnectFailure::output)));
}

} // namespace
} // namespace tessary::e2e
