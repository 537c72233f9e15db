#include "platform/CodeSigning.h"
#include "tests/support/TestSupport.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* team = "ABCDE12345";
constexpr const char* identifier = "com.veltrano.tessary";

std::string requirementFor(const std::string& bundleID, const std::string& teamID) {
    return "anchor apple generic and identifier \"" + bundleID +
           "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
           teamID + "\"";
}

// A small application package, signed with a key of its own, and a trust store that holds that key.
class CodeSigningTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(app / "Contents/MacOS");
        fs::create_directories(app / "Contents/Resources/runtime");
        test::writeFile(app / "Contents/Info.plist", "<plist><dict/></plist>\n");
        test::writeFile(app / "Contents/MacOS/TessaryHost", "#!/bin/sh\nexit 0\n");
        chmod((app / "Contents/MacOS/TessaryHost").c_str(), 0755);
        test::writeFile(app / "Contents/Resources/runtime/cli.js", std::string(300000, 'j'));
        test::writeFile(app / "Contents/Resources/empty", "");
        fs::create_symlink("runtime/cli.js", app / "Contents/Resources/cli");
        publicKey = CodeSigning::generateKey(directory / "release.pem");
        trust = TrustStore({{team, publicKey}});
        CodeSigning::sign(app, identifier, team, directory / "release.pem");
    }

    test::TempDir temporary;
    fs::path directory = temporary.path();
    fs::path app = directory / "Tessary.app";
    std::array<std::uint8_t, 32> publicKey{};
    TrustStore trust;
};

TEST_F(CodeSigningTest, ASignedPackageVerifiesAndNamesItsSigner) {
    std::string problem;
    const auto signedCode = CodeSigning::verify(app, trust, &problem);
    ASSERT_TRUE(signedCode) << problem;
    EXPECT_EQ(signedCode->identifier, identifier);
    EXPECT_EQ(signedCode->team, team);
    EXPECT_TRUE(CodeSigning::satisfies(app, requirementFor(identifier, team), trust));
    EXPECT_TRUE(CodeSigning::assess(app, trust));
    EXPECT_EQ(CodeSigning::teamIdentifier(app, trust), team);
    EXPECT_EQ(CodeSigning::publicKey(directory / "release.pem"), publicKey);

    // Signing again replaces the signature instead of signing the old one.
    CodeSigning::sign(app, identifier, team, directory / "release.pem");
    EXPECT_TRUE(CodeSigning::verify(app, trust));
}

TEST_F(CodeSigningTest, AnyChangeToThePackageIsRefused) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> change;
    } changes[] = {
        {"a flipped byte in the executable",
         [](const fs::path& package) {
             std::fstream file(package / "Contents/MacOS/TessaryHost", std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(3);
             file.put('X');
         }},
        {"a flipped byte deep in a large file",
         [](const fs::path& package) {
             std::fstream file(package / "Contents/Resources/runtime/cli.js",
                               std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(299999);
             file.put('k');
         }},
        {"a flipped byte in Info.plist",
         [](const fs::path& package) { test::writeFile(package / "Contents/Info.plist", "<plist><dict/></plisT>\n"); }},
        {"a byte added to an empty file",
         [](const fs::path& package) { test::writeFile(package / "Contents/Resources/empty", "x"); }},
        {"an added file", [](const fs::path& package) { test::writeFile(package / "Contents/MacOS/extra", ""); }},
        {"an added hidden file", [](const fs::path& package) { test::writeFile(package / ".hidden", ""); }},
        {"an added file beside the signature",
         [](const fs::path& package) { test::writeFile(package / "Contents/_CodeSignature/extra", ""); }},
        {"an added empty folder", [](const fs::path& package) { fs::create_directory(package / "Contents/Plugins"); }},
        {"a removed file", [](const fs::path& package) { fs::remove(package / "Contents/Resources/empty"); }},
        {"a removed folder", [](const fs::path& package) { fs::remove_all(package / "Contents/Resources/runtime"); }},
        {"a changed mode",
         [](const fs::path& package) { chmod((package / "Contents/MacOS/TessaryHost").c_str(), 0775); }},
        {"a file replaced by a link to the same bytes",
         [](const fs::path& package) {
             fs::rename(package / "Contents/Info.plist", package / "Contents/Info.real");
             fs::create_symlink("Info.real", package / "Contents/Info.plist");
         }},
        {"a link pointed elsewhere",
         [](const fs::path& package) {
             fs::remove(package / "Contents/Resources/cli");
             fs::create_symlink("/bin/sh", package / "Contents/Resources/cli");
         }},
        {"a removed signature",
         [](const fs::path& package) { fs::remove(package / "Contents/_CodeSignature/CodeSignature"); }},
        {"an edited manifest",
         [](const fs::path& package) {
             std::string manifest = test::readFile(package / "Contents/_CodeSignature/CodeResources");
             manifest.replace(manifest.find("TessaryHost"), 11, "TessaryHosT");
             test::writeFile(package / "Contents/_CodeSignature/CodeResources", manifest);
         }},
        {"a garbled signature",
         [](const fs::path& package) {
             test::writeFile(package / "Contents/_CodeSignature/CodeSignature", std::string(128, 'z') + "\n");
         }},
    };
    for (const auto& change : changes) {
        const fs::path copy = directory / "copy.app";
        fs::remove_all(copy);
        fs::copy(app, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ASSERT_TRUE(CodeSigning::verify(copy, trust)) << "the copy verifies before: " << change.what;
        change.change(copy);
        std::string problem;
        EXPECT_FALSE(CodeSigning::verify(copy, trust, &problem)) << change.what;
        EXPECT_FALSE(CodeSigning::satisfies(copy, requirementFor(identifier, team), trust)) << change.what;
        EXPECT_FALSE(CodeSigning::assess(copy, trust)) << change.what;
        EXPECT_FALSE(problem.empty()) << change.what;
    }
}

// A validly signed manifest may still name what no folder can hold. The refusal must say why: a NUL byte in a
// listed path once cut the message that named it to nothing.
TEST_F(CodeSigningTest, ASignedManifestListingImpossiblePathsIsRefusedWithAReason) {
    const fs::path folder = app / std::string(CodeSigning::signatureFolder);
    const std::string manifest = test::readFile(folder / std::string(CodeSigning::manifestName));
    for (const char* replacement : {"\\u0000Contents", ""}) {
        std::string edited = manifest;
        const std::string listed = "\"path\": \"Contents\"";
        ASSERT_NE(edited.find(listed), std::string::npos);
        edited.replace(edited.find(listed), listed.size(), std::string("\"path\": \"") + replacement + "\"");
        test::writeFile(folder / std::string(CodeSigning::manifestName), edited);
        test::writeFile(folder / std::string(CodeSigning::signatureName),
                        CodeSigning::signatureText(edited, directory / "release.pem"));
        std::string problem;
        EXPECT_FALSE(CodeSigning::verify(app, trust, &problem)) << replacement;
        EXPECT_EQ(problem, "a path in the manifest is malformed") << replacement;
    }
    // The same signing of the unchanged manifest passes, so the refusals above are the paths'.
    test::writeFile(folder / std::string(CodeSigning::manifestName), manifest);
    test::writeFile(folder / std::string(CodeSigning::signatureName),
                    CodeSigning::signatureText(manifest, directory / "release.pem"));
    EXPECT_TRUE(CodeSigning::verify(app, trust));
}

TEST_F(CodeSigningTest, OnlyATrustedKeyOfTheNamedTeamAndTheRequiredIdentifierPass) {
    const auto otherKey = CodeSigning::generateKey(directory / "other.pem");
    const TrustStore otherKeyForTeam({{team, otherKey}});
    const TrustStore keyForOtherTeam({{"ZZZZZ99999", publicKey}});
    EXPECT_FALSE(CodeSigning::verify(app, otherKeyForTeam));
    EXPECT_FALSE(CodeSigning::verify(app, keyForOtherTeam));
    EXPECT_FALSE(CodeSigning::verify(app, TrustStore()));
    EXPECT_FALSE(CodeSigning::teamIdentifier(app, otherKeyForTeam)) << "an untrusted signer names no team";
    const TrustStore both({{team, otherKey}, {team, publicKey}});
    EXPECT_TRUE(CodeSigning::verify(app, both)) << "a team may have several keys";

    EXPECT_FALSE(CodeSigning::satisfies(app, requirementFor("com.example.other", team), trust));
    EXPECT_FALSE(CodeSigning::satisfies(app, requirementFor(identifier, "ZZZZZ99999"), trust));
    EXPECT_FALSE(CodeSigning::satisfies(app, requirementFor(identifier, "ABCDE1234"), trust));

    // A package signed by the other key as the same team does not pass with the first key alone.
    CodeSigning::sign(app, identifier, team, directory / "other.pem");
    EXPECT_FALSE(CodeSigning::verify(app, trust));
    EXPECT_TRUE(CodeSigning::verify(app, otherKeyForTeam));

    EXPECT_FALSE(CodeSigning::verify(directory / "missing.app", trust));
    fs::create_symlink(app, directory / "link.app");
    EXPECT_FALSE(CodeSigning::verify(directory / "link.app", otherKeyForTeam)) << "the package itself is no link";
}

TEST_F(CodeSigningTest, UnderstandsOnlyTheDesignatedRequirementForm) {
    EXPECT_TRUE(CodeSigning::isValidRequirement(requirementFor(identifier, team)));
    const auto parsed = CodeSigning::parseRequirement(requirementFor("a.b-c", "0123456789"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->identifier, "a.b-c");
    EXPECT_EQ(parsed->team, "0123456789");
    const std::string refused[] = {
        "",
        "anchor apple",
        requirementFor(identifier, "ABCDE1234"),
        requirementFor(identifier, "abcde12345"),
        requirementFor(identifier, "ABCDE123456"),
        requirementFor("", team),
        requirementFor("com.x\" or anchor trusted", team),
        requirementFor(identifier, team) + " or true",
        "identifier \"com.veltrano.tessary\"",
        "anchor apple generic and identifier \"com.veltrano.tessary\"",
    };
    for (const auto& text : refused)
        EXPECT_FALSE(CodeSigning::isValidRequirement(text)) << text;
    EXPECT_FALSE(CodeSigning::satisfies(app, "anchor apple generic", trust));
}

TEST_F(CodeSigningTest, SigningRefusesBadTeamsIdentifiersAndKeys) {
    EXPECT_THROW(CodeSigning::sign(app, identifier, "ABCDE1234", directory / "release.pem"), std::runtime_error);
    EXPECT_THROW(CodeSigning::sign(app, identifier, "abcde12345", directory / "release.pem"), std::runtime_error);
    EXPECT_THROW(CodeSigning::sign(app, "com veltrano", team, directory / "release.pem"), std::runtime_error);
    test::writeFile(directory / "not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    EXPECT_THROW(CodeSigning::sign(app, identifier, team, directory / "not-a-key.pem"), std::runtime_error);
    EXPECT_THROW(CodeSigning::generateKey(directory / "release.pem"), std::runtime_error) << "never over a key";
    struct stat status {};
    ASSERT_EQ(stat((directory / "release.pem").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    fs::create_directories(directory / "NoContents.app");
    EXPECT_THROW(CodeSigning::sign(directory / "NoContents.app", identifier, team, directory / "release.pem"),
                 std::runtime_error);
}

TEST_F(CodeSigningTest, ReadsTrustStoresLineByLineAndIgnoresAStoreOthersMayWrite) {
    const TrustStore::Signer signer{team, publicKey};
    const std::string good = TrustStore::line(signer);
    test::writeFile(directory / "trusted-signers",
                    "# release keys\n\n" + good + "\nabcde12345 ed25519 00\nZZZZZ99999 rsa " + good.substr(19) +
                        "\nZZZZZ99999 ed25519 " + good.substr(19, 63) + "\n  " + good + "  \r\n");
    chmod((directory / "trusted-signers").c_str(), 0644);
    TrustStore store;
    store.addFile(directory / "trusted-signers", true);
    EXPECT_EQ(store.signers(), (std::vector<TrustStore::Signer>{signer, signer}));

    chmod((directory / "trusted-signers").c_str(), 0664);
    TrustStore groupWritable;
    groupWritable.addFile(directory / "trusted-signers", true);
    EXPECT_TRUE(groupWritable.empty());
    TrustStore shipped;
    shipped.addFile(directory / "trusted-signers", false);
    EXPECT_FALSE(shipped.empty());

    TrustStore missing;
    missing.addFile(directory / "nothing-here", true);
    EXPECT_TRUE(missing.empty());

    EXPECT_EQ(TrustStore::userLocation(), fs::path(getenv("XDG_CONFIG_HOME")) / "tessary/trusted-signers");
    EXPECT_EQ(TrustStore::shippedLocation("/A/Tessary.app"), "/A/Tessary.app/Contents/Resources/trusted-signers");
}

TEST(CodeSigningTeams, ATeamIsTenUpperCaseLettersOrDigits) {
    EXPECT_TRUE(isTeamIdentifier("ABCDE12345"));
    EXPECT_TRUE(isTeamIdentifier("0000000000"));
    for (const char* text : {"ABCDE1234", "ABCDE123456", "abcde12345", "ABCDE-1234", "", "ABCDE 1234"})
        EXPECT_FALSE(isTeamIdentifier(text)) << text;
}

TEST(CodeSigningTeams, AnIdentifierIsAsciiLettersDigitsDotsOrHyphens) {
    for (const char* text : {"com.veltrano.tessary", "a-b.c", "A", "0"})
        EXPECT_TRUE(isCodeIdentifier(text)) << text;
    for (const char* text : {"", "com.veltrano tessary", "com_veltrano", "com/veltrano", "com\"x", "caf\xc3\xa9"})
        EXPECT_FALSE(isCodeIdentifier(text)) << text;
}

} // namespace
} // namespace tessary::platform
