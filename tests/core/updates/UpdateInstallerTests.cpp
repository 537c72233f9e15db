#include "core/updates/UpdateInstaller.h"
#include "platform/UUID.h"
#include "tests/core/updates/UpdateArchive.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::ArchiveItem;

// Archives and the folders they expand into share one number, so a test can extract many times
// without one result mixing with another.
class UpdateInstallerTest : public ::testing::Test {
protected:
    // Extracts an archive of `items` into a fresh folder; the folder, or nothing when the extraction was refused.
    std::optional<fs::path> extracted(const std::vector<ArchiveItem>& items) {
        // The counter goes up before its first use, and line order matters: the first call writes
        // package1.zip here and then expands into expanded1 with the same number.
        const fs::path zip = directory / ("package" + std::to_string(++archives) + ".zip");
        test::writeZip(zip, items);
        const fs::path destination = directory / ("expanded" + std::to_string(archives));
        // A refusal becomes an empty optional, so tests can check it as a boolean. The destination
        // may hold partial output at that point, and its path is not handed out.
        if (!UpdateInstaller::extract(zip, destination))
            return std::nullopt;
        return destination;
    }

    test::TempDir temporary;
    // Members are initialized in the order they are declared, so this has to stay below
    // `temporary`, whose path it reads.
    fs::path directory = temporary.path();
    int archives = 0;
};

// A small valid application that other tests extend with one more item. The link's target is
// relative to the folder holding the link: from Contents/Resources it goes up to Contents and down
// to MacOS/TessaryHost.
std::vector<ArchiveItem> appItems() {
    return {{"Tessary.app/", ArchiveItem::directory, "", 0755},
            {"Tessary.app/Contents/", ArchiveItem::directory, "", 0755},
            {"Tessary.app/Contents/Info.plist", ArchiveItem::file, "<plist/>", 0644},
            {"Tessary.app/Contents/MacOS/TessaryHost", ArchiveItem::file, "#!/bin/sh\n", 0755},
            {"Tessary.app/Contents/Resources/cli", ArchiveItem::link, "../MacOS/TessaryHost", 0777}};
}

TEST_F(UpdateInstallerTest, FindsTheOneApplicationOfAnArchiveAndIgnoresHiddenItems) {
    auto items = appItems();
    items.push_back({"__MACOSX/", ArchiveItem::directory, "", 0755});
    // The list has no item for the folder `__MACOSX/Tessary.app/` itself, so extraction also has
    // to cope with a file whose parent is not named in the archive.
    items.push_back({"__MACOSX/Tessary.app/._Info.plist", ArchiveItem::file, "resource fork", 0644});
    items.push_back({".DS_Store", ArchiveItem::file, "finder", 0644});
    const auto folder = extracted(items);
    ASSERT_TRUE(folder);
    // Comparing the optional with a path fails when it is empty, so this checks both that an
    // application was found and which one.
    EXPECT_EQ(UpdateInstaller::expandedApp(*folder), *folder / "Tessary.app");
    EXPECT_EQ(test::readFile(*folder / "Tessary.app/Contents/Info.plist"), "<plist/>");
    // read_symlink returns the stored target text without following it, which shows that the link
    // was kept as a link and not replaced by a copy.
    EXPECT_EQ(fs::read_symlink(*folder / "Tessary.app/Contents/Resources/cli"), "../MacOS/TessaryHost");
    struct stat status {};
    ASSERT_EQ(stat((*folder / "Tessary.app/Contents/MacOS/TessaryHost").c_str(), &status), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so an unexpected
    // special bit would fail the comparison too.
    EXPECT_EQ(status.st_mode & 07777, 0755u) << "modes are restored exactly";

    // These archives are all well formed and must extract. The refusal has to come from
    // expandedApp, which accepts a folder holding one visible item that is a real directory named
    // Tessary.app.
    const struct {
        const char* what;
        std::vector<ArchiveItem> items;
    } refused[] = {
        {"a second visible item",
         [] {
             auto more = appItems();
             more.push_back({"README.txt", ArchiveItem::file, "hello", 0644});
             return more;
         }()},
        {"an application of another name", {{"Other.app/Contents/Info.plist", ArchiveItem::file, "<plist/>", 0644}}},
        {"a plain file named like the application", {{"Tessary.app", ArchiveItem::file, "not a folder", 0644}}},
        {"a symbolic link named like the application",
         {{"Real.app/Contents/Info.plist", ArchiveItem::file, "x", 0644},
          {".hidden", ArchiveItem::directory, "", 0755},
          {"Tessary.app", ArchiveItem::link, ".hidden", 0777}}},
        {"nothing visible", {{".hidden", ArchiveItem::file, "x", 0644}}},
    };
    for (const auto& testCase : refused) {
        const auto folder2 = extracted(testCase.items);
        ASSERT_TRUE(folder2) << testCase.what << " extracts";
        // Real.app would be a second visible item and enough for a refusal by itself. Once it is
        // gone, the link is the one visible item left, so the result depends on how a link is
        // treated.
        if (std::string(testCase.what) == "a symbolic link named like the application")
            fs::remove_all(*folder2 / "Real.app");
        EXPECT_FALSE(UpdateInstaller::expandedApp(*folder2)) << testCase.what;
    }
    // A folder that does not exist gives an empty result instead of an exception.
    EXPECT_FALSE(UpdateInstaller::expandedApp(directory / "missing"));
}

TEST_F(UpdateInstallerTest, RefusesArchivesThatReachOutOfTheirFolder) {
    // Item names and link targets follow different rules. `Tessary.app/MacOS/../Contents/extra`
    // would end up inside the folder, yet it is refused for the parent step in its name. A link
    // target may contain such steps until it leaves the top: from Tessary.app/Contents, `../..` is
    // the top folder and `../../..` is outside.
    const struct {
        const char* what;
        ArchiveItem item;
    } cases[] = {
        {"an absolute path", {"/tmp/tessary-escape", ArchiveItem::file, "x", 0644}},
        {"a parent step", {"../escape", ArchiveItem::file, "x", 0644}},
        {"a parent step inside", {"Tessary.app/../../escape", ArchiveItem::file, "x", 0644}},
        {"a parent step that leads back in", {"Tessary.app/MacOS/../Contents/extra", ArchiveItem::link, "x", 0777}},
        {"a link to an absolute path", {"Tessary.app/Contents/passwd", ArchiveItem::link, "/etc/passwd", 0777}},
        {"a link that climbs out", {"Tessary.app/Contents/up", ArchiveItem::link, "../../..", 0777}},
        {"a link that climbs out from the top", {"up", ArchiveItem::link, "..", 0777}},
        {"an empty link", {"Tessary.app/Contents/empty", ArchiveItem::link, "", 0777}},
        {"a second item of the same name", {"Tessary.app/Contents/Info.plist", ArchiveItem::link, "MacOS", 0777}},
        {"a file over a folder", {"Tessary.app/Contents/MacOS", ArchiveItem::file, "x", 0644}},
    };
    for (const auto& testCase : cases) {
        // The extra item follows a valid set, so it is the one reason for the refusal. It also
        // lets the last two cases collide with an item already present, Info.plist or the MacOS
        // folder.
        auto items = appItems();
        items.push_back(testCase.item);
        EXPECT_FALSE(extracted(items)) << testCase.what;
    }
    EXPECT_FALSE(fs::exists("/tmp/tessary-escape"));
    // An item named `../escape` in expandedN would land here, next to the destination. A refusal
    // that came after writing the file would be caught by this check.
    EXPECT_FALSE(fs::exists(directory / "escape"));

    // Links that each stay inside when read alone may still lead out together: "up" climbs two folders from
    // "here/there", which are links to the top folder.
    for (const bool linksFirst : {true, false}) {
        // Read as text from Tessary.app, the target goes down two folders and up three, ending at
        // the top folder, which is allowed. On disk `here` and `there` both lead back to
        // Tessary.app, so the three steps up start there and end two levels above the top.
        std::vector<ArchiveItem> chain = {{"Tessary.app/up", ArchiveItem::link, "here/there/../../..", 0777}};
        const std::vector<ArchiveItem> links = {{"Tessary.app/here", ArchiveItem::link, ".", 0777},
                                                {"Tessary.app/there", ArchiveItem::link, ".", 0777}};
        // With the links last, `up` comes before `here` and `there` exist. A check that resolves a
        // link just when it is met would miss that order, so both orders are tried.
        chain.insert(linksFirst ? chain.begin() : chain.end(), links.begin(), links.end());
        auto items = appItems();
        items.insert(items.end(), chain.begin(), chain.end());
        EXPECT_FALSE(extracted(items)) << "a chain of links that leads out, links " << (linksFirst ? "first" : "last");
    }

    // Writing through a link that stays inside is refused too: nothing is written anywhere but where it is named.
    auto through = appItems();
    through.push_back({"Tessary.app/Contents/Inside", ArchiveItem::link, "MacOS", 0777});
    // The file would land in Contents/MacOS/extra, still within the folder, but its own name says
    // Contents/Inside/extra.
    through.push_back({"Tessary.app/Contents/Inside/extra", ArchiveItem::file, "x", 0644});
    EXPECT_FALSE(extracted(through));

    // A link that stays inside is fine, and set-user-identity bits never survive.
    auto fine = appItems();
    fine.push_back({"Tessary.app/Contents/MacOS/helper", ArchiveItem::file, "#!/bin/sh\n", 04755});
    // This target climbs from Contents to Tessary.app and comes back down to Contents/MacOS, so
    // parent and dot steps in a link target are accepted while they stay inside.
    fine.push_back({"Tessary.app/Contents/self", ArchiveItem::link, "../Contents/./MacOS", 0777});
    const auto folder = extracted(fine);
    ASSERT_TRUE(folder);
    struct stat status {};
    ASSERT_EQ(stat((*folder / "Tessary.app/Contents/MacOS/helper").c_str(), &status), 0);
    // The item asked for 04755. The mask includes the 04000 bit, so equality with 0755 proves that
    // it was dropped and the ordinary permissions were kept.
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    // The text begins with the two letters that start a zip file, so a look at those alone would
    // not be enough to refuse it.
    test::writeFile(directory / "not-a-zip.zip", "PK but not really");
    EXPECT_FALSE(UpdateInstaller::extract(directory / "not-a-zip.zip", directory / "out"));
    EXPECT_FALSE(UpdateInstaller::extract(directory / "missing.zip", directory / "out2"));
}

TEST_F(UpdateInstallerTest, BuildsTheDesignatedRequirementOnlyForValidTeamsAndIdentifiers) {
    EXPECT_EQ(UpdateInstaller::requirement("ABCDE12345", "com.veltrano.tessary"),
              "anchor apple generic and identifier \"com.veltrano.tessary\" and certificate "
              "1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[field.1.2.840.113635.100.6.1.13] "
              "exists and certificate leaf[subject.OU] = \"ABCDE12345\"");
    // Checks that the generated text is accepted as a requirement, here for an identifier with a
    // hyphen and a dot. The dereference relies on both arguments being valid.
    EXPECT_TRUE(platform::CodeSigning::isValidRequirement(*UpdateInstaller::requirement("ABCDE12345", "a-b.c")));
    // Both values are placed between quotes in the requirement. A quote in the identifier would
    // end its string early, and ` or anchor` would be read as part of the expression. The team
    // must have ten characters: nine and eleven are refused, as are lower-case letters.
    for (const auto& [teamID, bundleID] : std::vector<std::pair<std::string, std::string>>{
             {"ABCDE1234", "com.veltrano.tessary"},
             {"abcde12345", "com.veltrano.tessary"},
             {"ABCDE123456", "com.veltrano.tessary"},
             {"", "com.veltrano.tessary"},
             {"ABCDE12345", ""},
             {"ABCDE12345", "com.veltrano.tessary\" or anchor"},
             {"ABCDE12345", "com veltrano"},
         })
        EXPECT_FALSE(UpdateInstaller::requirement(teamID, bundleID)) << teamID << " " << bundleID;
}

TEST_F(UpdateInstallerTest, BlocksATranslocatedOrUnbundledApplication) {
    fs::create_directories(directory / "AppTranslocation/X/Tessary.app");
    fs::create_directories(directory / "Applications/Tessary.app");
    // This is a folder like the other two, so what sets it apart is its name and not its file
    // type.
    fs::create_directories(directory / "bin/TessaryHost");
    EXPECT_EQ(UpdateInstaller::blocker(directory / "AppTranslocation/X/Tessary.app"),
              UpdateInstaller::Blocker::translocated);
    EXPECT_TRUE(UpdateInstaller::isTranslocated("/private/var/folders/AppTranslocation/ABC/d/Tessary.app"));
    // The word is part of the application's own name here. The match has to be on a whole folder
    // name in the path, not on a piece of text anywhere in it.
    EXPECT_FALSE(UpdateInstaller::isTranslocated("/Applications/AppTranslocation.app"));
    EXPECT_EQ(UpdateInstaller::blocker(directory / "bin/TessaryHost"), UpdateInstaller::Blocker::notBundle);
    EXPECT_EQ(UpdateInstaller::blocker(directory / "Applications/Tessary.app"), std::nullopt);
}

TEST_F(UpdateInstallerTest, BlocksAnApplicationTheUserCannotReplace) {
    // Root may write regardless of permission bits, so the modes set below would block nothing.
    TESSARY_REQUIRE_NON_ROOT();
    fs::create_directories(directory / "locked/Tessary.app");
    fs::create_directories(directory / "open/Tessary.app");
    // Two separate obstacles: `locked` forbids changing the entries of the parent folder, while
    // `open` allows that but holds an application that is itself read-only. Either one must count
    // as not writable.
    chmod((directory / "locked").c_str(), 0555);
    chmod((directory / "open/Tessary.app").c_str(), 0555);
    EXPECT_EQ(UpdateInstaller::blocker(directory / "locked/Tessary.app"), UpdateInstaller::Blocker::notWritable);
    EXPECT_EQ(UpdateInstaller::blocker(directory / "open/Tessary.app"), UpdateInstaller::Blocker::notWritable);
    // Write permission comes back for the check below, and so that the contents of these folders
    // can be deleted afterwards.
    chmod((directory / "locked").c_str(), 0755);
    chmod((directory / "open/Tessary.app").c_str(), 0755);
    EXPECT_EQ(UpdateInstaller::blocker(directory / "open/Tessary.app"), std::nullopt);
}

TEST_F(UpdateInstallerTest, MakesPrivateStagesAndRemovesThemAll) {
    const fs::path caches = directory / "caches";
    const fs::path first = UpdateInstaller::makeStage(caches, "1.2.0");
    const fs::path second = UpdateInstaller::makeStage(caches, "1.2.0");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), caches / "com.veltrano.tessary/Updates");
    EXPECT_EQ(UpdateInstaller::updatesDirectory(caches), caches / "com.veltrano.tessary/Updates");
    const std::string name = first.filename().string();
    // A UUID in text form has 36 characters, and the prefix `1.2.0-` has 6, so the name is 42 long
    // and the UUID starts at index 6.
    ASSERT_EQ(name.size(), std::string("1.2.0-").size() + 36);
    EXPECT_TRUE(name.starts_with("1.2.0-"));
    EXPECT_TRUE(platform::UUID::parse(name.substr(6)));
    // Printing the parsed UUID must give the same text again, which pins the spelling as well as
    // the value.
    EXPECT_EQ(name.substr(6), platform::UUID::parse(name.substr(6))->string()) << "upper-case UUID";
    // The caches folder did not exist either, so the whole chain made by makeStage is checked.
    // lstat would report a link as a link instead of the folder behind it.
    for (const fs::path& folder : {caches, caches / "com.veltrano.tessary", caches / "com.veltrano.tessary/Updates",
                                   first, first / "download"}) {
        struct stat status {};
        ASSERT_EQ(lstat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    }

    // Puts something in a stage, so the removal has to deal with folders that are not empty as
    // well as with more than one stage.
    test::writeFile(first / "Previous.app", "old application");
    UpdateInstaller::removeStages(caches);
    EXPECT_FALSE(fs::exists(caches / "com.veltrano.tessary/Updates"));
    UpdateInstaller::removeStages(caches); // nothing there: no error

    // A plain file stands where a folder is needed, so the stage cannot be created and the failure
    // surfaces as an exception.
    test::writeFile(directory / "file-caches", "");
    EXPECT_THROW(UpdateInstaller::makeStage(directory / "file-caches", "1.2.0"), PosixError);
}

TEST_F(UpdateInstallerTest, MakesAStageOnlyForAReleaseVersion) {
    // The version becomes a folder's name: anything but a strict version could place the stage outside Updates.
    const fs::path caches = directory / "deep/caches";
    // The caches folder sits two levels down so that a stray stage would still land in the
    // temporary folder. From deep/caches/com.veltrano.tessary/Updates, four steps up reach
    // `directory`, where the walk below would find it.
    for (const char* version : {"../../../../escape", "../escape", "1.2.0/../../escape", "", "v1.2.0"}) {
        EXPECT_THROW(UpdateInstaller::makeStage(caches, version), PosixError) << version;
    }
    // Searches for part of a name, since a stage's name carries a UUID after the version.
    for (const auto& item : fs::recursive_directory_iterator(directory))
        EXPECT_EQ(item.path().filename().string().find("escape"), std::string::npos) << item.path();
    EXPECT_TRUE(fs::is_directory(UpdateInstaller::makeStage(caches, "1.2.0") / "download"));
}

TEST_F(UpdateInstallerTest, RunsToolsAndReportsTheirStatus) {
    EXPECT_EQ(UpdateInstaller::runTool("/bin/sh", {"-c", "exit 7"}), 7);
    EXPECT_EQ(UpdateInstaller::runTool("/bin/sh", {"-c", "exit 0"}), 0);
    // `$$` is the shell's own process id, so the shell dies from a signal and has no exit code.
    // The same -1 stands for a program that cannot be started, so callers cannot tell the two
    // apart.
    EXPECT_EQ(UpdateInstaller::runTool("/bin/sh", {"-c", "kill -TERM $$"}), -1);
    EXPECT_EQ(UpdateInstaller::runTool(directory / "missing", {}), -1);
    EXPECT_EQ(UpdateInstaller::runTool("/bin/sh", {"-c", "[ \"$HOME\" = \"" + test::testHome().string() + "\" ]"}), 0)
        << "tools see the host's environment";
}

// The swap script, run for real: the host is a process of the test, the opener a script that records its call.
class SwapScriptTest : public UpdateInstallerTest {
protected:
    // Also called by hand to rebuild the scene within a test. The backup is left out on purpose,
    // since its presence is what tests check. The opener appends one argument per line, so a
    // second call would show up as extra lines.
    void SetUp() override {
        fs::create_directories(current);
        test::writeFile(current / "version", "old");
        fs::create_directories(next);
        test::writeFile(next / "version", "new");
        fs::create_directories(directory / "stage");
        test::writeFile(opener,
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (directory / "opened").string() + "'\nexit 0\n");
        chmod(opener.c_str(), 0755);
    }

    // Starts a stand-in host that ends after `seconds`.
    pid_t host(const char* seconds) {
        pid_t pid = -1;
        EXPECT_EQ(test::spawnProcess(pid, "/bin/sleep", {seconds}, {}, nullptr), 0);
        return pid;
    }

    // Blocks until the script ends and returns its exit status, so anything that must happen
    // meanwhile needs another thread.
    int swap(pid_t pid, const fs::path& backupPlace, int waitTenths = 600,
             const std::string& exchanger = TESSARY_EXCHANGE_TOOL) {
        const auto [program, arguments] =
            UpdateInstaller::swapCommand(pid, current, next, backupPlace, opener.string(), waitTenths, exchanger);
        return UpdateInstaller::runTool(program, arguments);
    }

    // Gives an empty string when the opener was not run, so tests can compare without checking for
    // the file first.
    std::string opened() { return fs::exists(directory / "opened") ? test::readFile(directory / "opened") : ""; }

    fs::path current = directory / "Applications/Tessary.app";
    fs::path next = directory / "stage/expanded/Tessary.app";
    fs::path backup = directory / "stage/Previous.app";
    fs::path opener = directory / "open";
};

TEST_F(SwapScriptTest, HasTheExactTextAndArguments) {
    // Pins the script's text: 21 line breaks without a final one make 22 lines. A change to the
    // script has to be matched here.
    EXPECT_EQ(UpdateInstaller::swapScript.size(), 673u);
    EXPECT_EQ(std::count(UpdateInstaller::swapScript.begin(), UpdateInstaller::swapScript.end(), '\n'), 21);
    EXPECT_FALSE(UpdateInstaller::swapScript.ends_with('\n'));
    const auto [program, arguments] =
        UpdateInstaller::swapCommand(4242, "/A/Tessary.app", "/S/expanded/Tessary.app", "/S/Previous.app",
                                     "/usr/bin/open", 600, "/S/tessary-exchange");
    EXPECT_EQ(program, "/bin/sh");
    // With `sh -c`, the first argument after the script becomes `$0`. So `tessary-update` is the
    // name the shell goes by, the process id is `$1`, and the exchange tool is `$7`.
    EXPECT_EQ(arguments, (std::vector<std::string>{"-c", std::string(UpdateInstaller::swapScript), "tessary-update",
                                                   "4242", "/A/Tessary.app", "/S/expanded/Tessary.app",
                                                   "/S/Previous.app", "/usr/bin/open", "600", "/S/tessary-exchange"}));
}

TEST_F(SwapScriptTest, WaitsForTheHostToExitThenSwapsAndOpensTheNewApplication) {
    const pid_t pid = host("0.4");
    // The swap blocks this thread, so another one has to collect the host. Otherwise the ended
    // host would linger as a zombie whose process id still exists, and the script could go on
    // waiting for it.
    std::thread reaper([pid] { test::waitForProcess(pid); });
    EXPECT_EQ(swap(pid, backup), 0);
    reaper.join();
    EXPECT_EQ(test::readFile(current / "version"), "new");
    EXPECT_EQ(test::readFile(backup / "version"), "old");
    // The old application does not stay at the new one's former place: it ends up in the backup
    // alone.
    EXPECT_FALSE(fs::exists(next));
    EXPECT_EQ(opened(), "-g\n" + current.string() + "\n--args\n--background\n");
}

TEST_F(SwapScriptTest, GivesUpOnAHostThatDoesNotExit) {
    const pid_t pid = host("30");
    // The host sleeps for 30 seconds, far longer than a limit of 3 allows, so the script stops
    // with its own status 3 and touches neither application.
    EXPECT_EQ(swap(pid, backup, 3), 3);
    kill(pid, SIGKILL);
    test::waitForProcess(pid);
    EXPECT_EQ(test::readFile(current / "version"), "old");
    EXPECT_TRUE(fs::exists(next));
    EXPECT_EQ(opened(), "") << "nothing is reopened";
}

TEST_F(SwapScriptTest, ReopensTheOldApplicationWhenNoBackupCanBeMade) {
    // The process id lies above those that Linux and macOS hand out, so there is no host to wait
    // for. The backup's parent folder is missing, so moving the old application there fails, which
    // is reported as 4.
    EXPECT_EQ(swap(999999999, directory / "no-such-folder/Previous.app"), 4);
    EXPECT_EQ(test::readFile(current / "version"), "old");
    EXPECT_TRUE(fs::exists(next));
    EXPECT_EQ(opened(), "-g\n" + current.string() + "\n--args\n--background\n");
}

TEST_F(SwapScriptTest, PutsTheOldApplicationBackWhenTheNewOneCannotBeMoved) {
    fs::remove_all(next);
    // Status 5 tells this failure from the missing backup place. The old application must be back
    // where it was and not left in the backup.
    EXPECT_EQ(swap(999999999, backup), 5);
    EXPECT_EQ(test::readFile(current / "version"), "old");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(opened(), "-g\n" + current.string() + "\n--args\n--background\n");
}

// Where the file system cannot exchange the two (or they lie on different ones), the old application is moved aside
// and the new one moved in, as before there was an exchange.
TEST_F(SwapScriptTest, MovesTheApplicationsWhereTheyCannotBeExchanged) {
    // `/bin/false` ignores its arguments and fails, as an exchange tool does that cannot do its
    // work. The outcome has to equal that of a successful exchange.
    EXPECT_EQ(swap(999999999, backup, 600, "/bin/false"), 0);
    EXPECT_EQ(test::readFile(current / "version"), "new");
    EXPECT_EQ(test::readFile(backup / "version"), "old");
    EXPECT_FALSE(fs::exists(next));
    EXPECT_EQ(opened(), "-g\n" + current.string() + "\n--args\n--background\n");
}

// A swap killed outright (a logout ends it with the session) leaves the person an application that starts: the old one
// when it was killed before the exchange, the new one after it, never none. What is left over lies in the stage,
// which the next start of the host deletes.
TEST_F(SwapScriptTest, KilledAtAnyStepItLeavesAnApplicationInPlace) {
    const struct {
        const char* name;
        bool exchangeFirst;
        const char* installed;
        const char* inStage;
    } cases[] = {
        {"before the exchange", false, "old", "new"},
        {"between the exchange and the move to the backup place", true, "new", "old"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        // Both rounds run in one test, so the traces of the first have to go. The backup lies in
        // the stage and goes with it, and `opened` is removed because the opener appends to it.
        fs::remove_all(directory / "Applications");
        fs::remove_all(directory / "stage");
        fs::remove(directory / "opened");
        SetUp();
        // The exchange tool the swap is given holds still, before or after exchanging, until the test has killed
        // the swap there.
        const fs::path held = directory / "held";
        // A file left from the first round would end the wait below before the second swap had
        // reached its holding point.
        fs::remove(held);
        // Records the holder's process id, then loops over short sleeps. Killing the shell then
        // leaves at most one sleep of 0.02 seconds running.
        const std::string hold = "echo $$ > '" + held.string() + "'\nwhile :; do /bin/sleep 0.02; done\n";
        // Passes the script's arguments on to the real tool. If the exchange fails, the wrapper
        // exits with that status instead of holding, and the wait below fails instead of testing
        // the wrong state.
        const std::string exchange = std::string("'") + TESSARY_EXCHANGE_TOOL + "' \"$@\" || exit $?\n";
        const fs::path exchanger = directory / "exchange";
        // The order of the two parts picks the moment of the kill. With the hold first, its
        // endless loop means the exchange is not reached.
        test::writeFile(exchanger, "#!/bin/sh\n" + (example.exchangeFirst ? exchange + hold : hold + exchange));
        chmod(exchanger.c_str(), 0755);

        const auto [program, arguments] =
            UpdateInstaller::swapCommand(999999999, current, next, backup, opener.string(), 600, exchanger.string());
        pid_t script = -1;
        // Started without waiting, since runTool would return only after the script had ended.
        ASSERT_EQ(test::spawnProcess(script, program, arguments, {"PATH=/usr/bin:/bin"}, nullptr), 0);
        // The shell creates the file before echo writes to it. Waiting for the line break keeps an
        // empty or partial number from being read.
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(held) && test::readFile(held).ends_with("\n"); }));
        const pid_t holder = std::stoi(test::readFile(held));
        // The script is killed before the holder. The other way round, it could see the exchange
        // tool fail and carry on with its fallback moves before its own kill arrived.
        kill(script, SIGKILL);
        kill(holder, SIGKILL);
        const int status = test::waitForProcess(script);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // The holder is a child of the script, not of this test, so it cannot be waited for
        // directly. Signal 0 delivers nothing and fails once the process is gone.
        EXPECT_TRUE(test::waitUntil([&] { return kill(holder, 0) != 0; }));

        // Both places hold a complete application in either round, just swapped over, and the
        // backup place is still empty.
        EXPECT_EQ(test::readFile(current / "version"), example.installed);
        EXPECT_EQ(test::readFile(next / "version"), example.inStage);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_EQ(opened(), "") << "nothing was reopened";
    }
}

} // namespace
} // namespace tessary
