/*
 * Checks the built development package on disk and by running its programs, with no host started.
 * The first two tests read the package: its property list, receipt, resource files and icon
 * header, then its binaries, compared with those of the build. The last two run the package's
 * interpreter and its command-line launcher as child processes and judge them by exit status and
 * output. Each launched program gets the environment of a TestUser, made anew for each interpreter
 * case and shared by the launcher's runs.
 */
#include "core/base/HostPaths.h"
#include "platform/Bundle.h"
#include "tests/e2e/support/E2ESupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;

// True for a regular file that owner, group and others may all execute: mode 0755 passes, while
// 0744 leaves only 0100 of the mask and fails. stat follows links, so a link to such a file passes
// too, and a path that cannot be read gives false.
bool executableFile(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) == 0111;
}

TEST(DevelopmentPackage, HasTheLayoutTheHostValidates) {
    // Read as the host reads it, through the platform's property-list reader.
    const auto info = platform::Bundle::info(Package::directory());
    // Fatal, because the checks below dereference info.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, HostPaths::bundleID);
    EXPECT_EQ(info->executable, "TessaryHost");
    EXPECT_EQ(info->version, TESSARY_PROJECT_VERSION);
    EXPECT_FALSE(info->build.empty());
    EXPECT_EQ(platform::Bundle::infoDictionary(Package::directory())->at("CFBundleName"),
              platform::PropertyList::Value(std::string("Tessary")));
    EXPECT_EQ(platform::Bundle::bundleContaining(Package::executable()), fs::canonical(Package::directory()));

    const Json receipt = Json::parse(test::readFile(Package::resources() / "build-receipt.json"));
    EXPECT_EQ(receipt["owner"], "tessary-package-v1");

    const HostPaths paths(Package::resources(), test::testHome());
    EXPECT_NO_THROW(paths.validateResources());
    for (const auto& executable : {paths.driver(), paths.node(), paths.cli()})
        EXPECT_TRUE(executableFile(executable)) << executable;
    // The script is handed to an interpreter, so it has to be readable but needs no execute bit.
    EXPECT_EQ(::access(paths.cliScript().c_str(), R_OK), 0);
    EXPECT_TRUE(fs::is_directory(paths.licenses()));
    EXPECT_FALSE(fs::is_empty(paths.licenses()));

    // An 18 × 18 PNG with an alpha channel, drawn in black only, as a template image is.
    const std::string icon = test::readFile(Package::resources() / "menu-bar-icon.png");
    // The checks below read up to byte 25, the colour type. The file starts with an 8-byte
    // signature, then the chunk's length (8 to 11), its type (12 to 15), width (16 to 19), height
    // (20 to 23) and bit depth (24).
    ASSERT_GT(icon.size(), 26u);
    EXPECT_EQ(icon.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(icon.substr(12, 4), "IHDR");
    // Two big-endian 32-bit numbers, each 0x12 = 18. The explicit length is needed because the
    // literal begins with a zero byte and would otherwise give an empty string.
    EXPECT_EQ(icon.substr(16, 8), std::string("\0\0\0\x12\0\0\0\x12", 8));
    EXPECT_EQ(icon[25], 6) << "colour type RGBA";
}

TEST(DevelopmentPackage, CarriesCopiesOfTheExecutableAndTheRecognitionModule) {
    // The host finds its package through /proc/self/exe, which resolves links: a link would lead out of the package.
    const fs::path executable = Package::executable();
    // is_symlink looks at the entry itself, which executableFile cannot do as it follows links.
    EXPECT_FALSE(fs::is_symlink(executable));
    EXPECT_TRUE(executableFile(executable));
    // Compared byte for byte, so a package left over from an earlier build fails here.
    EXPECT_EQ(test::readFile(executable), test::readFile(TESSARY_HOST_EXECUTABLE));
    const fs::path module = executable.parent_path() / "TessaryTextRecognition.so";
    EXPECT_FALSE(fs::is_symlink(module));
    EXPECT_EQ(test::readFile(module),
              test::readFile(fs::path(TESSARY_HOST_EXECUTABLE).parent_path() / "TessaryTextRecognition.so"));
#ifdef TESSARY_DESKTOP_FRONT_END
    const fs::path desktop = executable.parent_path() / "TessaryDesktop.so";
    EXPECT_FALSE(fs::is_symlink(desktop));
    EXPECT_EQ(test::readFile(desktop),
              test::readFile(fs::path(TESSARY_HOST_EXECUTABLE).parent_path() / "TessaryDesktop.so"));
#endif
}

TEST(DevelopmentPackage, InterpreterRunsOnlyThePackageScripts) {
    test::TempDir scratch;
    test::writeFile(scratch / "other.js", "console.log('hello')\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // In order: a script that exists outside the package, a path never created, an option in place
    // of a script, and no argument at all.
    for (const Case& current : {Case{{(scratch / "other.js").string()}, "not one of the Tessary package's scripts"},
                                Case{{(scratch / "missing.js").string()}, "No such file or directory"},
                                Case{{"--eval", "1"}, "usage: node SCRIPT"}, Case{{}, "usage: node SCRIPT"}}) {
        TestUser user;
        Process node(Package::node().string(), current.arguments, user.environment());
        EXPECT_EQ(node.waitForExit(), 1);
        EXPECT_NE(node.errorOutput().find(current.message), std::string::npos) << node.errorOutput();
    }
}

TEST(DevelopmentPackage, LauncherRunsTheCommandLineScriptAlsoThroughALink) {
    TestUser user;
    // The person's ~/.local/bin/tessary is a link into the package.
    fs::create_directories(user.home() / ".local/bin");
    fs::create_symlink(Package::cli(), user.home() / ".local/bin/tessary");
    {
        Process help((user.home() / ".local/bin/tessary").string(), {"--help"}, user.environment());
        EXPECT_EQ(help.waitForExit(), 0);
        EXPECT_NE(help.remainingOutput().find("agent"), std::string::npos);
    }
    {
        Process unknown((user.home() / ".local/bin/tessary").string(), {"doctor", "--profile", "codex"},
                        user.environment());
        EXPECT_EQ(unknown.waitForExit(), 1);
        EXPECT_NE(unknown.errorOutput().find("unknown command \"doctor\""), std::string::npos);
    }
    {
        Process preflight((user.home() / ".local/bin/tessary").string(), {"preflight", "--profile", "codex"},
                          user.environment());
        EXPECT_EQ(preflight.waitForExit(), 0);
        // Standard output has to hold the JSON document alone, as any text around it makes the
        // parse fail.
        const Json document = Json::parse(preflight.remainingOutput(), nullptr, false);
        EXPECT_EQ(document.value("profile", Json::object()).value("name", ""), "codex");
    }
    {
        // Without a running host the agent says so instead of waiting.
        Process agent((user.home() / ".local/bin/tessary").string(), {"agent", "clients"}, user.environment());
        EXPECT_EQ(agent.waitForExit(), 1);
        // The message has to name this test user's own socket, which shows that the launcher took
        // its paths from the environment given to it.
        EXPECT_NE(agent.errorOutput().find(user.runtimeSocket()), std::string::npos) << agent.errorOutput();
        EXPECT_NE(agent.errorOutput().find("is the Tessary host running?"), std::string::npos);
    }
}

} // namespace
} // namespace tessary::e2e
