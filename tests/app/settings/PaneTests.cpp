/*
 * Checks what counts as an installed command-line tool, how a permission is displayed, and how the
 * status pane's controls follow the service. The first works on real entries in a temporary
 * folder, the second on a single indicator. The last drives a pane through FakeHostContext: it
 * changes the fake's fields, calls refresh(), reads the controls back by identifier, then clicks
 * them and compares the recorded requests.
 */
#include "app/settings/CLIInstallation.h"
#include "app/settings/PermissionIndicator.h"
#include "app/settings/StatusPane.h"
#include "tests/app/settings/FakeHostContext.h"
#include "tests/support/TestSupport.h"
#include "toolkit/Application.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(CLIInstallation, StateReadsTheEntryWithoutFollowingIt) {
    test::TempDir root;
    const HostPaths paths(root / "Tessary.app/Contents/Resources", root / "home");
    const auto entry = CLIInstallation::entry(root / "home");
    EXPECT_EQ(entry, root / "home/.local/bin/tessary");
    // The parent folders are missing too at this point, and that must count as not installed
    // rather than as an error.
    EXPECT_EQ(CLIInstallation::state(paths, entry), CLIInstallation::State::notInstalled);

    // Creating a link, file or folder does not create its parents, so they must exist before the
    // first case runs.
    std::filesystem::create_directories(entry.parent_path());
    struct Case {
        const char* what;
        std::function<void()> make;
        CLIInstallation::State expected;
    };
    const Case cases[] = {
        {"link to the tool", [&] { std::filesystem::create_symlink(paths.cli(), entry); },
         CLIInstallation::State::installed},
        // The tool does not exist here: only the link's text counts.
        {"link elsewhere", [&] { std::filesystem::create_symlink("/usr/bin/env", entry); },
         CLIInstallation::State::other},
        {"same tool spelled otherwise",
         [&] { std::filesystem::create_symlink(paths.resources() / "bin/../bin/tessary", entry); },
         CLIInstallation::State::other},
        {"regular file", [&] { test::writeFile(entry, "x"); }, CLIInstallation::State::other},
        {"folder", [&] { std::filesystem::create_directory(entry); }, CLIInstallation::State::other},
    };
    for (const Case& item : cases) {
        // Each case needs an empty place, as create_symlink fails on an existing entry. remove_all
        // deletes a link itself, not its target, and accepts a missing entry on the first round.
        std::filesystem::remove_all(entry);
        item.make();
        EXPECT_EQ(CLIInstallation::state(paths, entry), item.expected) << item.what;
    }
}

TEST(PermissionIndicator, ShowsGrantedInGreenAndDeniedInRed) {
    auto indicator = PermissionIndicator::make();
    EXPECT_EQ(indicator->spacing, 4);
    indicator->set(true);
    EXPECT_EQ(indicator->text()->text, "Allowed");
    EXPECT_EQ(indicator->icon()->image->name, "checkmark.circle.fill");
    EXPECT_EQ(indicator->icon()->contentTintColor, toolkit::NamedColor::systemGreen);
    // The same indicator is set again, so text, symbol and tint must each replace the granted
    // ones.
    indicator->set(false);
    EXPECT_EQ(indicator->text()->text, "Not allowed");
    EXPECT_EQ(indicator->icon()->image->name, "xmark.circle.fill");
    EXPECT_EQ(indicator->icon()->contentTintColor, toolkit::NamedColor::systemRed);
}

TEST(StatusPane, ControlsFollowTheServiceState) {
    toolkit::Application::shared().reset();
    test::TempDir root;
    test::FakeHostContext context(root.path());
    auto pane = std::make_shared<StatusPane>(context);
    pane->refresh(); // before its view exists: nothing to do
    auto view = pane->view();
    // Looks the control up afresh on each call. The result is null if the identifier is unknown or
    // belongs to something other than a Button.
    auto button = [&](const char* identifier) {
        return std::dynamic_pointer_cast<toolkit::Button>(view->findView(identifier));
    };
    struct Case {
        ServiceState state;
        bool running;
        const char* pauseTitle;
        bool pauseEnabled;
        bool stopEnabled;
    };
    // Pause is enabled when ready or paused, whether or not the service runs. Stop is enabled when
    // running or still starting: starting with running false gives true, paused with running false
    // gives false.
    for (const Case& item : {
             Case{ServiceState::stopped, false, "Pause New Actions", false, false},
             Case{ServiceState::starting, false, "Pause New Actions", false, true},
             Case{ServiceState::ready, true, "Pause New Actions", true, true},
             Case{ServiceState::paused, true, "Resume Actions", true, true},
             Case{ServiceState::paused, false, "Resume Actions", true, false},
             Case{ServiceState::failed, false, "Pause New Actions", false, false},
             Case{ServiceState::needsPermissions, false, "Pause New Actions", false, false},
         }) {
        context.state = item.state;
        context.isRunning = item.running;
        // A different text for each state, so a label that was not refreshed cannot match by
        // chance.
        context.status = "status " + std::to_string(int(item.state));
        pane->refresh();
        const auto service = std::dynamic_pointer_cast<toolkit::Label>(view->findView("status.service"));
        EXPECT_EQ(service->text, context.status);
        EXPECT_EQ(button("status.pause")->title, item.pauseTitle) << int(item.state);
        EXPECT_EQ(button("status.pause")->enabled, item.pauseEnabled) << int(item.state);
        EXPECT_EQ(button("status.emergencyStop")->enabled, item.stopEnabled) << int(item.state);
    }
    context.state = ServiceState::ready;
    context.isRunning = true;
    pane->refresh();
    // The fake records a click without changing state, so the service stays ready and the later
    // buttons stay enabled after the pause and stop clicks.
    for (const char* identifier :
         {"status.pause", "status.emergencyStop", "status.restart", "status.requestPermissions"})
        EXPECT_TRUE(button(identifier)->performClick()) << identifier;
    EXPECT_EQ(context.calls,
              (std::vector<std::string>{"togglePause", "emergencyStop", "restartServices", "requestPermissions"}));
    toolkit::Application::shared().reset();
}

} // namespace
} // namespace tessary
