// The whole self-update, for real: a signed newer release in a local folder of releases, found by the menu's "Check
// for Updates…", downloaded by the package's update component with progress, verified by the package's updates
// module and assessment tool, confirmed in the alert, swapped in by the detached script once the host has quit, and
// reopened in the background by the package's opener. The supervisor runs in this process (as the Updates pane's
// install button, which comes with the Settings window, would call the controller); the process it hands to the swap
// as "the host" is a stand-in that the test ends once the application has terminated.

#include "app/host/HostApplication.h"
#include "app/updates/UpdateController.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/CodeSigning.h"
#include "platform/RunLoop.h"
#include "platform/Subprocess.h"
#include "tests/e2e/host/HostTestSupport.h"
#include "toolkit/Application.h"

#include <csignal>

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;
using platform::RunLoop;
using Kind = UpdateController::Phase::Kind;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class HostUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TESSARY_SIGNING_KEY).empty())
            GTEST_SKIP() << "the package is not signed (TESSARY_SIGN_PACKAGE is off): a development build never "
                            "installs";
        fs::create_directories(current.parent_path());
        fs::copy(Package::directory(), current, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

        // The release: the same package at a newer version, signed with the build's key, zipped into the folder.
        const fs::path next = user.root() / "release" / "Tessary.app";
        fs::create_directories(next.parent_path());
        fs::copy(Package::directory(), next, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path plist = next / "Contents/Info.plist";
        std::string text = readFile(plist);
        const std::string key = "<key>CFBundleShortVersionString</key>";
        const auto start = text.find("<string>", text.find(key)) + std::string("<string>").size();
        text.replace(start, text.find("</string>", start) - start, newVersion);
        test::writeFile(plist, text);
        platform::CodeSigning::sign(next, std::string(HostPaths::bundleID), TESSARY_SIGNING_TEAM, TESSARY_SIGNING_KEY);
        fs::create_directories(releases / newVersion);
        zipFolder(next, releases / newVersion / "Tessary-99.0.0-linux.zip");
        test::writeFile(releases / newVersion / "release.json", R"({"notes":"## Faster\n**Safer**"})");
        // Slow enough that the download reports its progress more than once.
        user.writeScenario({{"update", {{"download", {{"stepDelaySeconds", 0.002}}}}}});
    }

    void TearDown() override {
        if (host) {
            auto& application = toolkit::Application::shared();
            if (!application.hasTerminated()) {
                application.terminate();
                pumpUntil([&] { return application.hasTerminated(); });
            }
            application.reset();
            host.reset();
        }
        if (relaunched > 0) {
            kill(relaunched, SIGTERM);
            EXPECT_TRUE(test::waitUntil([&] { return kill(relaunched, 0) != 0; }, defaultDeadline));
        }
        EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
    }

    std::map<std::string, std::string> environment() {
        std::map<std::string, std::string> variables;
        for (const auto& entry : user.environment({{"TESSARY_STANDIN_RELEASES", releases.string()}}))
            variables[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        return variables;
    }

    // The supervisor of the package copy `current`, with everything an update needs taken from that package.
    void launch() {
        const fs::path macos = current / "Contents/MacOS";
        HostServices services = HostServices::system();
        services.paths = [this] { return HostPaths(current / "Contents/Resources", user.home()); };
        services.accessibilityTrusted = [] { return true; };
        services.screenCaptureGranted = [] { return true; };
        services.launchedAsLoginItem = [] { return false; };
        services.notifications = [this]() -> platform::DistributedNotificationCenter& { return *notifications; };
        services.environment = [this] { return environment(); };
        services.automation = false;
        services.updates = [this, macos](const HostPaths& paths) {
            platform::TrustStore trust;
            trust.addFile(platform::TrustStore::shippedLocation(current), false);
            auto module = UpdateModule::load(macos / updateModuleName);
            EXPECT_TRUE(module);
            const auto team = module ? module->teamIdentifier(current, trust) : std::nullopt;
            EXPECT_EQ(team, TESSARY_SIGNING_TEAM);
            auto system = UpdateController::Services::system();
            system.runningApp = [this] { return current; };
            system.verifier = [trust, macos, module] {
                return UpdateInstaller::Verifier{trust, macos / "tessary-assess", module};
            };
            system.opener = [macos] { return macos / "tessary-open"; };
            system.hostProcess = [this] { return standIn->pid(); };
            system.startSwap = [this](const std::string& program, const std::vector<std::string>& arguments) {
                platform::Subprocess::Configuration configuration;
                configuration.executable = program;
                configuration.arguments = arguments;
                configuration.environment = environment();
                configuration.ownProcessGroup = true;
                swap = platform::Subprocess::launch(std::move(configuration));
                return true;
            };
            system.reveal = [this](const fs::path& app) { revealed.push_back(app); };
            return std::make_shared<UpdateController>(
                paths, platform::Bundle::infoDictionary(current), team, UpdateCommand(paths, environment()), caches,
                platform::UserDefaults::atPath(user.root() / "defaults.plist"), system);
        };
        notifications = std::make_unique<platform::DistributedNotificationCenter>(user.root() / "notifications");
        standIn = std::make_unique<Process>("/bin/sleep", std::vector<std::string>{"600"}, user.environment(), false);

        auto& application = toolkit::Application::shared();
        application.reset();
        host = std::make_shared<HostApplication>(false, services);
        application.delegate = host;
        host->applicationDidFinishLaunching(application);
        ASSERT_TRUE(pumpUntil([&] { return host->running(); }));

        auto& updates = host->updates();
        auto refresh = updates.onChange;
        updates.onChange = [this, refresh] {
            const auto& phase = host->updates().phase();
            if (phases.empty() || phases.back() != phase.kind)
                phases.push_back(phase.kind);
            if (phase.kind == Kind::downloading)
                progress.emplace_back(phase.downloaded, phase.total);
            if (refresh)
                refresh();
        };
    }

    // Downloads, verifies and confirms the release found, answering the confirmation as a person does, until the host
    // has quit for the update (or the update failed); `confirmationBody` gets the confirmation's text.
    void installUntilTheHostQuits(std::string& confirmationBody) {
        auto& updates = host->updates();
        auto answer = RunLoop::main().scheduleTimer(
            0.02, true,
            [&](RunLoop::Timer&) {
                auto alert = toolkit::Application::shared().currentAlert();
                if (!alert || alert->messageText != "Install Tessary 99.0.0?")
                    return;
                confirmationBody = alert->informativeText;
                EXPECT_EQ(alert->buttons().at(0)->title, "Install and Relaunch");
                alert->buttons().at(0)->performClick();
            },
            RunLoop::commonModes);
        updates.downloadAndInstall();
        EXPECT_TRUE(pumpUntil(
            [&] { return toolkit::Application::shared().hasTerminated() || updates.phase().kind == Kind::failed; }));
        answer->invalidate();
    }

    // Generous: under the sanitizers the package is some 200 MB to zip, download, hash and swap.
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 240) {
        return test::runMainLoopUntil(condition, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    }

    std::shared_ptr<toolkit::MenuItem> menuItem(const std::string& title) {
        for (const auto& item : toolkit::StatusBar::system().items())
            if (item->menu)
                for (const auto& entry : item->menu->items())
                    if (entry->title == title)
                        return entry;
        return nullptr;
    }

    TestUser user;
    fs::path current = user.root() / "Applications" / "Tessary.app";
    fs::path releases = user.root() / "releases";
    fs::path caches = user.home() / ".cache";
    std::unique_ptr<platform::DistributedNotificationCenter> notifications;
    std::unique_ptr<Process> standIn;
    std::unique_ptr<platform::Subprocess> swap;
    std::shared_ptr<HostApplication> host;
    std::vector<Kind> phases;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::vector<fs::path> revealed;
    pid_t relaunched = -1;
};

TEST_F(HostUpdate, ASignedReleaseIsDownloadedVerifiedConfirmedSwappedInAndRelaunched) {
    launch();
    auto& updates = host->updates();
    ASSERT_FALSE(updates.isDevelopmentBuild());

    // The menu's check, as a person chooses it.
    auto checkItem = menuItem("Check for Updates…");
    ASSERT_TRUE(checkItem);
    host->performAction(checkItem->action, *checkItem);
    ASSERT_TRUE(pumpUntil([&] { return updates.phase().kind == Kind::available; })) << updates.phase().message;
    ASSERT_TRUE(updates.announced());
    EXPECT_EQ(updates.announced()->latest, newVersion);
    auto announcedItem = menuItem("Version 99.0.0 Available…");
    ASSERT_TRUE(announcedItem);
    EXPECT_FALSE(announcedItem->hidden);

    std::string confirmationBody;
    installUntilTheHostQuits(confirmationBody);
    ASSERT_TRUE(toolkit::Application::shared().hasTerminated())
        << "phase " << static_cast<int>(updates.phase().kind) << ": " << updates.phase().message;

    EXPECT_EQ(phases, (std::vector<Kind>{Kind::checking, Kind::available, Kind::downloading, Kind::verifying,
                                         Kind::ready, Kind::installing}));
    ASSERT_GE(progress.size(), 3u);
    const std::int64_t total =
        static_cast<std::int64_t>(fs::file_size(releases / newVersion / "Tessary-99.0.0-linux.zip"));
    EXPECT_EQ(progress.back(), std::make_pair(total, total));
    EXPECT_FALSE(confirmationBody.empty());
    EXPECT_TRUE(revealed.empty());
    ASSERT_TRUE(updates.stage());
    const fs::path stage = *updates.stage();
    // The host quit for the update: its workers were stopped and its last state is "exited".
    EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
    ASSERT_TRUE(swap);
    EXPECT_TRUE(swap->isRunning()) << "the swap waits for the host to exit";
    EXPECT_EQ(platform::Bundle::info(current)->version, TESSARY_PROJECT_VERSION);

    // The host's process ends (and with it its lock); the swap moves the new package in and reopens it in the
    // background.
    toolkit::Application::shared().reset();
    host.reset();
    standIn->stop();
    const auto ended = swap->waitUntilExit();
    EXPECT_EQ(ended, (platform::Subprocess::Termination{platform::Subprocess::Termination::exit, 0}));
    EXPECT_EQ(platform::Bundle::info(current)->version, newVersion);
    const auto state = waitForPhase(user, "ready");
    ASSERT_TRUE(state) << readState(user).value_or(Json()).dump();
    relaunched = state->at("process").at("pid").get<pid_t>();
    EXPECT_EQ(executableOf(relaunched), (current / "Contents/MacOS/TessaryHost").string());
    // The relaunched host cleared the stages, the previous application kept by the swap with them.
    EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(stage); }));
}

// A swap that cannot move the new package in says so: it ends with its failure status, the package in place is still
// the old one, and the host that starts again is that old one, ready, with the stages of the failed update gone (the
// person is offered the update again at the next check).
TEST_F(HostUpdate, ASwapThatCannotPutTheNewPackageInPlaceReopensTheOldOne) {
    launch();
    auto& updates = host->updates();
    auto checkItem = menuItem("Check for Updates…");
    ASSERT_TRUE(checkItem);
    host->performAction(checkItem->action, *checkItem);
    ASSERT_TRUE(pumpUntil([&] { return updates.phase().kind == Kind::available; })) << updates.phase().message;
    std::string confirmationBody;
    installUntilTheHostQuits(confirmationBody);
    ASSERT_TRUE(toolkit::Application::shared().hasTerminated())
        << "phase " << static_cast<int>(updates.phase().kind) << ": " << updates.phase().message;
    ASSERT_TRUE(updates.stage());
    const fs::path stage = *updates.stage();
    ASSERT_TRUE(swap);

    // The verified package disappears from the stage before the swap gets to it: it cannot be moved in.
    fs::remove_all(stage / "expanded" / "Tessary.app");
    toolkit::Application::shared().reset();
    host.reset();
    standIn->stop();
    EXPECT_EQ(swap->waitUntilExit(), (platform::Subprocess::Termination{platform::Subprocess::Termination::exit, 5}));
    EXPECT_EQ(platform::Bundle::info(current)->version, TESSARY_PROJECT_VERSION);
    const auto state = waitForPhase(user, "ready");
    ASSERT_TRUE(state) << readState(user).value_or(Json()).dump();
    relaunched = state->at("process").at("pid").get<pid_t>();
    EXPECT_EQ(executableOf(relaunched), (current / "Contents/MacOS/TessaryHost").string());
    EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(stage); }));
}

} // namespace
} // namespace tessary::e2e
