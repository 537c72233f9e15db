// The update controller's phases against an update component played by a shell script; the whole path with a real
// package is in tests/e2e/host/HostUpdateTests.cpp.

#include "app/updates/UpdateController.h"
#include "core/l10n/L10n.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace tessary {
namespace {

namespace fs = std::filesystem;
using Kind = UpdateController::Phase::Kind;

// Contains no single quote, so tests can put it whole between the quotes of a shell echo. Latest
// 1.1.0 against current 1.0.0 is the update the tests expect to see offered.
const std::string available = R"({"current":"1.0.0","latest":"1.1.0","available":true,"platform":"linux-x86_64",)"
                              R"("tag":"v1.1.0","url":"https://github.com/veltranohq/tessary/releases/tag/v1.1.0",)"
                              R"("notes":"","asset":{"name":"T.zip","size":10}})";

// Each test writes its own component script, builds a controller around it and runs the main loop
// until the phase it waits for appears. Preferences, caches and the script live in the temporary
// folder, so every test starts with no recorded check.
class UpdateControllerTest : public ::testing::Test {
protected:
    // `check` and `download` are the shell bodies answering the two operations.
    std::shared_ptr<UpdateController> controller(const std::string& check, const std::string& download = "exit 1",
                                                 std::optional<std::string> team = "ABCDE12345") {
        const fs::path script = directory / "component";
        // The second argument selects the operation, and anything other than "check" runs the
        // download body.
        test::writeFile(script, "#!/bin/sh\nif [ \"$2\" = check ]; then\n" + check + "\nelse\n" + download + "\nfi\n");
        chmod(script.c_str(), 0755);
        platform::PropertyList::Dictionary info{{"CFBundleShortVersionString", std::string("1.0.0")},
                                                {"CFBundleVersion", std::string("7")}};
        auto services = UpdateController::Services::system();
        // Revealing does nothing and opened addresses are only recorded, so no test brings up a
        // window or a browser.
        services.reveal = [](const fs::path&) {};
        services.openURL = [this](const std::string& url) { opened.push_back(url); };
        UpdateCommand command(script, {}, {{"PATH", "/usr/bin:/bin"}});
        // Has to happen before the command is moved into the controller, so a test must set
        // threadStarter before it calls controller().
        if (threadStarter)
            command.setThreadStarter(threadStarter);
        auto made = std::make_shared<UpdateController>(
            HostPaths(directory, directory), info, team, std::move(command), directory / "caches",
            platform::UserDefaults::atPath(directory / "defaults.plist"), services);
        // A strong pointer here would make the controller own itself through its callback and
        // never be destroyed.
        made->onChange = [this, weak = std::weak_ptr<UpdateController>(made)] {
            if (auto self = weak.lock())
                kinds.push_back(self->phase().kind);
        };
        return made;
    }

    bool pumpUntil(const std::function<bool()>& condition) {
        return test::runMainLoopUntil(condition, std::chrono::seconds(30));
    }

    test::TempDir temporary;
    fs::path directory = temporary.path();
    // How the component's reader thread is started; the usual way when empty.
    UpdateCommand::ThreadStarter threadStarter;
    // One entry for each change callback, not for each distinct phase, so a kind can repeat.
    std::vector<Kind> kinds;
    std::vector<std::string> opened;
};

TEST_F(UpdateControllerTest, ReadsTheVersionsAndBuildsThePages) {
    auto updates = controller("exit 1");
    EXPECT_EQ(updates->version(), "1.0.0");
    EXPECT_EQ(updates->build(), "7");
    EXPECT_EQ(UpdateController::releasesPage(), "https://github.com/veltranohq/tessary/releases");
    updates->openReleasePage();
    EXPECT_EQ(opened, std::vector<std::string>{"https://github.com/veltranohq/tessary/releases"});
}

TEST_F(UpdateControllerTest, AManualCheckAnnouncesAndASkipSilencesTheAnnouncement) {
    auto updates = controller("echo '" + available + "'");
    updates->check(true);
    ASSERT_TRUE(pumpUntil([&] { return updates->phase().kind == Kind::available; }));
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::checking, Kind::available}));
    ASSERT_TRUE(updates->announced());
    EXPECT_TRUE(updates->preferences().lastCheck());
    updates->skip();
    EXPECT_FALSE(updates->announced());
    EXPECT_EQ(updates->phase().kind, Kind::available);
    EXPECT_EQ(updates->preferences().skippedVersion(), "1.1.0");
    // An automatic check of the skipped version stays quiet.
    updates->preferences().setLastCheck(std::nullopt);
    // Clearing the date is what makes this check due, since the manual check above recorded one.
    updates->checkIfDue();
    // The phase was already available before this check, so the wait also requires that no command
    // is running.
    ASSERT_TRUE(pumpUntil([&] { return updates->phase().kind == Kind::available && !updates->run(); }));
    EXPECT_FALSE(updates->announced());
}

TEST_F(UpdateControllerTest, AFailedAutomaticCheckRestoresThePhaseAndAManualOneShowsTheFailure) {
    auto updates =
        controller(R"(echo '{"error":{"code":"x","message":"Cannot reach the update server"}}' >&2; exit 1)");
    updates->checkIfDue();
    // Idle is also the phase before the check, so the wait counts changes instead: checking, then
    // the restored idle.
    ASSERT_TRUE(pumpUntil([&] { return kinds.size() == 2; }));
    EXPECT_EQ(updates->phase().kind, Kind::idle);
    updates->check(true);
    ASSERT_TRUE(pumpUntil([&] { return updates->phase().kind == Kind::failed; }));
    EXPECT_EQ(updates->phase().message, tr(L10nKey::updateErrorNetwork));
    // No check has succeeded yet, so there is no release for the failed phase to carry.
    EXPECT_FALSE(updates->phase().check);
}

TEST_F(UpdateControllerTest, ACheckWhoseReaderCannotStartFailsLikeAComponentThatCannotStart) {
    // Fails the way the system does when it has no thread to give. The script itself would report
    // an update, so a failure can only come from the starter.
    threadStarter = [](const std::function<void()>&) {
        throw std::system_error(EAGAIN, std::generic_category(), "no thread for the reader");
    };
    auto updates = controller("echo '" + available + "'");
    // What the hourly timer calls: nothing may escape from it.
    EXPECT_NO_THROW(updates->checkIfDue());
    ASSERT_TRUE(pumpUntil([&] { return kinds.size() == 2; }));
    EXPECT_EQ(updates->phase().kind, Kind::idle);
    EXPECT_NO_THROW(updates->check(true));
    ASSERT_TRUE(pumpUntil([&] { return updates->phase().kind == Kind::failed; }));
    EXPECT_EQ(updates->phase().message, tr(L10nKey::updateErrorLaunch));
    // The command that never got its reader must not stay behind as a running one.
    EXPECT_FALSE(updates->run());
}

TEST_F(UpdateControllerTest, ADevelopmentBuildChecksOnlyByHandAndNeverDownloads) {
    // Without a team the controller behaves as a development build. The release does offer a
    // package, so the refused download below is not for want of one.
    auto updates = controller("echo '" + available + "'", "exit 1", std::nullopt);
    updates->start();
    updates->checkIfDue();
    // Neither starting nor a due check may even enter the checking phase.
    EXPECT_TRUE(kinds.empty());
    updates->check(true);
    ASSERT_TRUE(pumpUntil([&] { return updates->phase().kind == Kind::available; }));
    updates->downloadAndInstall();
    EXPECT_EQ(updates->phase().kind, Kind::available);
    EXPECT_FALSE(updates->stage());
}

TEST_F(UpdateControllerTest, SwitchingAutomaticChecksOnChecksAtOnceWhenACheckIsDue) {
    auto updates = controller("echo '" + available + "'");
    int changes = 0;
    // Kept and called from the new callback so that kinds goes on being filled.
    auto record = updates->onChange;
    updates->onChange = [&] {
        ++changes;
        record();
    };
    updates->setAutomaticChecks(false);
    EXPECT_FALSE(updates->preferences().automaticChecks());
    // Changing the preference is itself announced, although the phase stays idle.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(updates->phase().kind, Kind::idle);

    // Checked a minute ago: nothing is due.
    updates->preferences().setLastCheck(std::chrono::system_clock::now() - std::chrono::minutes(1));
    updates->setAutomaticChecks(true);
    EXPECT_TRUE(updates->preferences().automaticChecks());
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(updates->phase().kind, Kind::idle);

    // Never checked: switching on checks now.
    updates->setAutomaticChecks(false);
    // A check 25 hours old counts as due, where the one a minute old did not.
    updates->preferences().setLastCheck(std::chrono::system_clock::now() - std::chrono::hours(25));
    updates->setAutomaticChecks(true);
    // Tested before the main loop runs again: the check starts inside the setter.
    EXPECT_EQ(updates->phase().kind, Kind::checking);
    ASSERT_TRUE(pumpUntil([&] { return updates->phase().kind == Kind::available; }));
}

TEST_F(UpdateControllerTest, ACancelledDownloadReturnsToAvailableAndDeletesTheStage) {
    auto updates = controller("echo '" + available + "'",
                              R"(echo '{"event":"progress","downloaded":1,"total":10}' >&2; exec sleep 30)");
    updates->check(true);
    ASSERT_TRUE(pumpUntil([&] { return updates->phase().kind == Kind::available; }));
    updates->downloadAndInstall();
    ASSERT_TRUE(updates->stage());
    // Copied because the controller forgets its stage on cancelling, and the path is still needed
    // to see that the folder is gone.
    const fs::path stage = *updates->stage();
    EXPECT_TRUE(fs::is_directory(stage / "download"));
    ASSERT_TRUE(pumpUntil([&] { return updates->phase().downloaded == 1; }));
    EXPECT_EQ(updates->phase().total, 10);
    updates->cancelDownload();
    ASSERT_TRUE(pumpUntil([&] { return updates->phase().kind == Kind::available; }));
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_FALSE(updates->stage());
}

TEST_F(UpdateControllerTest, AReleaseWithoutAPackageFails) {
    std::string withoutPackage = available;
    // Cuts the whole asset member with the comma before it, leaving valid JSON that ends after the
    // notes. The text measured here must equal the one in the constant, or the cut would have the
    // wrong length.
    withoutPackage.replace(withoutPackage.find(R"(,"asset")"),
                           std::string(R"(,"asset":{"name":"T.zip","size":10})").size(), "");
    auto updates = controller("echo '" + withoutPackage + "'");
    updates->check(true);
    ASSERT_TRUE(pumpUntil([&] { return updates->phase().kind == Kind::available; }));
    updates->downloadAndInstall();
    // Fails at once, without running the main loop, because there is nothing to download.
    EXPECT_EQ(updates->phase().kind, Kind::failed);
    EXPECT_EQ(updates->phase().message, tr(L10nKey::updatesNoPackage));
    // The release found earlier stays with the failure, unlike after a check that itself failed.
    EXPECT_TRUE(updates->phase().check);
}

} // namespace
} // namespace tessary
