// The whole check of a downloaded package, from a real zip archive of a real signed package to the assessment
// tool's answer.

#include "core/updates/UpdateInstaller.h"
#include "tests/core/updates/UpdateArchive.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::ArchiveItem;

// Signs the packages, labels the key in the trust store and is the default team passed to
// `prepare`, so these agree unless a case changes one.
constexpr const char* team = "ABCDE12345";

// The two values go into the XML without escaping, so they must not contain markup characters.
// CFBundleVersion stays at 42 throughout, so the version that the tests see change is the short
// one.
std::string infoPlist(const std::string& identifier, const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string><key>CFBundleShortVersionString</key><string>" + version +
           "</string><key>CFBundleVersion</key><string>42</string></dict></plist>\n";
}

// Every item under `root`, named from `root`'s parent, for an archive that holds the folder itself.
std::vector<ArchiveItem> itemsOf(const fs::path& root) {
    // The iterator below yields what is inside `root` but not `root` itself, so its item is added
    // first.
    std::vector<ArchiveItem> items{{root.filename().string() + "/", ArchiveItem::directory, "", 0755}};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // For a root of build1/Tessary.app, its Info.plist gets the name
        // `Tessary.app/Contents/Info.plist`.
        const std::string name = entry.path().lexically_relative(root.parent_path()).string();
        struct stat status {};
        lstat(entry.path().c_str(), &status);
        // Links have to be tested first, because is_directory follows a link and would report one
        // to a folder as a folder.
        if (entry.is_symlink())
            items.push_back({name, ArchiveItem::link, fs::read_symlink(entry.path()).string(), 0777});
        else if (entry.is_directory())
            items.push_back({name + "/", ArchiveItem::directory, "", status.st_mode & 07777});
        else
            items.push_back({name, ArchiveItem::file, test::readFile(entry.path()), status.st_mode & 07777});
    }
    // The iterator's order is unspecified. Sorting makes it stable and puts a folder before its
    // contents, since `Tessary.app/` is a prefix of their names.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return items;
}

// Works through a complete update check: a key made for the test signs a small application, which
// is zipped into a stage and given to `prepare`. The verifier's loaded trust and the store on disk
// are separate, so a test can change one without the other.
class UpdatePrepareTest : public ::testing::Test {
protected:
    void SetUp() override {
        releaseKey = directory / "release.pem";
        // The key pair has to exist before the trust store is written, because the store's line
        // ties the team to this public key.
        const auto publicKey = platform::CodeSigning::generateKey(releaseKey);
        // The user's trust store: the assessment tool, a process of its own, reads it from the same HOME.
        const fs::path store = platform::TrustStore::userLocation();
        fs::create_directories(store.parent_path());
        test::writeFile(store, platform::TrustStore::line({team, publicKey}) + "\n");
        chmod(store.c_str(), 0644);
        // Loads the key into this process. Deleting the file later does not take it out of the
        // verifier again, which one test depends on.
        verifier.trust.addFile(store, true);
        verifier.assessor = TESSARY_BINARY_DIR "/tools/tessary-assess";
        stage = UpdateInstaller::makeStage(directory / "caches", "1.2.0");
    }
    // The store lies in the test's HOME and not in the temporary folder, so it would outlast the
    // test. Removing a file that is already gone is no error, as when a test has deleted it
    // itself.
    void TearDown() override { fs::remove(platform::TrustStore::userLocation()); }

    // A signed package of `version` in the stage's download folder, changed by `tamper` after signing.
    UpdateDownload package(const std::string& version, const std::string& identifier = "com.veltrano.tessary",
                           const std::function<void(const fs::path&)>& tamper = nullptr,
                           const fs::path* key = nullptr) {
        // The number keeps packages apart, so a table can build many of them before the first is
        // checked.
        const fs::path build = directory / ("build" + std::to_string(++packages)) / "Tessary.app";
        fs::create_directories(build / "Contents/MacOS");
        fs::create_directories(build / "Contents/Resources/runtime");
        test::writeFile(build / "Contents/Info.plist", infoPlist(identifier, version));
        test::writeFile(build / "Contents/MacOS/TessaryHost", "#!/bin/sh\necho " + version + "\n");
        chmod((build / "Contents/MacOS/TessaryHost").c_str(), 0755);
        test::writeFile(build / "Contents/Resources/runtime/cli.js", "// cli\n");
        // The target is relative to Contents/Resources, where the link lies, and gives the signed
        // bundle a link as well as plain files.
        fs::create_symlink("runtime/cli.js", build / "Contents/Resources/cli.js");
        // Signing comes after all the contents are written and before `tamper`, so a change made
        // by `tamper` is one the signature does not cover.
        platform::CodeSigning::sign(build, identifier, team, key != nullptr ? *key : releaseKey);
        if (tamper)
            tamper(build);
        const fs::path zip = stage / "download" / ("Tessary-" + std::to_string(packages) + ".zip");
        test::writeZip(zip, itemsOf(build));
        // Apart from the version and the path, the fields are the same for all packages, so
        // differing results do not come from them.
        return UpdateDownload{version, "linux-x64", zip.string(), "00", 1, "signed", "abc"};
    }

    // An accepted package gives an empty optional, so a case that should fail but passes shows up
    // as a mismatch instead of an exception.
    std::optional<L10nKey> failure(const UpdateResult<fs::path>& result) {
        if (const auto* failed = std::get_if<UpdateFailure>(&result))
            return failed->verificationKey();
        return std::nullopt;
    }

    UpdateResult<fs::path> prepare(const UpdateDownload& download, std::optional<std::string> current = "1.1.0",
                                   const std::string& teamID = team) {
        // Calls in one test share a stage, and files of the previous package would otherwise be in
        // the way of the next extraction.
        fs::remove_all(stage / "expanded");
        return UpdateInstaller::prepare(download, stage, current, teamID, verifier);
    }

    test::TempDir temporary;
    fs::path directory = temporary.path();
    fs::path releaseKey;
    fs::path stage;
    // Starts with its first two parts empty. SetUp fills in the trust and the assessor before a
    // test body runs.
    UpdateInstaller::Verifier verifier{{}, {}, UpdateModule::linked()};
    int packages = 0;
};

TEST_F(UpdatePrepareTest, AcceptsANewerPackageSignedByTheTeamAndIntact) {
    const auto result = prepare(package("1.2.0"));
    // The message is built only when the assertion fails, so reading the failure out of the result
    // does not throw on success.
    ASSERT_TRUE(std::holds_alternative<fs::path>(result))
        << std::get<UpdateFailure>(result).describe(HostLanguage::english);
    EXPECT_EQ(std::get<fs::path>(result), stage / "expanded/Tessary.app");
    EXPECT_EQ(UpdateInstaller::bundleInfo(std::get<fs::path>(result))->version, "1.2.0");
    EXPECT_TRUE(std::holds_alternative<fs::path>(prepare(package("1.2.0"), "dev")))
        << "a running version that is no release version sets no bound";
    // Without a known running version there is nothing to compare with, and the package is
    // accepted too.
    EXPECT_TRUE(std::holds_alternative<fs::path>(prepare(package("1.2.0"), std::nullopt)));
}

TEST_F(UpdatePrepareTest, RefusesEachFailedCheckWithItsOwnReason) {
    const fs::path otherKey = directory / "other.pem";
    // This key is left out of the trust store, so a package signed with it names the right team
    // and is intact but must still be refused.
    platform::CodeSigning::generateKey(otherKey);
    // Overwrites the third byte, turning `#!/bin/sh` into `#!?bin/sh`. The file keeps its length,
    // so the change shows in the contents alone. Opening for both reading and writing keeps the
    // rest of the file from being truncated.
    const auto flipByte = [](const fs::path& app) {
        std::fstream file(app / "Contents/MacOS/TessaryHost", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2);
        file.put('?');
    };
    const auto addFile = [](const fs::path& app) { test::writeFile(app / "Contents/MacOS/payload", "x"); };
    const auto removeFile = [](const fs::path& app) { fs::remove(app / "Contents/Resources/runtime/cli.js"); };
    UpdateDownload notAZip = package("1.2.0");
    // Replaces the zip of an otherwise valid download, so extraction is the step that fails.
    test::writeFile(notAZip.path, "not an archive");

    // Apart from the broken archive, a case departs from the accepted package in one respect, and
    // the key tells which check stopped it. Versions compare by number: 1.10.0 is newer than
    // 1.2.0, although it sorts before it as text.
    const struct {
        const char* what;
        UpdateDownload download;
        std::optional<std::string> current;
        std::string teamID;
        L10nKey key;
    } cases[] = {
        {"an archive that is none", notAZip, "1.1.0", team, L10nKey::verifyExtract},
        {"the same version", package("1.2.0"), "1.2.0", team, L10nKey::verifyBundle},
        {"an older version", package("1.2.0"), "1.10.0", team, L10nKey::verifyBundle},
        {"another version than downloaded",
         [&] {
             auto download = package("1.2.0");
             // The bundle inside still says 1.2.0. It is newer than the running 1.1.0, so the
             // mismatch with the announced version is what gets it refused.
             download.version = "1.3.0";
             return download;
         }(),
         "1.1.0", team, L10nKey::verifyBundle},
        {"a version with a leading v", package("v1.2.0"), "1.1.0", team, L10nKey::verifyBundle},
        {"another bundle identifier", package("1.2.0", "com.example.other"), "1.1.0", team, L10nKey::verifyBundle},
        {"a team of nine characters", package("1.2.0"), "1.1.0", "ABCDE1234", L10nKey::verifySignature},
        {"a team in lower case", package("1.2.0"), "1.1.0", "abcde12345", L10nKey::verifySignature},
        {"another team than the running one", package("1.2.0"), "1.1.0", "ZZZZZ99999", L10nKey::verifySignature},
        {"an untrusted key", package("1.2.0", "com.veltrano.tessary", nullptr, &otherKey), "1.1.0", team,
         L10nKey::verifySignature},
        {"a flipped byte", package("1.2.0", "com.veltrano.tessary", flipByte), "1.1.0", team, L10nKey::verifySignature},
        {"an added file", package("1.2.0", "com.veltrano.tessary", addFile), "1.1.0", team, L10nKey::verifySignature},
        {"a removed file", package("1.2.0", "com.veltrano.tessary", removeFile), "1.1.0", team,
         L10nKey::verifySignature},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(failure(prepare(testCase.download, testCase.current, testCase.teamID)), testCase.key)
            << testCase.what;
}

TEST_F(UpdatePrepareTest, TheAssessmentToolHasTheLastWord) {
    // The key is trusted by the host's checks but not by the assessment, which reads only the stores it finds.
    fs::remove(platform::TrustStore::userLocation());
    // The verifier still holds the key it loaded in SetUp, so the signature check passes and the
    // refusal comes from the separate tool.
    EXPECT_EQ(failure(prepare(package("1.2.0"))), L10nKey::verifyGatekeeper);
    // A tool that cannot be run counts as a refusal, not as a check to skip.
    verifier.assessor = directory / "missing-tool";
    EXPECT_EQ(failure(prepare(package("1.2.0"))), L10nKey::verifyGatekeeper);
}

TEST_F(UpdatePrepareTest, MatchesOnlyThisApplicationAtTheDownloadedVersion) {
    // This bundle holds nothing but its Info.plist and is unsigned, so `matches` is tested on
    // identifier and version alone.
    const fs::path app = directory / "Tessary.app";
    fs::create_directories(app / "Contents");
    // The bundle version must equal the expected one as text, so 1.2.00 does not match 1.2.0, and
    // it must have the strict three-part form, so 1.2 fails even against itself. A valid running
    // version has to be older, not equal, while an invalid one sets no limit. The identifier is
    // compared with regard to case.
    const struct {
        std::string identifier, bundleVersion, expected;
        std::optional<std::string> current;
        bool matches;
    } cases[] = {
        {"com.veltrano.tessary", "1.2.0", "1.2.0", "1.1.9", true},
        {"com.veltrano.tessary", "1.2.0", "1.2.0", "not-a-version", true},
        {"com.veltrano.tessary", "1.2.0", "1.2.0", "1.2.0", false},
        {"com.veltrano.tessary", "1.2.0", "1.2.0", "2.0.0", false},
        {"com.veltrano.tessary", "v1.2.0", "v1.2.0", std::nullopt, false},
        {"com.veltrano.tessary", "1.2", "1.2", std::nullopt, false},
        {"com.veltrano.tessary", "1.2.0", "1.2.00", std::nullopt, false},
        {"com.veltrano.Tessary", "1.2.0", "1.2.0", std::nullopt, false},
    };
    for (const auto& testCase : cases) {
        test::writeFile(app / "Contents/Info.plist", infoPlist(testCase.identifier, testCase.bundleVersion));
        EXPECT_EQ(UpdateInstaller::matches(app, testCase.expected, testCase.current), testCase.matches)
            << testCase.identifier << " " << testCase.bundleVersion << " " << testCase.current.value_or("-");
    }
    test::writeFile(app / "Contents/Info.plist", "not a property list");
    // An unreadable property list gives no bundle information, and `matches` then answers false
    // instead of throwing.
    EXPECT_FALSE(UpdateInstaller::bundleInfo(app));
    EXPECT_FALSE(UpdateInstaller::matches(app, "1.2.0", std::nullopt));
}

} // namespace
} // namespace tessary
