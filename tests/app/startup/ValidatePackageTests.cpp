/*
 * Builds a complete application package in a temporary folder, damages it one part at a time and
 * checks what package validation returns or throws. The fixture replaces the bundle reader and the
 * home folder with its own functions, so a test steers them through fixture members and the files
 * on disk. Failures are compared as the short detail string that HostStartupResult derives from
 * the exception. Tests that damage the package repeatedly repair it between steps, because every
 * validation in a test sees the same folder.
 */
#include "app/startup/HostStartup.h"
#include "core/base/HostError.h"
#include "core/base/HostFailure.h"
#include "core/base/JSONDecoding.h"
#include "tests/app/startup/StartupPackage.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

// The package's own executable is any file here: validation only asks whether it is the one running.
class ValidatePackage : public ::testing::Test {
protected:
    // The members are built in declaration order, so root_ already exists when makeExecutable
    // writes into it. Passing false copies the executable into the package, which leaves the file
    // in "built" as a second one with the same content.
    ValidatePackage() : package_(root_.path(), makeExecutable(root_.path()), false) {
        services_.bundleInfo = [this](const std::filesystem::path& app) -> std::optional<platform::BundleInfo> {
            bundlesAsked_.push_back(app);
            // Looking at the disk on each call lets a test make the bundle information disappear
            // by moving Info.plist away.
            if (!std::filesystem::exists(app / "Contents/Info.plist"))
                return std::nullopt;
            platform::BundleInfo info;
            // Read when validation asks, not when the function is installed, so changing
            // identifier_ later changes what the next validation sees.
            info.identifier = identifier_;
            info.version = "1.0.0";
            return info;
        };
        // Keeps the expected data folder inside a temporary home instead of the real user's.
        services_.home = [this] { return home_.path(); };
    }

    static std::filesystem::path makeExecutable(const std::filesystem::path& root) {
        test::writeMode(root / "built/TessaryHost", "#!/bin/sh\nexit 0\n", test::executableMode);
        return root / "built/TessaryHost";
    }

    HostPaths validate() { return validate(package_.app(), executable_); }
    HostPaths validate(const std::filesystem::path& app, const std::string& executable) {
        return HostStartup::validatePackage(app, executable, services_);
    }

    // The detail the ensure-running mode would print for what validation throws, or "" when it passes.
    std::string failureDetail() {
        // Catches everything, because a refused package and a failed receipt read may throw
        // different types and both must become a detail that can be compared.
        try {
            validate();
            return "";
        } catch (...) {
            return HostStartupResult::detail(std::current_exception());
        }
    }

    test::TempDir root_;
    test::TempDir home_;
    test::StartupPackage package_;
    // The running executable: stays the same when the package's copy is moved away.
    const std::string executable_ = package_.resolvedExecutable();
    HostStartupServices services_;
    std::string identifier_ = "com.veltrano.tessary";
    std::vector<std::filesystem::path> bundlesAsked_;
};

TEST_F(ValidatePackage, AValidPackageGivesItsPathsAndTheUsersDataFolder) {
    const HostPaths paths = validate();
    // The package location comes back with symbolic links resolved, while the data folder below is
    // built on the home path exactly as it was given.
    EXPECT_EQ(paths.resources(), std::filesystem::canonical(package_.app()) / "Contents/Resources");
    EXPECT_EQ(paths.data(), home_.path() / "Library/Application Support/Tessary");
    // Validation creates nothing.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "Library"));
}

TEST_F(ValidatePackage, ALinkToThePackageIsFollowed) {
    std::filesystem::create_symlink(package_.app(), root_ / "Linked.app");
    EXPECT_EQ(validate(root_ / "Linked.app", package_.resolvedExecutable()).resources(),
              std::filesystem::canonical(package_.app()) / "Contents/Resources");
    // The bundle reader must be asked about the resolved folder, not the link, so that both checks
    // concern the same package.
    EXPECT_EQ(bundlesAsked_.back(), std::filesystem::canonical(package_.app()));
    // What counts is the folder linked to, not the link's name.
    std::filesystem::create_symlink(package_.app(), root_ / "Linked.bundle");
    EXPECT_NO_THROW(validate(root_ / "Linked.bundle", package_.resolvedExecutable()));
}

// Every broken package is reported as missing components, except an unreadable or malformed receipt, whose own
// error names what went wrong.
TEST_F(ValidatePackage, EachBrokenPartIsReported) {
    const std::filesystem::path resources = package_.resources();
    struct Case {
        std::string name;
        std::function<void()> breakIt;
        std::function<void()> repair;
        std::string detail;
    };
    // The detail shared by all cases in which a part is absent or unsuitable; only the missing and
    // the malformed receipt expect something else.
    const std::string unavailable = "other_2";
    // The path is captured by value because the returned function runs long after this call has
    // ended. Renaming keeps the content and mode, so restoring brings back exactly the same file.
    auto removing = [](std::filesystem::path path) {
        return [path] { std::filesystem::rename(path, path.string() + ".away"); };
    };
    auto restoring = [](std::filesystem::path path) {
        return [path] { std::filesystem::rename(path.string() + ".away", path); };
    };
    auto receipt = [resources](const std::string& text) {
        return [resources, text] { test::writeFile(resources / "build-receipt.json", text); };
    };
    // Has no version, unlike the receipt the package starts with; validation passing after each
    // repair shows that the owner alone is enough.
    const auto goodReceipt = receipt(R"({"owner":"tessary-package-v1"})");
    const std::vector<Case> table{
        {"missing Info.plist", removing(package_.app() / "Contents/Info.plist"),
         restoring(package_.app() / "Contents/Info.plist"), unavailable},
        {"wrong identifier", [this] { identifier_ = "com.example.other"; },
         [this] { identifier_ = "com.veltrano.tessary"; }, unavailable},
        {"executable moved", removing(package_.executable()), restoring(package_.executable()), unavailable},
        {"executable not executable",
         [this] { std::filesystem::permissions(package_.executable(), test::readableMode); },
         [this] { std::filesystem::permissions(package_.executable(), test::executableMode); }, unavailable},
        {"missing driver", removing(resources / "bin/cua-driver"), restoring(resources / "bin/cua-driver"),
         unavailable},
        {"missing node", removing(resources / "bin/node"), restoring(resources / "bin/node"), unavailable},
        {"missing runtime", removing(resources / "runtime/host.js"), restoring(resources / "runtime/host.js"),
         unavailable},
        {"missing receipt", removing(resources / "build-receipt.json"), restoring(resources / "build-receipt.json"),
         "NSPOSIXErrorDomain_2"},
        {"receipt not JSON", receipt("{\"owner\":"), goodReceipt, "NSCocoaErrorDomain_4864"},
        {"receipt of another owner", receipt(R"({"owner":"someone-else"})"), goodReceipt, unavailable},
        {"receipt owner not a text", receipt(R"({"owner":1})"), goodReceipt, unavailable},
        {"receipt not an object", receipt(R"(["tessary-package-v1"])"), goodReceipt, unavailable},
        {"missing cli.js", removing(resources / "runtime/cli.js"), restoring(resources / "runtime/cli.js"),
         unavailable},
        {"cli.js is a folder",
         [resources] {
             // Moved out of the runtime folder so that its name is free for a folder, which tells
             // a check for a regular file from a check for mere existence.
             std::filesystem::rename(resources / "runtime/cli.js", resources / "cli.js.away");
             std::filesystem::create_directory(resources / "runtime/cli.js");
         },
         [resources] {
             // The empty folder has to go first, since a file cannot be renamed over a folder.
             std::filesystem::remove(resources / "runtime/cli.js");
             std::filesystem::rename(resources / "cli.js.away", resources / "runtime/cli.js");
         },
         unavailable},
        {"missing bin/tessary", removing(resources / "bin/tessary"), restoring(resources / "bin/tessary"), unavailable},
        {"bin/tessary not executable",
         [resources] { std::filesystem::permissions(resources / "bin/tessary", test::readableMode); },
         [resources] { std::filesystem::permissions(resources / "bin/tessary", test::executableMode); }, unavailable},
    };
    // Without a passing start, a failure in the table could come from the package itself and not
    // from the part just broken.
    ASSERT_EQ(failureDetail(), "");
    for (const Case& entry : table) {
        entry.breakIt();
        EXPECT_EQ(failureDetail(), entry.detail) << entry.name;
        entry.repair();
        // Stops the test when a repair did not work, as every later case would otherwise fail for
        // the earlier reason.
        ASSERT_EQ(failureDetail(), "") << "after " << entry.name;
    }
}

TEST_F(ValidatePackage, TheExecutableMustBeTheRunningOne) {
    // This is the file the package's executable was copied from: same content, different path. Its
    // refusal shows that the location counts, not the bytes.
    EXPECT_THROW(validate(package_.app(), (root_ / "built/TessaryHost").string()), HostFailure);
    EXPECT_THROW(validate(package_.app(), package_.executable().string() + "x"), HostFailure);
    // A location that is not an application package at all.
    EXPECT_THROW(validate(root_ / "Missing.app", package_.resolvedExecutable()), HostFailure);
    // The executable's path is worked out after the rename, so it does match the one inside the
    // folder, and the folder's own extension is what remains to refuse. A link named .bundle
    // passes in ALinkToThePackageIsFollowed because its target still ends in .app.
    std::filesystem::rename(package_.app(), root_ / "Tessary.bundle");
    EXPECT_THROW(validate(root_ / "Tessary.bundle",
                          std::filesystem::canonical(root_ / "Tessary.bundle/Contents/MacOS/TessaryHost").string()),
                 HostFailure);
}

TEST_F(ValidatePackage, UnreadableScriptsFailForAnOrdinaryUser) {
    // Root may read a file whatever its mode, so removing the permissions would break nothing for
    // it.
    TESSARY_REQUIRE_NON_ROOT();
    for (const char* script : {"runtime/host.js", "runtime/cli.js"}) {
        std::filesystem::permissions(package_.resources() / script, std::filesystem::perms::none);
        EXPECT_EQ(failureDetail(), "other_2") << script;
        std::filesystem::permissions(package_.resources() / script, test::readableMode);
    }
    // Both scripts are readable again here, so the receipt is the only broken part. Its read error
    // is passed on with its own code, 13 for permission denied, instead of the general detail.
    std::filesystem::permissions(package_.resources() / "build-receipt.json", std::filesystem::perms::none);
    EXPECT_EQ(failureDetail(), "NSPOSIXErrorDomain_13");
}

} // namespace
} // namespace tessary
