/*
 * Checks how the locations of the app's files and sockets, the workers' command lines and the
 * workers' environment are derived, and when a package on disk counts as complete. The path and
 * environment tests compare plain values and touch no files. The validation tests build a small
 * package in a temporary directory, damage it, and expect the resourcesUnavailable failure.
 */
#include "core/base/HostFailure.h"
#include "core/base/HostPaths.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace tessary {
namespace {

namespace fs = std::filesystem;

TEST(HostPaths, DerivesEveryLocationFromResourcesAndHome) {
    const HostPaths paths("/Applications/Tessary.app/Contents/Resources", "/Users/ada");
    EXPECT_EQ(HostPaths::bundleID, "com.veltrano.tessary");
    EXPECT_EQ(paths.resources(), fs::path("/Applications/Tessary.app/Contents/Resources"));
    EXPECT_EQ(paths.data().string(), "/Users/ada/Library/Application Support/Tessary");
    EXPECT_EQ(paths.driver().string(), "/Applications/Tessary.app/Contents/Resources/bin/cua-driver");
    EXPECT_EQ(paths.node().string(), "/Applications/Tessary.app/Contents/Resources/bin/node");
    EXPECT_EQ(paths.runtime().string(), "/Applications/Tessary.app/Contents/Resources/runtime/host.js");
    EXPECT_EQ(paths.cli().string(), "/Applications/Tessary.app/Contents/Resources/bin/tessary");
    EXPECT_EQ(paths.cliScript().string(), "/Applications/Tessary.app/Contents/Resources/runtime/cli.js");
    EXPECT_EQ(paths.licenses().string(), "/Applications/Tessary.app/Contents/Resources/licenses");
    EXPECT_EQ(paths.driverSocket(), "/Users/ada/Library/Application Support/Tessary/driver.sock");
    EXPECT_EQ(paths.runtimeSocket(), "/Users/ada/Library/Application Support/Tessary/runtime.sock");

    // Directories given with a trailing slash join the same way, without doubled separators.
    const HostPaths slashed("/opt/Tessary.app/Contents/Resources/", "/home/ada/");
    EXPECT_EQ(slashed.driver().string(), "/opt/Tessary.app/Contents/Resources/bin/cua-driver");
    EXPECT_EQ(slashed.data().string(), "/home/ada/Library/Application Support/Tessary");
    EXPECT_EQ(slashed.driverSocket(), "/home/ada/Library/Application Support/Tessary/driver.sock");
}

TEST(HostPaths, WorkerCommandLines) {
    // Short roots keep the expected lists readable. The data directory contains a space and still
    // travels as a single argument, because the arguments are a vector and not a shell line.
    const HostPaths paths("/R", "/H");
    const std::string data = "/H/Library/Application Support/Tessary";
    // The driver's socket path appears in both command lines and must be the same text in each,
    // since the runtime is told through --driver-socket where the driver was told to serve.
    EXPECT_EQ(paths.driverArguments(), (std::vector<std::string>{"serve", "--embedded", "--parent-liveness-stdio",
                                                                 "--socket", data + "/driver.sock"}));
    EXPECT_EQ(paths.runtimeArguments(),
              (std::vector<std::string>{"/R/runtime/host.js", "--socket", data + "/runtime.sock", "--driver-socket",
                                        data + "/driver.sock", "--data-dir", data}));
}

// A complete package in a temporary directory; each case of the validation test breaks one part of it.
class HostPathsPackage : public testing::Test {
protected:
    // The command line tool and its script are deliberately not created; the first validation test
    // relies on their absence. The modes are set explicitly, so the result does not depend on the
    // umask of the machine.
    void SetUp() override {
        fs::create_directories(resources() / "bin");
        fs::create_directories(resources() / "runtime");
        for (const char* executable : {"bin/cua-driver", "bin/node"}) {
            test::writeFile(resources() / executable, "#!/bin/sh\n");
            fs::permissions(resources() / executable, fs::perms(0755));
        }
        test::writeFile(resources() / "runtime/host.js", "// runtime\n");
        // The runtime script is readable but has no execute bit, so a passing validation also
        // shows that it is held to a different rule from the two programs in bin.
        fs::permissions(resources() / "runtime/host.js", fs::perms(0644));
    }

    fs::path resources() const { return dir_.path() / "Tessary.app/Contents/Resources"; }
    // Built anew on each call from the same directories. SetUp does not create the home directory,
    // so the package has to validate without the fixture providing one.
    HostPaths paths() const { return HostPaths(resources(), dir_.path() / "home"); }

    // Turns the outcome into a bool so that tests can assert both ways. A HostFailure of another
    // kind is recorded as a test failure here and still gives false; an exception of another type
    // passes through and ends the test.
    bool validates() const {
        try {
            paths().validateResources();
            return true;
        } catch (const HostFailure& failure) {
            EXPECT_EQ(failure, HostFailure::resourcesUnavailable);
            return false;
        }
    }

private:
    // Owns the package on disk, so resources() has to be derived from it and not from a fixed
    // location.
    test::TempDir dir_;
};

TEST_F(HostPathsPackage, CompletePackageValidatesWithoutTheCommandLineTool) {
    ASSERT_FALSE(fs::exists(paths().cli()));
    ASSERT_FALSE(fs::exists(paths().cliScript()));
    EXPECT_TRUE(validates());

    // Links to the real files are as good as the files.
    fs::rename(resources() / "bin/node", resources() / "bin/node-20");
    // The link target is relative and resolves from the directory of the link, so bin/node leads
    // to bin/node-20 beside it.
    fs::create_symlink("node-20", resources() / "bin/node");
    EXPECT_TRUE(validates());
}

TEST_F(HostPathsPackage, BrokenPartsFailValidation) {
    // Each breakage receives the resources directory of a private copy and changes one part of it.
    // The directory cases matter because a directory can exist and carry execute bits, so checking
    // existence and access alone would accept it.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> breakages = {
        {"driver missing", [](const fs::path& r) { fs::remove(r / "bin/cua-driver"); }},
        {"node missing", [](const fs::path& r) { fs::remove(r / "bin/node"); }},
        {"runtime missing", [](const fs::path& r) { fs::remove(r / "runtime/host.js"); }},
        // No execute bit at all: even root may not run it.
        {"driver not executable", [](const fs::path& r) { fs::permissions(r / "bin/cua-driver", fs::perms(0644)); }},
        {"node not executable", [](const fs::path& r) { fs::permissions(r / "bin/node", fs::perms(0600)); }},
        {"node is a directory",
         [](const fs::path& r) {
             fs::remove(r / "bin/node");
             fs::create_directory(r / "bin/node");
         }},
        {"runtime is a directory",
         [](const fs::path& r) {
             fs::remove(r / "runtime/host.js");
             fs::create_directory(r / "runtime/host.js");
         }},
        {"driver is a dangling link",
         [](const fs::path& r) {
             fs::remove(r / "bin/cua-driver");
             // Nothing named "gone" exists in bin, so the link itself is present while following
             // it finds no file.
             fs::create_symlink("gone", r / "bin/cua-driver");
         }},
    };
    for (const auto& [name, breakPackage] : breakages) {
        // A new copy for each case keeps one breakage from hiding the next and leaves the
        // fixture's own package whole.
        test::TempDir scratch;
        fs::copy(resources(), scratch.path() / "Resources", fs::copy_options::recursive);
        breakPackage(scratch.path() / "Resources");
        EXPECT_THROW(
            {
                try {
                    HostPaths(scratch.path() / "Resources", scratch.path()).validateResources();
                } catch (const HostFailure& failure) {
                    EXPECT_EQ(failure, HostFailure::resourcesUnavailable) << name;
                    // The inner handler checks which failure it was, which EXPECT_THROW cannot do
                    // as it looks at the type alone. Throwing it on is needed, or the macro would
                    // see no exception and report a failure.
                    throw;
                }
            },
            HostFailure)
            << name;
    }
}

TEST_F(HostPathsPackage, UnreadableRuntimeFailsEvenWithBothExecutables) {
    // Root can read a file whatever its mode, so the first expectation below holds just for an
    // ordinary user.
    TESSARY_REQUIRE_NON_ROOT();
    // Mode 0200 lets the owner write but not read. Changing it to 0400 afterwards turns the result
    // around, which shows that the read bit decided it and nothing else in the package.
    fs::permissions(resources() / "runtime/host.js", fs::perms(0200));
    EXPECT_FALSE(validates());
    fs::permissions(resources() / "runtime/host.js", fs::perms(0400));
    EXPECT_TRUE(validates());
}

TEST_F(HostPathsPackage, ExecutableOnlyForOthersFailsForUs) {
    TESSARY_REQUIRE_NON_ROOT();
    // The group and others may run it, the owner (this process) may not.
    fs::permissions(resources() / "bin/cua-driver", fs::perms(0655));
    // Mode 0655 gives the owner read and write, and the others read and execute. Permission checks
    // use the owner's bits for the owner, so an execute bit somewhere in the mode is not enough.
    EXPECT_FALSE(validates());
}

TEST(HostPaths, ChildEnvironmentDropsWorkerSettingsAndSetsTheFixedEntries) {
    // Thirteen entries go in. The driver's two settings, NODE_OPTIONS, the DYLD_ entry and
    // DO_NOT_TRACK do not survive with their values, and the other eight pass unchanged. Names are
    // matched by exact case and from their start, so node_options, NODE and XNODE_OPTIONS stay.
    const HostPaths::Environment inherited = {
        {"CUA_DRIVER_PERMISSION_MODE", "full"},
        {"CUA_DRIVER_SOCKET", "/tmp/evil.sock"},
        {"NODE_OPTIONS", "--require /tmp/x.js"},
        {"DYLD_INSERT_LIBRARIES", "/tmp/x.dylib"},
        {"DO_NOT_TRACK", "0"},
        {"PATH", "/usr/bin:/bin"},
        {"HOME", "/Users/ada"},
        {"node_options", "kept"},
        {"dyld_library_path", "kept"},
        {"Cua_driver", "kept"},
        {"NODE", "kept"},
        {"XNODE_OPTIONS", "kept"},
        {"LANG", ""},
    };
    // Fourteen entries: the eight kept ones and six fixed ones. An inherited value loses against a
    // fixed one, so the permission mode goes from "full" to "standard" and DO_NOT_TRACK from "0"
    // to "1".
    const HostPaths::Environment expected = {
        {"CUA_DRIVER_EMBEDDED", "1"},
        {"CUA_DRIVER_HOST_BUNDLE_ID", "com.veltrano.tessary"},
        {"CUA_DRIVER_PERMISSION_MODE", "standard"},
        {"DO_NOT_TRACK", "1"},
        {"CUA_DRIVER_RS_TELEMETRY_ENABLED", "false"},
        {"CUA_DRIVER_RS_UPDATE_CHECK", "false"},
        {"PATH", "/usr/bin:/bin"},
        {"HOME", "/Users/ada"},
        {"node_options", "kept"},
        {"dyld_library_path", "kept"},
        {"Cua_driver", "kept"},
        {"NODE", "kept"},
        {"XNODE_OPTIONS", "kept"},
        {"LANG", ""},
    };
    EXPECT_EQ(HostPaths::childEnvironment(inherited), expected);
    // The fixed entries do not depend on the parent having set them: an empty environment still
    // yields all six.
    EXPECT_EQ(HostPaths::childEnvironment({}).size(), 6u);
}

} // namespace
} // namespace tessary
