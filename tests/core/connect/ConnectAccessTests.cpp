/*
 * Drives ConnectAccess with a runner that only records: make injects it, each request for the tool
 * lands in runs with its completion, and answer later hands back a result. Between the two the
 * object is busy, which is how dropped requests and change notices can be observed. The selection
 * lives in a defaults file in a temporary directory, so a second object from make shows what was
 * remembered. The last tests cover the static helpers that build the pairing command and the
 * configuration text.
 */
#include "core/connect/ConnectAccess.h"
#include "platform/Subprocess.h"
#include "platform/UserDefaults.h"
#include "tests/support/TestSupport.h"

#include <nlohmann/json.hpp>

namespace tessary {
namespace {

// Tests write this key before calling make to plant a stored selection, and read it afterwards to
// see what select stored.
const std::string profileKey(ConnectAccess::selectedProfileKey);

// With the defaults, the answer is accepted as long as name is the profile that was asked for. The
// other parameters each let a test spoil or vary one part.
std::string preflightJSON(const std::string& name, const std::string& state = "valid",
                          const std::vector<std::string>& profiles = {"work"}, int schemaVersion = 1) {
    // The JSON library turns a braced list into an object when every element is a pair starting
    // with a string, and into an array otherwise, so extra becomes [1,2,3]. It is an unknown
    // member that the decoder has to tolerate.
    nlohmann::json document = {{"schemaVersion", schemaVersion},
                               {"version", "1.2.0"},
                               {"platform", "linux-x64"},
                               {"paths", {{"node", "/n"}, {"cli", "/c"}}},
                               {"host", {{"state", "ready"}}},
                               {"profiles", profiles},
                               {"profile", {{"name", name}, {"state", state}}},
                               {"extra", {1, 2, 3}}};
    return document.dump();
}

// The tool played by the test: every run waits until the test answers it.
class ConnectAccessTest : public ::testing::Test {
protected:
    // One request to the tool, kept after it is answered so that its arguments can still be
    // checked.
    struct Run {
        std::vector<std::string> arguments;
        std::function<void(ConnectResult)> completion;
    };

    std::shared_ptr<ConnectAccess> make() {
        // The runner returns without calling done, so the request stays open until answer is
        // called. Both lambdas hold the fixture's address, so the object must not be used after
        // the test ends.
        auto access = ConnectAccess::make(paths, defaults, [this](std::vector<std::string> arguments, auto done) {
            runs.push_back({std::move(arguments), std::move(done)});
        });
        // Attached after construction, so changes counts only notices sent from here on, added up
        // over all objects the test makes.
        access->onChange = [this] { ++changes; };
        return access;
    }

    // Answers the oldest run still waiting.
    void answer(ConnectResult result) {
        // Without a waiting run this records a failure and returns instead of indexing past the
        // end.
        ASSERT_LT(answered, runs.size());
        // Runs are answered in the order they were made. Entries are not removed; answered just
        // moves on to the next one.
        runs[answered++].completion(std::move(result));
    }

    test::TempDir directory;
    // Nothing needs to exist at these paths, because the played runner starts no process.
    HostPaths paths{"/Applications/Tessary.app/Contents/Resources", "/home/someone"};
    // Uses directory in its initialiser, so it must stay declared after it.
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::atPath(directory / "defaults.plist");
    std::vector<Run> runs;
    std::size_t answered = 0;
    int changes = 0;
};

TEST_F(ConnectAccessTest, KeepsOnlyAValidStoredSelection) {
    // The length limit is 64, shown by a name of exactly 64 letters and one of 65. A stored name
    // that breaks the rules reads as no selection at all.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::nullopt},
        {"my profile", std::nullopt},
        {"a.b", std::nullopt},
        {"", std::nullopt},
        {"Work_2-b", "Work_2-b"},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored);
        defaults->setString(profileKey, stored);
        // A new object for each value, so the result comes from the store and not from an earlier
        // selection.
        EXPECT_EQ(make()->selectedProfile(), expected);
    }
    defaults->remove(profileKey);
    EXPECT_EQ(make()->selectedProfile(), std::nullopt);
}

TEST_F(ConnectAccessTest, ValidProfileNames) {
    EXPECT_TRUE(ConnectAccess::validProfile("a"));
    EXPECT_TRUE(ConnectAccess::validProfile(std::string(64, 'Z')));
    EXPECT_TRUE(ConnectAccess::validProfile("default-2_x"));
    // The explicit length in the "a\0b" case matters: without it the string would end at the null
    // byte and be the valid name "a". The accented letter is refused as well, though it is correct
    // UTF-8.
    for (const std::string& bad :
         {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a.b"), std::string("caf\xC3\xA9"),
          std::string("a'b"), std::string("a\0b", 3), std::string("a/b"), std::string("-\n")})
        EXPECT_FALSE(ConnectAccess::validProfile(bad)) << bad;
}

TEST_F(ConnectAccessTest, LoadsOnceAndAsksForTheDefaultProfileWithoutASelection) {
    auto access = make();
    EXPECT_FALSE(access->loaded());
    access->loadIfNeeded();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{"preflight", "--profile", "default"}));
    // Loaded turns true when the run starts, not when it is answered; this is why a second
    // loadIfNeeded does nothing even later.
    EXPECT_TRUE(access->loaded());
    EXPECT_TRUE(access->isBusy());
    // One notice for the start of the run; the answer adds the second.
    EXPECT_EQ(changes, 1);

    // Requests while the tool runs are dropped, not queued.
    access->loadIfNeeded();
    access->reload();
    bool prompted = false;
    access->installationPrompt([&](ConnectResult) { prompted = true; });
    EXPECT_EQ(runs.size(), 1u);
    // A selection is refused while the tool runs, even though the name is valid.
    EXPECT_FALSE(access->select(std::string("work")));

    answer(preflightJSON("default", "unauthorized", {"zeta", "alpha"}));
    EXPECT_FALSE(access->isBusy());
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(access->profiles(), (std::vector<std::string>{"alpha", "zeta"}));
    // The default profile's state is only a by-product: nothing was selected.
    EXPECT_EQ(access->profileState(), std::nullopt);
    EXPECT_EQ(access->failure(), std::nullopt);
    // The completion of a dropped request is not called later either, so a caller hears nothing
    // about it.
    EXPECT_FALSE(prompted);

    access->loadIfNeeded();
    EXPECT_EQ(runs.size(), 1u);
    // Unlike loadIfNeeded, reload starts a run although the data is already loaded.
    access->reload();
    EXPECT_EQ(runs.size(), 2u);
}

TEST_F(ConnectAccessTest, AcceptsOnlyAConsistentPreflight) {
    struct Case {
        const char* name;
        std::string output;
    };
    // The selection is "c", so an answer that names "other" or "default" is refused however well
    // formed it is. One bad name in the profile list spoils the whole answer, and so does a second
    // document after the first.
    const std::vector<Case> refused{
        {"schema version 2", preflightJSON("c", "valid", {"a"}, 2)},
        {"another profile", preflightJSON("other")},
        {"the default profile", preflightJSON("default")},
        {"an invalid profile name", preflightJSON("c", "valid", {"a", "a b"})},
        {"an unknown state", preflightJSON("c", "paired")},
        {"not JSON", "{"},
        {"two documents", preflightJSON("c") + preflightJSON("c")},
        {"a list", "[]"},
        {"no profiles", R"({"schemaVersion":1,"version":"1","platform":"p","paths":{"node":"n","cli":"c"},)"
                        R"("host":{"state":"ready"},"profile":{"name":"c","state":"valid"}})"},
        {"a fractional version", R"({"schemaVersion":1.5,"version":"1","platform":"p","paths":{"node":"n","cli":"c"},)"
                                 R"("host":{"state":"ready"},"profiles":[],"profile":{"name":"c","state":"valid"}})"},
    };
    defaults->setString(profileKey, "c");
    auto access = make();
    for (const auto& entry : refused) {
        SCOPED_TRACE(entry.name);
        // A good answer first, so that the refusal is seen to clear the state it left.
        access->reload();
        answer(preflightJSON("c", "missing", {"b"}));
        // Must hold before the refusal, or the cleared state checked below would prove nothing.
        ASSERT_EQ(access->profileState(), ConnectProfileState::missing);
        access->reload();
        answer(entry.output);
        EXPECT_EQ(access->failure(), ConnectFailure(ConnectFailure::output));
        EXPECT_EQ(access->profileState(), std::nullopt);
        // The list survives the refusal: "b" comes from the good answer and "c" is the selection.
        EXPECT_EQ(access->profiles(), (std::vector<std::string>{"b", "c"}));
        EXPECT_EQ(ConnectFailure(ConnectFailure::output).description(HostLanguage::english),
                  "The bundled CLI returned invalid setup information.");
    }
}

TEST_F(ConnectAccessTest, MergesTheSelectionIntoTheSortedProfiles) {
    defaults->setString(profileKey, "c");
    auto access = make();
    access->loadIfNeeded();
    EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{"preflight", "--profile", "c"}));
    // Neither sorted nor unique, and without the selected "c". The result is a, b, c: the
    // duplicate is dropped and the selection is added.
    answer(preflightJSON("c", "unverified", {"b", "a", "b"}));
    EXPECT_EQ(access->profiles(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(access->profileState(), ConnectProfileState::unverified);

    for (const auto& [name, state] : std::vector<std::pair<std::string, ConnectProfileState>>{
             {"missing", ConnectProfileState::missing},
             {"invalid", ConnectProfileState::invalid},
             {"unverified", ConnectProfileState::unverified},
             {"valid", ConnectProfileState::valid},
             {"unauthorized", ConnectProfileState::unauthorized}}) {
        access->reload();
        // The empty list replaces the earlier a and b, so only the selection remains.
        answer(preflightJSON("c", name, {}));
        EXPECT_EQ(access->profileState(), state) << name;
        EXPECT_EQ(access->profiles(), (std::vector<std::string>{"c"}));
    }
}

TEST_F(ConnectAccessTest, AFailedRunClearsTheStateAndKeepsTheProfiles) {
    defaults->setString(profileKey, "work");
    auto access = make();
    access->reload();
    answer(preflightJSON("work", "valid", {"home"}));
    for (const auto failure :
         {ConnectFailure::unavailable, ConnectFailure::timeout, ConnectFailure::output, ConnectFailure::command}) {
        access->reload();
        // From the second round on this shows that starting a run already clears the previous
        // failure, before any answer arrives.
        EXPECT_EQ(access->failure(), std::nullopt);
        answer(ConnectFailure(failure));
        EXPECT_EQ(access->failure(), ConnectFailure(failure));
        EXPECT_EQ(access->profileState(), std::nullopt);
        EXPECT_EQ(access->profiles(), (std::vector<std::string>{"home", "work"}));
    }
}

TEST_F(ConnectAccessTest, SelectionIsRememberedAndClearsWhatWasKnown) {
    auto access = make();
    access->reload();
    // Leaves a failure behind, so that the next steps can show which selection keeps it and which
    // clears it.
    answer(ConnectFailure(ConnectFailure::timeout));
    const int before = changes;

    // Nothing was selected before, so this succeeds without touching anything.
    EXPECT_TRUE(access->select(std::nullopt));
    EXPECT_EQ(changes, before); // no change, no notice
    EXPECT_EQ(access->failure(), ConnectFailure(ConnectFailure::timeout));

    EXPECT_TRUE(access->select(std::string("work")));
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(access->failure(), std::nullopt);
    EXPECT_EQ(defaults->string(profileKey), "work");
    EXPECT_EQ(make()->selectedProfile(), "work");

    // A refused name leaves both the object and the store as they were.
    EXPECT_FALSE(access->select(std::string("my profile")));
    EXPECT_EQ(access->selectedProfile(), "work");
    EXPECT_EQ(defaults->string(profileKey), "work");

    access->reload();
    answer(preflightJSON("work"));
    EXPECT_EQ(access->profileState(), ConnectProfileState::valid);
    // Clearing the selection drops the state that belonged to it and removes the key instead of
    // storing an empty name.
    EXPECT_TRUE(access->select(std::nullopt));
    EXPECT_EQ(access->profileState(), std::nullopt);
    EXPECT_EQ(defaults->string(profileKey), std::nullopt);
}

TEST_F(ConnectAccessTest, InstallationPromptIsUsableTextAsTheToolWroteIt) {
    auto access = make();
    std::vector<ConnectResult> results;
    const auto prompt = [&] { access->installationPrompt([&](ConnectResult result) { results.push_back(result); }); };

    prompt();
    // Without a selection no profile is passed at all, whereas preflight falls back to "default".
    EXPECT_EQ(runs.back().arguments, (std::vector<std::string>{"skill", "prompt"}));
    answer(std::string("  Install the Tessary skill.\n"));
    // The leading blanks and the final newline are kept; the text is checked but not trimmed.
    EXPECT_EQ(results.back(), ConnectResult(std::string("  Install the Tessary skill.\n")));
    EXPECT_EQ(access->failure(), std::nullopt);

    // In order: empty, only white space, a null byte, a UTF-8 sequence cut short, an encoded
    // surrogate (U+D800) and an overlong form of the slash. The last three are not valid UTF-8.
    for (const std::string& unusable : {std::string(), std::string(" \r\n\t "), std::string("a\0b", 3),
                                        std::string("caf\xC3"), std::string("\xED\xA0\x80"), std::string("\xC0\xAF")}) {
        prompt();
        answer(unusable);
        // The failure reaches both the caller's completion and the object's own failure, and the
        // object is free for the next request.
        EXPECT_EQ(results.back(), ConnectResult(ConnectFailure(ConnectFailure::output)));
        EXPECT_EQ(access->failure(), ConnectFailure(ConnectFailure::output));
        EXPECT_FALSE(access->isBusy());
    }

    access->select(std::string("work"));
    prompt();
    EXPECT_EQ(runs.back().arguments, (std::vector<std::string>{"skill", "prompt", "--profile", "work"}));
    // A failure of the run itself is passed on with its kind unchanged.
    answer(ConnectFailure(ConnectFailure::command));
    EXPECT_EQ(results.back(), ConnectResult(ConnectFailure(ConnectFailure::command)));
    EXPECT_EQ(access->failure(), ConnectFailure(ConnectFailure::command));
}

TEST_F(ConnectAccessTest, AnAnswerAfterThePaneIsGoneIsDropped) {
    auto access = make();
    bool called = false;
    access->installationPrompt([&](ConnectResult) { called = true; });
    // The run is still held in runs, so its completion is called after the test has given up its
    // pointer, and it must not reach the caller.
    access.reset();
    answer(std::string("text"));
    EXPECT_FALSE(called);
}

TEST_F(ConnectAccessTest, PairCommandQuotesEveryWordForTheShell) {
    EXPECT_EQ(ConnectAccess::pairCommand(paths, "work"),
              "'/Applications/Tessary.app/Contents/Resources/bin/node' "
              "'/Applications/Tessary.app/Contents/Resources/runtime/cli.js' "
              "'connect' '--name' 'My Agent' '--profile' 'work'");

    // A shell reads each word back exactly, whatever the package's path holds.
    const HostPaths odd("/tmp/it's $(here) `x` \"q\" \\ *", "/home/someone");
    const std::string command = ConnectAccess::pairCommand(odd, "p");
    // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote is
    // added and the word is reopened: it's becomes it'\''s. The $(here) after it stays as plain
    // text.
    EXPECT_NE(command.find("'/tmp/it'\\''s $(here)"), std::string::npos);
    const auto output = directory / "words";
    // Keeps only the two path words before 'connect' and passes them to printf as data, so they
    // are not run. printf repeats its format for each argument, which puts each word on a line of
    // its own.
    const std::string script =
        "printf '%s\\n' " + command.substr(0, command.find(" 'connect'")) + " > '" + output.string() + "'";
    pid_t pid = 0;
    ASSERT_EQ(test::spawnProcess(pid, "/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, nullptr), 0);
    ASSERT_EQ(test::waitForProcess(pid), 0);
    // Comparing with the original paths proves that the quoting is undone exactly.
    EXPECT_EQ(test::readFile(output), odd.node().string() + "\n" + odd.cliScript().string() + "\n");
}

TEST_F(ConnectAccessTest, ConfigurationIsSortedPrettyJSONWithPlainSlashes) {
    const auto text = ConnectAccess::configuration(paths, "work");
    // The result is optional, so it is checked before it is read. It is empty for a path holding
    // the byte FF, which cannot occur in UTF-8.
    ASSERT_TRUE(text.has_value());
    // The whole text is compared, so indentation and key order count: args comes before command,
    // and the slashes are not escaped.
    EXPECT_EQ(*text, R"({
  "mcpServers": {
    "tessary": {
      "args": [
        "/Applications/Tessary.app/Contents/Resources/runtime/cli.js",
        "mcp",
        "stdio",
        "--profile",
        "work"
      ],
      "command": "/Applications/Tessary.app/Contents/Resources/bin/node"
    }
  }
})");
    // A path that is not UTF-8 cannot be written as JSON.
    EXPECT_EQ(ConnectAccess::configuration(HostPaths("/tmp/\xFF", "/home/someone"), "work"), std::nullopt);
}

} // namespace
} // namespace tessary
