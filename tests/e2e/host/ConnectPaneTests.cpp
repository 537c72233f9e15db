// The Connect pane of a running host, used through the automation socket as a person uses it: the host runs from the
// development package, the pane reads the package's command-line tool (its stand-in, steered by scenarios) and
// switches the runtime's local HTTP endpoint; copied texts are read back from the user's pasteboard.

#include "core/base/HostPaths.h"
#include "core/connect/ConnectAccess.h"
#include "platform/Pasteboard.h"
#include "platform/UserDefaults.h"
#include "tests/e2e/host/HostTestSupport.h"

namespace tessary::e2e {
namespace {

using namespace std::chrono_literals;

// These texts are compared whole by waitForText, so the en dash here and the ellipsis in the next
// one must match the pane's wording exactly.
const std::string invalidName = "Use 1–64 letters, numbers, underscores or hyphens.";
const std::string working = "Reading setup information…";
const std::string agentChooses = "The agent will find its connection and ask to pair on first use.";
const std::string invalidOutput = "The bundled CLI returned invalid setup information.";

// The element with `identifier` in `element`'s tree.
const Json* find(const Json& element, const std::string& identifier) {
    // The element is tested before its children, so the first match in tree order wins. The
    // pointer leads into the caller's tree and is valid only while that tree lives.
    if (element.value("identifier", "") == identifier)
        return &element;
    if (element.contains("children"))
        for (const auto& child : element["children"])
            if (const Json* found = find(child, identifier))
                return found;
    return nullptr;
}

// Tests start with startWith, which leaves the Settings window on the Connect tab, then act
// through press and type and read back through element. No snapshot is kept between reads: element
// takes a new one per call, so two reads in a row can show two moments of the pane.
class ConnectPane : public HostTest {
protected:
    void startWith(const Json& cli) {
        // Written before the host starts, so the tool's first run already finds it. Tests that
        // need another answer write a new scenario and then trigger another run.
        user.writeScenario(Json{{"cli", cli}});
        startReady();
        const Json chosen = ui->chooseMenuItem("Settings…");
        ASSERT_EQ(chosen.value("ok", false), true) << chosen.dump();
        // The reply to the menu choice does not prove that the window is up, so snapshots are
        // polled until Settings is visible. The tab pointer found below leads into this snapshot,
        // which therefore has to stay in scope until the index is known.
        const auto shown = ui->waitForSnapshot([](const Json& snapshot) {
            for (const auto& window : snapshot["windows"])
                if (window["title"] == "Settings" && window["visible"] == true)
                    return true;
            return false;
        });
        ASSERT_TRUE(shown);
        // The Connect tab, wherever it stands among the panes of this build.
        const Json* tabs = nullptr;
        // Held in a std::function because the lambda calls itself. Once a tab view is found the
        // null check stops the descent, so a tab view nested inside a pane cannot replace the
        // outer one.
        std::function<void(const Json&)> search = [&](const Json& element) {
            if (element.value("role", "") == "tabView")
                tabs = &element;
            if (element.contains("children"))
                for (const auto& child : element["children"])
                    if (tabs == nullptr)
                        search(child);
        };
        for (const auto& window : (*shown)["windows"])
            if (window["title"] == "Settings")
                search(window["content"]);
        ASSERT_NE(tabs, nullptr);
        // Stays -1 when no tab has the label, which the assertion below catches. With General,
        // Status, Clients, Connect in that order the loop gives 3, and selectTab takes that
        // position.
        int index = -1;
        for (std::size_t tab = 0; tab < (*tabs)["tabs"].size(); ++tab)
            if ((*tabs)["tabs"][tab]["label"] == "Connect")
                index = int(tab);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(ok(Json{{"op", "selectTab"}, {"index", index}}));
    }

    // A refusal is recorded here as a failure, so callers may ignore the result; startWith asserts
    // on it to stop early.
    bool ok(const Json& request) {
        const Json reply = ui->request(request);
        EXPECT_EQ(reply.value("ok", false), true) << request.dump() << " → " << reply.dump();
        return reply.value("ok", false) == true;
    }
    // A person waits for a control that is disabled while the tool runs.
    void press(const std::string& identifier) {
        // Runs out with a recorded failure rather than an exception, so the press is still sent
        // after the deadline.
        waitFor(identifier, [](const Json& found) { return found.value("enabled", false); });
        ok(Json{{"op", "press"}, {"identifier", identifier}});
    }
    // With `commit` false the text is left as if still being typed, which is how the tests look at
    // validation; with true it is entered, and the name is stored or, for an empty text,
    // forgotten.
    void type(const std::string& text, bool commit) {
        waitFor("connect-profile", [](const Json& found) { return found.value("enabled", false); });
        ok(Json{{"op", "setText"}, {"identifier", "connect-profile"}, {"text", text}, {"commit", commit}});
    }

    // Returns a copy because the snapshot dies with the call. A missing element is a test failure
    // at once, even while waitFor is polling, so wait only for elements already in the tree;
    // hidden ones are, and can be read.
    Json element(const std::string& identifier) {
        const Json snapshot = ui->snapshot();
        if (!snapshot.is_object() || !snapshot.contains("windows")) {
            ADD_FAILURE() << "no snapshot; the host wrote: " << host->output();
            return Json::object();
        }
        for (const auto& window : snapshot["windows"])
            if (const Json* found = find(window["content"], identifier))
                return *found;
        ADD_FAILURE() << "no element " << identifier;
        return Json::object();
    }
    // Waits until the element satisfies `condition`; gives it as last seen.
    Json waitFor(const std::string& identifier, const std::function<bool(const Json&)>& condition,
                 Milliseconds timeout = defaultDeadline) {
        // Kept outside the polling lambda so that the failure message and the caller get the state
        // that was last judged, also after a timeout. An element that was not found reaches the
        // condition as an empty object.
        Json last;
        const bool met = test::waitUntil(
            [&] {
                last = element(identifier);
                return condition(last);
            },
            timeout);
        EXPECT_TRUE(met) << identifier << " is " << last.dump();
        return last;
    }
    Json waitForText(const std::string& identifier, const std::string& text, Milliseconds timeout = defaultDeadline) {
        return waitFor(
            identifier, [&](const Json& found) { return found.value("text", "") == text; }, timeout);
    }
    Json waitForStatus(const std::string& text, Milliseconds timeout = defaultDeadline) {
        return waitForText("connect-profile-status", text, timeout);
    }
    // Looks once and does not wait, so call it after a wait that settles the pane. A missing
    // element gives false but also fails the test, so EXPECT_FALSE cannot pass on a misspelt
    // identifier.
    bool enabled(const std::string& identifier) { return element(identifier).value("enabled", false); }

    // The plain text on the user's pasteboard, as any other program of the user reads it.
    std::string pasteboardText() {
        // Opened anew per call from the test user's runtime directory, apart from the host
        // process. Anything but a single item comes back as a marker, such as "<0 items>" for an
        // empty pasteboard, which a test can compare like ordinary text.
        const auto contents = platform::Pasteboard::inDirectory(user.root() / "runtime/tessary")->contents();
        if (contents.items.size() != 1)
            return "<" + std::to_string(contents.items.size()) + " items>";
        for (const auto& entry : contents.items[0])
            if (entry.type == platform::Pasteboard::stringType)
                return entry.data;
        return "<no text>";
    }
    // Called before a copy, so that text left by an earlier copy cannot pass for the new one.
    void clearPasteboard() { platform::Pasteboard::inDirectory(user.root() / "runtime/tessary")->replaceContents({}); }

    // Reads the preferences file under the test user's home, so it shows what the host has written
    // and not what the pane displays. No stored name gives nullopt, which differs from an empty
    // one.
    std::optional<std::string> storedProfile() {
        return platform::UserDefaults::atPath(user.home() / ".config/com.veltrano.tessary.plist")
            ->string(std::string(ConnectAccess::selectedProfileKey));
    }

    // Built from `user`, a base class member and so constructed earlier. The expected commands and
    // configurations are computed from these paths.
    HostPaths paths{Package::resources(), user.home()};
};

TEST_F(ConnectPane, EditsTheProfileAndShowsWhatTheToolSays) {
    // The profiles are given out of order and "c" has a state without being listed, so that
    // sorting and the adding of a chosen name can both be seen below.
    startWith(Json{{"preflight", {{"profiles", {"b", "a"}}, {"states", {{"c", "unverified"}}}}}});
    // The basic view: the prompt only, and no run of the tool before the advanced view opens.
    EXPECT_TRUE(element("connect-advanced")["hidden"]);
    const Json toggle = element("connect-advanced-toggle");
    EXPECT_EQ(toggle["role"], "toggle");
    EXPECT_EQ(toggle["image"], "chevron.right");
    EXPECT_TRUE(enabled("connect-copy-prompt"));

    press("connect-advanced-toggle");
    EXPECT_EQ(element("connect-advanced-toggle")["image"], "chevron.down");
    EXPECT_FALSE(element("connect-advanced")["hidden"]);
    // Nothing chosen: the tool is asked about "default", whose state is not shown.
    waitForStatus(agentChooses);
    // The scenario said b, a; the pane sorts them.
    EXPECT_EQ(element("connect-profile")["items"], (Json{"a", "b"}));
    EXPECT_EQ(element("connect-profile")["placeholder"], "Let the agent choose (recommended)");
    EXPECT_EQ(element("connect-pair-preview")["text"], "Specify a profile to show the connection command.");
    EXPECT_FALSE(enabled("connect-copy-pair"));
    EXPECT_FALSE(enabled("connect-copy-mcp"));

    // The space makes the name invalid. It is typed without a commit, and the stored profile must
    // stay unset.
    type("my profile", false);
    waitForStatus(invalidName);
    EXPECT_FALSE(enabled("connect-refresh"));
    EXPECT_FALSE(enabled("connect-copy-prompt"));
    EXPECT_FALSE(enabled("connect-copy-pair"));
    // Empty, unlike the hint shown when no profile is given: an invalid name and a missing one are
    // told apart.
    EXPECT_EQ(element("connect-pair-preview")["text"], "");
    EXPECT_EQ(storedProfile(), std::nullopt);

    type("c", true);
    waitForStatus("Local pairing data exists; authorization has not been verified.");
    // The chosen name joins the tool's two in sorted order, though the tool did not list it.
    EXPECT_EQ(element("connect-profile")["items"], (Json{"a", "b", "c"}));
    EXPECT_EQ(storedProfile(), "c");
    const std::string command = ConnectAccess::pairCommand(paths, "c");
    EXPECT_EQ(element("connect-pair-preview")["text"], command);
    // Comparing with pairCommand alone would follow any change made to that function; the literal
    // ending pins the arguments and their quoting.
    EXPECT_TRUE(command.ends_with("'connect' '--name' 'My Agent' '--profile' 'c'"));

    // Inconsistent answers are refused and leave no state behind; the list stays.
    for (const Json& refused : {Json{{"schemaVersion", 2}}, Json{{"profileName", "other"}}, Json{{"profiles", {"a b"}}},
                                Json{{"outputBytes", 1048577}}}) {
        // The rounds share the same checks, so the trace says which answer failed: a wrong schema
        // version, a profile other than the one asked about, a listed name with a space, or an
        // output of 1048577 bytes, one more than 1024 × 1024.
        SCOPED_TRACE(refused.dump());
        user.writeScenario(Json{{"cli", {{"preflight", refused}}}});
        press("connect-refresh");
        waitForStatus(invalidOutput);
        EXPECT_EQ(element("connect-profile")["items"], (Json{"a", "b", "c"}));
    }
    // A failing exit status has its own message, apart from the one for output that cannot be
    // accepted.
    user.writeScenario(Json{{"cli", {{"preflight", {{"exitStatus", 4}}}}}});
    press("connect-refresh");
    waitForStatus("Could not read setup information. Check the CLI and try again.");

    // Choosing from the list asks again; clearing the text lets the agent choose and forgets the stored name.
    user.writeScenario(Json{{"cli", {{"preflight", {{"profiles", {"a"}}, {"states", {{"a", "valid"}}}}}}}});
    // Index 0 of the list a, b, c is "a", which the stored profile then has to be.
    ok(Json{{"op", "selectItem"}, {"identifier", "connect-profile"}, {"index", 0}});
    waitForStatus("This profile's pairing has been verified.");
    EXPECT_EQ(storedProfile(), "a");
    type("", true);
    waitForStatus(agentChooses);
    EXPECT_EQ(storedProfile(), std::nullopt);
}

TEST_F(ConnectPane, CopiesTheThreeTextsToThePasteboard) {
    startWith(Json{{"preflight", {{"states", {{"work", "missing"}}}}}});
    press("connect-advanced-toggle");
    type("work", true);
    waitForStatus("Not paired yet. Run the connection command and approve the first pairing locally.");

    clearPasteboard();
    press("connect-copy-pair");
    waitForText("connect-feedback", "Copied.");
    EXPECT_EQ(pasteboardText(), ConnectAccess::pairCommand(paths, "work"));

    clearPasteboard();
    press("connect-copy-mcp");
    EXPECT_EQ(pasteboardText(), ConnectAccess::configuration(paths, "work").value());
    // Parsed, so the check rests on the values a client would read and not on spacing or key
    // order.
    const Json configuration = Json::parse(pasteboardText());
    EXPECT_EQ(configuration["mcpServers"]["tessary"]["command"], Package::node().string());
    EXPECT_EQ(configuration["mcpServers"]["tessary"]["args"],
              (Json{Package::cliScript().string(), "mcp", "stdio", "--profile", "work"}));

    clearPasteboard();
    press("connect-copy-prompt");
    waitForText("connect-feedback", "Copied.");
    // The prompt's wording comes from the tool, so just the command and the profile in it are
    // looked for.
    EXPECT_NE(pasteboardText().find("tessary connect --name"), std::string::npos);
    EXPECT_NE(pasteboardText().find("--profile work"), std::string::npos);

    // An empty prompt is no prompt: nothing is copied.
    user.writeScenario(Json{{"cli", {{"prompt", {{"output", " \n"}}}}}});
    clearPasteboard();
    press("connect-copy-prompt");
    waitForText("connect-feedback", invalidOutput);
    // The marker for an empty pasteboard: the refused prompt added nothing after the clearing
    // above.
    EXPECT_EQ(pasteboardText(), "<0 items>");

    // The preview's text is selectable: Select All and Copy of the main menu copy it.
    ok(Json{{"op", "focus"}, {"identifier", "connect-pair-preview"}});
    // Acts on the focused element, hence the focus request first. The pasteboard is still empty
    // here, so the text read at the end can only come from Copy.
    ok(Json{{"op", "chooseMenuItem"}, {"menu", "main"}, {"title", "Select All"}});
    EXPECT_EQ(element("connect-pair-preview")["selectedText"], ConnectAccess::pairCommand(paths, "work"));
    ok(Json{{"op", "chooseMenuItem"}, {"menu", "main"}, {"title", "Copy"}});
    EXPECT_EQ(pasteboardText(), ConnectAccess::pairCommand(paths, "work"));
}

TEST_F(ConnectPane, ATimedOutToolIsReportedAndKilled) {
    // Just the prompt run hangs; opening the pane does not need it.
    startWith(Json{{"prompt", {{"hang", true}}}});
    press("connect-copy-prompt");
    const std::string started = Package::cliScript().string();
    // Asserted first, because the closing check that no tool process is left would pass for a tool
    // that never ran.
    ASSERT_TRUE(test::waitUntil([&] { return !user.processesRunning(started).empty(); })) << "the tool never started";
    // The busy text and the disabled controls must be seen before the host gives up on the tool,
    // so this wait is short. The later wait for the timeout message uses the default deadline,
    // which has to be longer than the host's own limit.
    waitForText("connect-feedback", working, 5s);
    EXPECT_FALSE(enabled("connect-copy-prompt"));
    EXPECT_FALSE(enabled("connect-profile"));
    waitForText("connect-feedback", "Reading setup information timed out. Refresh to try again.");
    EXPECT_TRUE(enabled("connect-copy-prompt"));
    // The hung tool runs as the package's node on cli.js and names no data directory: find it by this user's HOME.
    const std::string tool = Package::cliScript().string();
    // Polled, since the process may take a moment to disappear after the message is shown.
    EXPECT_TRUE(test::waitUntil([&] { return user.processesRunning(tool).empty(); }))
        << user.processesRunning(tool).size() << " tool processes left";
}

TEST_F(ConnectPane, SwitchesTheLocalHTTPEndpointAndFollowsTheRuntime) {
    startWith(Json::object());
    press("connect-advanced-toggle");
    const Json unticked = element("connect-http-toggle");
    EXPECT_EQ(unticked["state"], "off");
    EXPECT_TRUE(unticked["enabled"]);
    EXPECT_TRUE(element("connect-http-address-row")["hidden"]); // no status, no row

    ControlLog log(user);
    press("connect-http-toggle");
    ASSERT_TRUE(log.waitForCommand("http_enable"));
    // The port is not known beforehand, so the text is matched up to the colon before it.
    const Json address = waitFor("connect-http-address", [](const Json& found) {
        return found.value("text", "").starts_with("Address: http://127.0.0.1:");
    });
    const std::string url = address.value("text", "").substr(std::string("Address: ").size());
    EXPECT_EQ(element("connect-http-toggle")["state"], "on");
    EXPECT_FALSE(element("connect-http-address-row")["hidden"]);
    EXPECT_FALSE(element("connect-copy-address")["hidden"]);
    clearPasteboard();
    press("connect-copy-address");
    EXPECT_EQ(pasteboardText(), url);

    press("connect-http-toggle");
    ASSERT_TRUE(log.waitForCommand("http_disable"));
    waitForText("connect-http-address", "HTTP listener stopped");
    EXPECT_TRUE(element("connect-copy-address")["hidden"]);
    EXPECT_EQ(element("connect-http-toggle")["state"], "off");

    // The runtime's word that the listener is not running unticks the box, whoever asked for it.
    press("connect-http-toggle");
    // The log already holds the first http_enable, so the second is waited for.
    ASSERT_TRUE(log.waitForCommand("http_enable", 2));
    // Waits until the listener is shown as running, so that the failure sent next arrives on a
    // ticked box. A missing "hidden" counts as hidden and keeps the wait going.
    waitFor("connect-copy-address", [](const Json& found) { return !found.value("hidden", true); });
    AgentClient agent(user);
    const Json line{{"event", "status"}, {"message", "HTTP listener failed: address in use"}};
    // The event travels as a string inside the request, so it is dumped to text before being put
    // in "line".
    ASSERT_EQ(agent.request(Json{{"op", "emit"}, {"line", line.dump()}}).value("ok", false), true);
    waitForText("connect-http-address", "HTTP listener failed: address in use");
    EXPECT_EQ(waitFor("connect-http-toggle", [](const Json& found) { return found["state"] == "off"; })["state"],
              "off");
    EXPECT_TRUE(element("connect-copy-address")["hidden"]);
}

} // namespace
} // namespace tessary::e2e
