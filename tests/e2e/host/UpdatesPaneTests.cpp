// The Updates pane of the real host, driven through its automation socket: checks by hand answered by the package's
// update component from a local folder of releases, a download that reports its progress, a package the host refuses
// to install, and a development build.

#include "platform/Bundle.h"
#include "tests/e2e/host/HostTestSupport.h"

#include <regex>

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;

// Info.plist text with another CFBundleShortVersionString.
std::string withVersion(std::string plist, const std::string& version) {
    const std::string key = "<key>CFBundleShortVersionString</key>";
    const auto start = plist.find("<string>", plist.find(key)) + std::string("<string>").size();
    plist.replace(start, plist.find("</string>", start) - start, version);
    return plist;
}

class UpdatesPane : public HostTest {
protected:
    fs::path releases() const { return user.root() / "releases"; }
    std::map<std::string, std::string> environment() const {
        return {{"TESSARY_STANDIN_RELEASES", releases().string()}};
    }

    // A release folder named after `version`, with `notes`; the package, when asked for, is the package's own
    // description at that version and a couple of megabytes of filler, unsigned: nothing this host installs.
    void addRelease(const std::string& version, const std::string& notes, bool package) {
        const fs::path folder = releases() / version;
        fs::create_directories(folder);
        test::writeFile(folder / "release.json", Json{{"notes", notes}}.dump());
        if (!package)
            return;
        const fs::path app = user.root() / ("unsigned-" + version) / "Tessary.app";
        fs::create_directories(app / "Contents/Resources");
        test::writeFile(app / "Contents/Info.plist",
                        withVersion(test::readFile(Package::directory() / "Contents/Info.plist"), version));
        test::writeFile(app / "Contents/Resources/filler.bin", std::string(2'000'000, 'x'));
        zipFolder(app, folder / ("Tessary-" + version + "-linux.zip"));
    }

    // The element `identifier` of the Settings window now; null JSON when it is not there.
    Json element(const std::string& identifier) {
        const Json snapshot = ui->snapshot();
        const Json* window = settingsWindow(snapshot);
        const Json* found = window ? findElement((*window)["content"], identifier) : nullptr;
        return found ? *found : Json();
    }
    // The element once `condition` holds for it.
    std::optional<Json> waitFor(const std::string& identifier, const std::function<bool(const Json&)>& condition) {
        std::optional<Json> found;
        ui->waitForSnapshot([&](const Json& snapshot) {
            const Json* window = settingsWindow(snapshot);
            const Json* item = window ? findElement((*window)["content"], identifier) : nullptr;
            if (item && condition(*item))
                found = *item;
            return found.has_value();
        });
        return found;
    }
    std::optional<Json> waitForStatus(const std::string& text) {
        return waitFor("updates.status", [&](const Json& label) { return label["text"] == text; });
    }
    Json press(const std::string& identifier) { return ui->request(Json{{"op", "press"}, {"identifier", identifier}}); }
    // The element is there and neither it nor anything around it (a hidden grid row's cell) is hidden.
    bool shown(const std::string& identifier) {
        const Json snapshot = ui->snapshot();
        const Json* window = settingsWindow(snapshot);
        return window && shownIn((*window)["content"], identifier).value_or(false);
    }
    static std::optional<bool> shownIn(const Json& element, const std::string& identifier) {
        if (element.value("identifier", "") == identifier)
            return element["hidden"] == false;
        if (auto children = element.find("children"); children != element.end())
            for (const Json& child : *children)
                if (auto found = shownIn(child, identifier))
                    return *found && element["hidden"] == false;
        return std::nullopt;
    }
    // Which of the action buttons are shown, in their order.
    std::vector<std::string> actions() {
        std::vector<std::string> found;
        for (const char* identifier :
             {"updates.install", "updates.viewRelease", "updates.skip", "updates.reveal", "updates.retry"})
            if (shown(identifier))
                found.push_back(identifier);
        return found;
    }
    // The Settings window is on screen with the Updates pane (the fifth tab) selected.
    bool showsUpdatesPane() {
        return ui
            ->waitForSnapshot([](const Json& snapshot) {
                const Json* window = settingsWindow(snapshot);
                const Json* tabs = window ? findRole((*window)["content"], "tabView") : nullptr;
                return window && (*window)["visible"] == true && tabs && (*tabs)["selectedIndex"] == 4;
            })
            .has_value();
    }
    std::string versionLabel() {
        const auto info = platform::Bundle::info(Package::directory());
        return info->version + " (" + info->build + ")";
    }
};

TEST_F(UpdatesPane, ChecksByHandDownloadsWithProgressAndShowsARefusedVerification) {
    if (std::string(TESSARY_SIGNING_KEY).empty())
        GTEST_SKIP() << "the package is not signed: a development build never downloads";
    // The running version is the only release, and downloads are held midway until the test has watched them.
    fs::create_directories(releases() / TESSARY_PROJECT_VERSION);
    const auto resume = user.root() / "download-go";
    user.writeScenario(
        {{"update", {{"download", {{"holdAfterBytes", 1000000}, {"holdUntilFileExists", resume.string()}}}}}});
    startReady(environment());

    // The menu's check opens Settings on the Updates pane.
    ASSERT_EQ(ui->chooseMenuItem("Check for Updates…")["ok"], true);
    ASSERT_TRUE(showsUpdatesPane());
    ASSERT_TRUE(waitForStatus(std::string("Tessary is up to date (") + TESSARY_PROJECT_VERSION + ")."))
        << host->output();
    EXPECT_EQ(element("updates.version")["text"], versionLabel());
    EXPECT_EQ(element("updates.automatic")["state"], "on");
    EXPECT_EQ(element("updates.automatic")["enabled"], true);
    EXPECT_EQ(element("updates.automaticNote")["text"],
              "Reads public release information from GitHub only; no usage data is sent.");
    // Just checked, in the English medium date and short time.
    const std::string lastCheck = element("updates.lastCheck")["text"];
    EXPECT_TRUE(std::regex_match(lastCheck, std::regex("[A-Z][a-z]{2} [0-9]{1,2}, [0-9]{4}, [0-9]{1,2}:[0-9]{2}"
                                                       "\u202f(AM|PM)")))
        << lastCheck;
    EXPECT_EQ(element("updates.checkNow")["enabled"], true);
    EXPECT_TRUE(actions().empty());
    EXPECT_FALSE(shown("updates.progress"));
    EXPECT_FALSE(shown("updates.notes"));

    // A newer release with notes: the pane shows it, with its notes made readable, and the menu announces it.
    addRelease(newVersion, "## Faster start\n\n**Safer** updates", true);
    ASSERT_EQ(press("updates.checkNow")["ok"], true);
    ASSERT_TRUE(waitForStatus(std::string("Version 99.0.0 is available (you have ") + TESSARY_PROJECT_VERSION + ")."));
    EXPECT_EQ(actions(), (std::vector<std::string>{"updates.install", "updates.viewRelease", "updates.skip"}));
    EXPECT_EQ(element("updates.install")["title"], "Download and Install…");
    EXPECT_EQ(element("updates.install")["keyEquivalent"], "return");
    EXPECT_TRUE(shown("updates.notes"));
    EXPECT_EQ(element("updates.notesText")["text"], "Faster start\n\nSafer updates");
    EXPECT_EQ(element("updates.notesText")["editable"], false);
    const Json menu = ui->request(Json{{"op", "openMenu"}})["menu"];
    EXPECT_NE(std::find_if(menu.begin(), menu.end(),
                           [](const Json& item) {
                               return item["title"] == "Version 99.0.0 Available…" && item["hidden"] == false;
                           }),
              menu.end());

    // The download, watched while it runs: its byte counts, the bar between its ends, Cancel Download shown and no
    // second check possible.
    ASSERT_EQ(press("updates.install")["ok"], true);
    const std::regex downloading("Downloading 99\\.0\\.0 \\(([0-9.]+ (KB|MB)|Zero KB) of 2 MB\\)…");
    std::optional<Json> midway = ui->waitForSnapshot([&](const Json& snapshot) {
        const Json* window = settingsWindow(snapshot);
        if (!window)
            return false;
        const Json* status = findElement((*window)["content"], "updates.status");
        const Json* bar = findElement((*window)["content"], "updates.progress");
        if (!status || !bar || !std::regex_match((*status)["text"].get<std::string>(), downloading))
            return false;
        const double value = (*bar)["value"];
        return shownIn((*window)["content"], "updates.progress") == true && (*bar)["indeterminate"] == false &&
               value > 0.1 && value < 0.9;
    });
    ASSERT_TRUE(midway) << element("updates.status").dump();
    const Json* window = settingsWindow(*midway);
    EXPECT_EQ((*findElement((*window)["content"], "updates.progress"))["maxValue"], 1);
    EXPECT_EQ(shownIn((*window)["content"], "updates.cancel"), true);
    EXPECT_EQ((*findElement((*window)["content"], "updates.checkNow"))["enabled"], false);
    EXPECT_EQ(shownIn((*window)["content"], "updates.install"), false);
    test::writeFile(resume, "");

    // The package is not signed by this app's developer: refused, its stage deleted, and the way to try again.
    ASSERT_TRUE(waitForStatus("Update failed: The package failed verification: Its signature does not match this "
                              "app's developer."))
        << element("updates.status").dump();
    EXPECT_EQ(actions(), (std::vector<std::string>{"updates.viewRelease", "updates.retry"}));
    EXPECT_FALSE(shown("updates.progress"));
    EXPECT_FALSE(shown("updates.notes"));
    EXPECT_EQ(element("updates.checkNow")["enabled"], true);
    for (const auto& item : fs::recursive_directory_iterator(user.home() / ".cache"))
        EXPECT_EQ(item.path().string().find(newVersion), std::string::npos) << item.path();

    ASSERT_EQ(press("updates.retry")["ok"], true);
    ASSERT_TRUE(waitForStatus(std::string("Version 99.0.0 is available (you have ") + TESSARY_PROJECT_VERSION + ")."));

    // The announcement, chosen from the menu with the window closed, opens the pane again.
    ASSERT_EQ(ui->request(Json{{"op", "closeWindow"}})["closed"], true);
    ASSERT_EQ(ui->chooseMenuItem("Version 99.0.0 Available…")["ok"], true);
    EXPECT_TRUE(showsUpdatesPane());
}

// A copy of the package without its signature, made of hard links where the file system allows: a development
// build, which the package is already when the build does not sign it.
fs::path developmentPackage(const TestUser& user) {
    if (std::string(TESSARY_SIGNING_KEY).empty())
        return Package::directory();
    const fs::path copy = user.root() / "Development" / "Tessary.app";
    fs::create_directories(copy.parent_path());
    std::error_code linked;
    fs::copy(Package::directory(), copy,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links,
             linked);
    if (linked) {
        fs::remove_all(copy);
        fs::copy(Package::directory(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    fs::remove_all(copy / "Contents/_CodeSignature");
    return copy;
}

TEST_F(UpdatesPane, ADevelopmentBuildChecksByHandButNeverChecksByItselfOrInstalls) {
    const fs::path package = developmentPackage(user);
    addRelease(newVersion, "", true);
    auto environmentEntries = user.environment(environment());
    // Started as the package's own host would be, from the copy.
    Process developmentHost((package / "Contents/MacOS/TessaryHost").string(), {"--background"},
                            std::move(environmentEntries), false, user.root() / "host-output.txt");
    ui = std::make_unique<AutomationClient>(user);
    ASSERT_TRUE(ui->connected());
    ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus)));

    ASSERT_EQ(ui->chooseMenuItem("Check for Updates…")["ok"], true);
    ASSERT_TRUE(showsUpdatesPane());
    ASSERT_TRUE(waitForStatus(std::string("Version 99.0.0 is available (you have ") + TESSARY_PROJECT_VERSION + ")."));
    EXPECT_EQ(element("updates.automatic")["state"], "off");
    EXPECT_EQ(element("updates.automatic")["enabled"], false);
    EXPECT_EQ(element("updates.automaticNote")["text"],
              "Development builds do not check automatically or install updates in the app.");
    EXPECT_EQ(actions(), (std::vector<std::string>{"updates.viewRelease", "updates.skip"}));
    // The checkbox refuses the press: it is disabled.
    EXPECT_EQ(press("updates.automatic")["ok"], false);

    // Skipped: said so under the availability, and the Skip button and the menu's announcement go.
    ASSERT_EQ(press("updates.skip")["ok"], true);
    ASSERT_TRUE(waitForStatus(std::string("Version 99.0.0 is available (you have ") + TESSARY_PROJECT_VERSION +
                              ").\nSkipped 99.0.0; automatic checks will not mention it again."));
    EXPECT_EQ(actions(), (std::vector<std::string>{"updates.viewRelease"}));
    const Json menu = ui->request(Json{{"op", "openMenu"}})["menu"];
    for (const Json& item : menu) {
        if (item["title"] == "Version 99.0.0 Available…") {
            EXPECT_EQ(item["hidden"], true);
        }
    }
    developmentHost.stop();
}

} // namespace
} // namespace tessary::e2e
