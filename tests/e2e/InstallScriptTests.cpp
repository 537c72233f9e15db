// scripts/install as a person runs it: the built package copied into their data folder, a launcher in the
// application menu, the installed host started; and --remove undoing it. Headless, in a private home.
#include "tests/e2e/support/E2ESupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstallScript : public ::testing::Test {
protected:
    // A data folder whose name keeps a meaning on a launcher's Exec line, which must quote it.
    fs::path share() const { return user.root() / "my $data %u"; }
    fs::path installed() const { return share() / "tessary/Tessary.app"; }
    fs::path installedHost() const { return installed() / "Contents/MacOS/TessaryHost"; }
    fs::path launcher() const { return share() / "applications/tessary.desktop"; }

    struct Run {
        std::optional<int> status;
        std::string output;
    };
    Run install(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{fs::path(TESSARY_SOURCE_DIR) / "scripts/install"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        Process script("/bin/bash", command,
                       user.environment({{"XDG_DATA_HOME", share().string()}, {"TESSARY_FRONTEND", "headless"}}),
                       false, user.root() / "install.log");
        Run run{script.waitForExit(60s), {}};
        run.output = test::readFile(user.root() / "install.log");
        return run;
    }

    // The host that runs for the user now, by its state file: its pid when that process runs `executable`.
    std::optional<pid_t> runningHost(const fs::path& executable) const {
        const Json state = Json::parse(test::readFile(user.stateFile()), nullptr, false);
        if (!state.is_object() || state.value("state", "") == "exited")
            return std::nullopt;
        const pid_t pid = state["process"].value("pid", 0);
        std::error_code error;
        if (pid <= 0 || fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != fs::canonical(executable))
            return std::nullopt;
        return pid;
    }

    void TearDown() override {
        // Whatever a failed test left running from the installed package ends here.
        std::error_code error;
        if (fs::exists(installedHost(), error))
            if (const auto pid = runningHost(installedHost()))
                ::kill(*pid, SIGKILL);
    }

    TestUser user;
};

TEST_F(InstallScript, InstallsStartsReinstallsAndRemovesForTheUser) {
    auto run = install({"--package", Package::directory().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(fs::is_regular_file(installedHost())) << run.output;
    EXPECT_TRUE(fs::is_regular_file(installed() / "Contents/Resources/tessary.svg"));
    // The path is quoted for the Exec line ($ escaped inside the quotes, % doubled), then every backslash escaped as
    // the format's string values are.
    const std::string entry = test::readFile(launcher());
    const std::string folder = user.root().string() + R"(/my \\$data %%u/tessary/Tessary.app)";
    EXPECT_NE(entry.find("\nExec=\"" + folder + "/Contents/MacOS/TessaryHost\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" + share().string() + "/tessary/Tessary.app/Contents/Resources/tessary.svg\n"),
              std::string::npos)
        << entry;
    const auto first = runningHost(installedHost());
    ASSERT_TRUE(first) << run.output;

    // Again, while it runs: the installed host quits, its package is replaced whole, and it starts again.
    run = install({"--package", Package::directory().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto second = runningHost(installedHost());
    ASSERT_TRUE(second) << run.output;
    EXPECT_NE(*second, *first);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(share() / "tessary"))
        names.push_back(item.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Tessary.app"});

    // What the General pane made stays under its control.
    fs::create_directories(user.home() / ".local/bin");
    fs::create_symlink(installed() / "Contents/Resources/bin/tessary", user.home() / ".local/bin/tessary");
    fs::create_directories(user.home() / ".config/autostart");
    test::writeFile(user.home() / ".config/autostart/com.veltrano.tessary.desktop", "[Desktop Entry]\n");
    run = install({"--remove"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(runningHost(installedHost()));
    EXPECT_FALSE(fs::exists(share() / "tessary"));
    EXPECT_FALSE(fs::exists(launcher()));
    EXPECT_TRUE(fs::is_symlink(user.home() / ".local/bin/tessary"));
    EXPECT_TRUE(fs::exists(user.home() / ".config/autostart/com.veltrano.tessary.desktop"));
}

TEST_F(InstallScript, RefusesWhatIsNotABuiltPackageAndChangesNothing) {
    const auto run = install({"--package", (user.root() / "nothing").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("is not a built Tessary.app"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(share()));
    EXPECT_EQ(install({"--bogus"}).status, 2);
}

} // namespace
} // namespace tessary::e2e
