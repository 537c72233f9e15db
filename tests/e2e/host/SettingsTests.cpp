/*
 * Drives the host's Settings window through `ui` requests and compares what the snapshots show
 * with what lies on disk: the permission policy, the command-line link, the autostart entry and a
 * list of opened addresses. Elements are pressed by identifier, then checked either by polling
 * with waitFor or by a single read with element. A single read follows a wait or a request that
 * has already brought the window to the expected state. Several tests change files while the host
 * runs and expect the pane to notice without being told. Others act while an alert is up, so that
 * the answer meets a changed disk.
 */
#include "tests/e2e/host/HostTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace tessary::e2e {
namespace {

// The texts shown by a permission indicator: its label and its icon.
std::pair<std::string, std::string> indicator(const Json& element) {
    // Both texts stay empty when no child has the role, and the last child wins when several do.
    // The element has to be an object with children: the null JSON that element() gives for a
    // missing identifier cannot be read through this const reference.
    std::string text, image;
    for (const Json& child : element["children"]) {
        if (child["role"] == "label")
            text = child.value("text", "");
        if (child["role"] == "image")
            image = child.value("image", "");
    }
    return {text, image};
}

// The helpers look elements up afresh in a new snapshot for each call, because the pointers from
// settingsWindow and findElement lead into the snapshot they were given.
class Settings : public HostTest {
protected:
    // Opens Settings from the menu on tab `index` and gives the snapshot that shows it.
    Json open(int index) {
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and so
        // compiles only in a void function.
        EXPECT_EQ(ui->chooseMenuItem("Settings…")["ok"], true);
        EXPECT_EQ(ui->request(Json{{"op", "selectTab"}, {"index", index}})["ok"], true);
        return ui->snapshot();
    }
    // The element `identifier` of the Settings window once `condition` holds for it.
    std::optional<Json> waitFor(const std::string& identifier, const std::function<bool(const Json&)>& condition) {
        // An absent window or element counts as "not yet", so this can be called before the pane
        // is built. The result is empty when the wait ends without a match.
        std::optional<Json> found;
        ui->waitForSnapshot([&](const Json& snapshot) {
            const Json* window = settingsWindow(snapshot);
            const Json* element = window ? findElement((*window)["content"], identifier) : nullptr;
            // Copied out, because the snapshot passed to the lambda need not outlive the call.
            if (element && condition(*element))
                found = *element;
            return found.has_value();
        });
        return found;
    }
    // Reads once, without waiting. A missing element gives null JSON, and indexing that temporary
    // gives null again, so a comparison such as ["enabled"] == false fails as an expectation
    // instead of throwing.
    Json element(const std::string& identifier) {
        const Json snapshot = ui->snapshot();
        const Json* window = settingsWindow(snapshot);
        const Json* found = window ? findElement((*window)["content"], identifier) : nullptr;
        return found ? *found : Json();
    }
    // The reply carries "ok" for a press that completes and "modal" for one that leaves an alert
    // up; the tests check whichever they expect.
    Json press(const std::string& identifier) { return ui->request(Json{{"op", "press"}, {"identifier", identifier}}); }

    std::filesystem::path link() const { return user.home() / ".local/bin/tessary"; }
    std::filesystem::path configuration() const { return user.home() / ".config"; }
    // The policy given is the whole file, not a change to it. A key left out counts as allowed:
    // {"accessibility": false} alone still shows Screen Recording as Allowed.
    void writePermissions(const Json& policy) {
        std::filesystem::create_directories(configuration() / "tessary");
        test::writeFile(configuration() / "tessary/permissions.json", policy.dump());
    }
};

TEST_F(Settings, OpensFromTheMenuAndByReopeningOnTheLastTabWithItsTopEdgeKept) {
    startReady();
    EXPECT_EQ(settingsWindow(ui->snapshot()), nullptr); // made on first use only
    ASSERT_EQ(ui->chooseMenuItem("Settings…")["ok"], true);
    Json snapshot = ui->snapshot();
    const Json* window = settingsWindow(snapshot);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ((*window)["visible"], true);
    EXPECT_EQ((*window)["key"], true);
    const Json* tabs = findRole((*window)["content"], "tabView");
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ((*tabs)["selectedIndex"], 0);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const Json& tab : (*tabs)["tabs"])
        shown.emplace_back(tab["label"], tab["image"]);
    // This order also fixes the indexes passed to selectTab: 0 is General, 1 is Status and 5 is
    // About. A tab added in between shifts the ones after it.
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"General", "gearshape"},
                                                                       {"Status", "checkmark.shield"},
                                                                       {"Clients", "person.2"},
                                                                       {"Connect", "link"},
                                                                       {"Updates", "arrow.triangle.2.circlepath"},
                                                                       {"About", "info.circle"}}));

    // The Status pane is taller than General: the window grows downwards.
    const Json before = (*window)["frame"];
    ASSERT_EQ(ui->request(Json{{"op", "selectTab"}, {"index", 1}})["ok"], true);
    // `before` is a copy and outlives this assignment, but `window` and `tabs` point into the
    // replaced snapshot and must be looked up again before further use.
    snapshot = ui->snapshot();
    const Json after = (*settingsWindow(snapshot))["frame"];
    EXPECT_GT(after[3].get<double>(), before[3].get<double>());
    // The frame is x, y, width, height with y at the bottom edge, so y + height is the top. A
    // window at y 300 with height 400 has its top at 700; grown to 500 it must move to y 200 to
    // keep it.
    EXPECT_EQ(after[1].get<double>() + after[3].get<double>(), before[1].get<double>() + before[3].get<double>());
    EXPECT_EQ(after[0], before[0]);

    ASSERT_EQ(ui->request(Json{{"op", "closeWindow"}})["closed"], true);
    // Closing hides the window but keeps it in the snapshot, unlike before its first use, when it
    // was absent. The temporary snapshot lives until the end of this statement, so the pointer
    // into it holds.
    EXPECT_EQ((*settingsWindow(ui->snapshot()))["visible"], false);
    // The reply is false even though the window comes back, so only the next snapshot tells
    // whether it was shown.
    EXPECT_EQ(ui->request(Json{{"op", "reopen"}})["handled"], false);
    snapshot = ui->snapshot();
    window = settingsWindow(snapshot);
    EXPECT_EQ((*window)["visible"], true);
    // Still the Status tab selected before closing, not the General tab of a first opening.
    EXPECT_EQ((*findRole((*window)["content"], "tabView"))["selectedIndex"], 1);
}

TEST_F(Settings, ALaunchThatNeedsAttentionShowsTheStatusPaneAndFollowsThePermissions) {
    // Written before the start, so that the missing permission is already there when the host
    // decides whether to show Settings.
    writePermissions({{"accessibility", false}});
    start({}, {}); // launched by the person, not in the background
    auto window = ui->waitForSnapshot([](const Json& snapshot) {
        const Json* found = settingsWindow(snapshot);
        return found && (*found)["visible"] == true;
    });
    ASSERT_TRUE(window) << host->output();
    // The text names both permissions although only Accessibility is refused; the two indicators
    // below tell them apart. Waiting for it first lets the following elements be read once.
    auto service = waitFor("status.service", [](const Json& label) {
        return label["text"] == "Accessibility and Screen Recording permissions required";
    });
    ASSERT_TRUE(service);
    EXPECT_EQ(indicator(element("status.accessibility")),
              (std::pair<std::string, std::string>{"Not allowed", "xmark.circle.fill"}));
    EXPECT_EQ(indicator(element("status.screenRecording")),
              (std::pair<std::string, std::string>{"Allowed", "checkmark.circle.fill"}));
    EXPECT_EQ(element("status.pause")["enabled"], false);
    EXPECT_EQ(element("status.emergencyStop")["enabled"], false);

    // Read again on the next refresh, never cached.
    writePermissions({{"accessibility", true}, {"screenCapture", false}});
    // One write swaps both values, so once the first indicator has turned, the second is read
    // without another wait.
    EXPECT_TRUE(waitFor("status.accessibility", [](const Json& stack) { return indicator(stack).first == "Allowed"; }));
    EXPECT_EQ(indicator(element("status.screenRecording")).first, "Not allowed");

    // The press answers while its alert is still up, which lets the test read the alert and
    // dismiss it.
    EXPECT_EQ(press("status.requestPermissions")["modal"], true);
    const auto alert = ui->waitForAlert("System Permissions");
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["informativeText"],
              "Allow Tessary under Accessibility and Screen Recording in System Settings. After a change, quit and "
              "reopen this app to refresh the system cache. tessary doctor checks which app holds the permissions; "
              "observe confirms that screenshots work.");
    // The status line has changed before the alert is answered; the label in the pane is checked
    // after it is gone.
    EXPECT_EQ(statusLine(), toolTip("After granting, quit and reopen the app"));
    ui->respond(0);
    EXPECT_TRUE(ui->waitForNoAlert());
    EXPECT_TRUE(waitFor("status.service",
                        [](const Json& label) { return label["text"] == "After granting, quit and reopen the app"; }));
}

TEST_F(Settings, StatusPanePausesStopsAndRestartsTheService) {
    startReady();
    ControlLog log(user);
    open(1);
    EXPECT_TRUE(waitFor("status.service", [](const Json& label) { return label["text"] == readyStatus; }));
    EXPECT_EQ(element("status.pause")["title"], "Pause New Actions");

    // One button both pauses and resumes, depending on the state. The tooltip wait has to come
    // before the second press, or that press could meet the old state.
    ASSERT_EQ(press("status.pause")["ok"], true);
    ASSERT_TRUE(ui->waitForToolTip(toolTip("New actions paused")));
    // The log shows that the command was really sent, which the changed title and tooltip alone
    // would not prove.
    EXPECT_TRUE(log.waitForCommand("pause"));
    EXPECT_TRUE(waitFor("status.pause", [](const Json& button) { return button["title"] == "Resume Actions"; }));
    EXPECT_EQ(element("status.service")["text"], "New actions paused");
    ASSERT_EQ(press("status.pause")["ok"], true);
    ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));
    EXPECT_TRUE(log.waitForCommand("resume"));

    ASSERT_EQ(press("status.emergencyStop")["ok"], true);
    ASSERT_TRUE(ui->waitForToolTip(toolTip("Emergency stop; restart the service manually")));
    // Without a readable state the fallback is null JSON, so the comparison fails instead of
    // throwing.
    EXPECT_EQ(readState(user).value_or(Json())["blockedReason"], "stopped");
    EXPECT_TRUE(waitFor("status.emergencyStop", [](const Json& button) { return button["enabled"] == false; }));
    EXPECT_EQ(element("status.pause")["enabled"], false);
    // Polled, because processes take a moment to exit after the stop has been reported.
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));

    ASSERT_EQ(press("status.restart")["ok"], true);
    ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));
    EXPECT_TRUE(waitFor("status.service", [](const Json& label) { return label["text"] == readyStatus; }));
    EXPECT_EQ(readState(user).value_or(Json())["state"], "ready");
}

TEST_F(Settings, InstallsTheCommandLineLinkOnceAndNeverOverAnotherFile) {
    startReady();
    open(0);
    const std::string entry = link().string();
    EXPECT_TRUE(waitFor("general.cliStatus", [](const Json& label) {
        return label["text"] == "Not installed. Install it to run tessary in Terminal.";
    }));

    // Cancelled: nothing is made, not even the folder.
    EXPECT_EQ(press("general.installCLI")["modal"], true);
    auto question = ui->waitForAlert("Install the Command-Line Tool");
    ASSERT_TRUE(question);
    EXPECT_EQ((*question)["informativeText"], "This creates a symbolic link at " + entry +
                                                  " that points into this app. Add ~/.local/bin to your PATH.");
    // Answers are button indexes: 1 cancels this question and 0 accepts it.
    ui->respond(1);
    ASSERT_TRUE(ui->waitForNoAlert());
    EXPECT_FALSE(std::filesystem::exists(link().parent_path()));

    // Installed: ~/.local/bin is made and the link points at the package's tool.
    press("general.installCLI");
    ASSERT_TRUE(ui->waitForAlert("Install the Command-Line Tool"));
    ui->respond(0);
    auto done = ui->waitForAlert("CLI Installed");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["informativeText"], entry + "\nRun tessary doctor to check the service.");
    ui->respond(0);
    // read_symlink gives the target as stored, without resolving it, so the link must name the
    // package's tool exactly.
    EXPECT_EQ(std::filesystem::read_symlink(link()), Package::cli());
    EXPECT_TRUE(
        waitFor("general.cliStatus", [&](const Json& label) { return label["text"] == "Installed at " + entry; }));
    EXPECT_EQ(element("general.installCLI")["enabled"], false);

    // The same link made by someone else while the question was up: reported as installed, left alone.
    std::filesystem::remove(link());
    // The host has to notice the removal first: the button stays disabled while the link exists,
    // and an earlier press would find it so.
    ASSERT_TRUE(waitFor("general.installCLI", [](const Json& button) { return button["enabled"] == true; }));
    press("general.installCLI");
    ASSERT_TRUE(ui->waitForAlert("Install the Command-Line Tool"));
    // Made after the question is up and before the answer, so the host meets the link only when it
    // tries to create its own.
    std::filesystem::create_symlink(Package::cli(), link());
    ui->respond(0);
    done = ui->waitForAlert("CLI Installed");
    ASSERT_TRUE(done);
    // Only the path this time: the hint about tessary doctor belongs to a link that this press
    // created.
    EXPECT_EQ((*done)["informativeText"], entry);
    ui->respond(0);

    // A file that appeared meanwhile is never replaced.
    std::filesystem::remove(link());
    ASSERT_TRUE(waitFor("general.installCLI", [](const Json& button) { return button["enabled"] == true; }));
    press("general.installCLI");
    ASSERT_TRUE(ui->waitForAlert("Install the Command-Line Tool"));
    test::writeFile(link(), "mine");
    ui->respond(0);
    auto failed = ui->waitForAlert("CLI Installation Failed");
    ASSERT_TRUE(failed);
    // The system's text for EEXIST: creating a symbolic link fails when the name is taken,
    // whatever holds it, and the host passes that on.
    EXPECT_EQ((*failed)["informativeText"], "File exists");
    ui->respond(0);
    EXPECT_EQ(test::readFile(link()), "mine");
    EXPECT_TRUE(waitFor("general.cliStatus", [&](const Json& label) {
        return label["text"] == entry + " is used by another file and will not be replaced.";
    }));
    EXPECT_EQ(element("general.installCLI")["enabled"], false);

    // A link to anywhere else is another file too.
    std::filesystem::remove(link());
    // The status therefore depends on where the link points, not merely on there being a link at
    // that path.
    std::filesystem::create_symlink("/usr/bin/env", link());
    EXPECT_TRUE(waitFor("general.cliStatus", [&](const Json& label) {
        return label["text"] == entry + " is used by another file and will not be replaced.";
    }));
}

TEST_F(Settings, LoginAtStartSwitchesTheAutostartEntryOnAndOff) {
    startReady();
    open(0);
    const auto entry = configuration() / "autostart/com.veltrano.tessary.desktop";
    ASSERT_TRUE(waitFor("general.launchAtLogin", [](const Json& box) { return box["state"] == "off"; }));
    EXPECT_EQ(element("general.loginHint")["hidden"], true);
    EXPECT_EQ(element("general.openLoginItems")["hidden"], true);

    ASSERT_EQ(press("general.launchAtLogin")["ok"], true);
    // Read without waiting, as the entry is expected to be switched by the time the press answers.
    EXPECT_EQ(element("general.launchAtLogin")["state"], "on");
    ASSERT_TRUE(std::filesystem::exists(entry));
    EXPECT_NE(test::readFile(entry).find(Package::executable().string()), std::string::npos);

    // Switched off in the desktop's own settings: still on here, with the way to approve it.
    test::writeFile(entry, test::readFile(entry) + "Hidden=true\n");
    // In a desktop entry, Hidden=true means that the entry is to be treated as if it were deleted.
    // The file still exists, so the checkbox stays on while the hint and button appear.
    EXPECT_TRUE(waitFor("general.loginHint", [](const Json& label) { return label["hidden"] == false; }));
    EXPECT_EQ(element("general.launchAtLogin")["state"], "on");
    EXPECT_EQ(element("general.openLoginItems")["hidden"], false);

    // From this state a press switches off and removes the file; it does not clear the Hidden
    // line.
    ASSERT_EQ(press("general.launchAtLogin")["ok"], true);
    EXPECT_EQ(element("general.launchAtLogin")["state"], "off");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(element("general.loginHint")["hidden"], true);

    // A refused change is explained, and the checkbox shows the real status again.
    std::filesystem::remove_all(configuration() / "autostart");
    test::writeFile(configuration() / "autostart", "not a folder");
    EXPECT_EQ(press("general.launchAtLogin")["modal"], true);
    auto alert = ui->waitForAlert("Cannot Change the Login Item");
    ASSERT_TRUE(alert);
    // With a plain file where the folder should be, any path below it fails with ENOTDIR, and this
    // is its text. Unlike removed write permission, that also stops a superuser.
    EXPECT_EQ((*alert)["informativeText"], "Not a directory");
    ui->respond(0);
    ASSERT_TRUE(ui->waitForNoAlert());
    EXPECT_EQ(element("general.launchAtLogin")["state"], "off");
}

TEST_F(Settings, AboutShowsThePackageVersionAndOpensItsAddresses) {
    // The desktop's opener, as the workspace finds it: it notes what it was asked to open.
    const auto bin = user.root() / "bin";
    const auto opened = user.root() / "opened.txt";
    std::filesystem::create_directories(bin);
    // Each run appends its first argument and a newline, so the number of newlines is the number
    // of addresses opened so far.
    test::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    // The folder goes first so that this xdg-open is found before an installed one, and the old
    // PATH stays behind it for other tools. It must be set at the start, when the host receives
    // its environment.
    start({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus))) << host->output();
    open(5); // About, after General, Status, Clients, Connect and Updates
    EXPECT_TRUE(waitFor("about.version", [](const Json& label) {
        return label["text"] == std::string("Version ") + TESSARY_PROJECT_VERSION + " (1)";
    }));

    std::vector<std::string> expected;
    // Presses a button and waits for its line before returning. The opener is a separate process,
    // so without the wait two presses could write in either order. A failed ASSERT here leaves
    // only the lambda, not the test.
    auto opens = [&](const std::string& button, const std::string& address) {
        ASSERT_EQ(press(button)["ok"], true) << button;
        expected.push_back(address);
        EXPECT_TRUE(test::waitUntil([&] {
            // The file appears with the first address opened; until then there is nothing to read.
            if (!std::filesystem::exists(opened))
                return false;
            const std::string lines = test::readFile(opened);
            // The address was added before the wait, so the third call, for example, waits for
            // three newlines.
            return std::count(lines.begin(), lines.end(), '\n') == long(expected.size());
        })) << button;
    };
    opens("about.website", "https://github.com/veltranohq/tessary");
    opens("about.releases", "https://github.com/veltranohq/tessary/releases");
    opens("about.licenses", (Package::resources() / "licenses").string());
    // Here the permissions are changed in the policy file (docs/permissions.md): the buttons open the folder that
    // the file goes in while there is none, then the folder that holds it. No desktop here knows the original
    // platform's settings addresses.
    ASSERT_EQ(ui->request(Json{{"op", "selectTab"}, {"index", 1}})["ok"], true);
    std::filesystem::create_directories(configuration());
    // The tessary folder does not exist yet, so the button falls back to its parent.
    opens("status.openAccessibility", configuration().string());
    writePermissions({{"accessibility", true}, {"screenCapture", true}});
    opens("status.openScreenRecording", (configuration() / "tessary").string());
    // The same button as before now gives the inner folder, so the address is chosen at each
    // press.
    opens("status.openAccessibility", (configuration() / "tessary").string());
    std::string all;
    for (const auto& address : expected)
        all += address + "\n";
    // The waits only counted lines; this compares the addresses themselves, their order and that
    // none was opened twice.
    EXPECT_EQ(test::readFile(opened), all);
}

} // namespace
} // namespace tessary::e2e
