// Which modes of the real executable load the desktop front-end, told from the libraries each process maps.

#include "tests/app/HelperProcess.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace tessary::test {
namespace {

namespace fs = std::filesystem;

const fs::path frontEndHost{TESSARY_HOST_EXECUTABLE};

// A display as far as the host can tell: a Wayland socket that takes connections. Qt itself runs on its offscreen
// platform, so nothing is drawn anywhere.
class ListeningDisplay {
public:
    ListeningDisplay() : socket_(dir_ / "wayland-test") {}

    // The environment of a desktop session on this display, the front-end not forced off.
    std::map<std::string, std::string> environment() const {
        return {{"WAYLAND_DISPLAY", socket_.path().string()}, {"DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"},
                {"TESSARY_FRONTEND", ""}};
    }

private:
    TempDir dir_;
    ListeningSocket socket_;
};

std::string mappedFiles(pid_t pid) {
    return readFile("/proc/" + std::to_string(pid) + "/maps");
}

bool mapsQt(const std::string& maps) {
    return maps.find("libQt6") != std::string::npos || maps.find("TessaryDesktop") != std::string::npos;
}

// A host has blocked SIGTERM once its signal thread runs; from then on SIGTERM quits it through its run loop, which
// starts only after the front-end was chosen.
bool quitsInOrderOnSignals(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    return false;
}

// The lines in which the dynamic loader (LD_DEBUG=libs) reports on process `pid` itself, not on its children.
std::string loaderReportOf(pid_t pid, const std::string& error) {
    std::istringstream lines(error);
    std::string own;
    const std::string mark = std::to_string(pid) + ":";
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, mark.size(), mark) == 0)
            own += line + "\n";
    }
    return own;
}

TEST(FrontEndLoading, TheHostModesLoadTheFrontEndWhereADisplayAnswers) {
#ifndef TESSARY_DESKTOP_FRONT_END
    GTEST_SKIP() << "this build has no desktop front-end";
#endif
    const ListeningDisplay display;
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--background"}}) {
        SCOPED_TRACE(arguments.empty() ? "menu-bar host" : arguments.front());
        HelperProcess host(frontEndHost.string(), arguments, display.environment());
        std::string maps;
        EXPECT_TRUE(waitUntil([&] {
            maps = mappedFiles(host.pid());
            return maps.find("TessaryDesktop.so") != std::string::npos &&
                   maps.find("libQt6Widgets") != std::string::npos;
        }));
        kill(host.pid(), SIGTERM);
        const auto ending = host.finish();
        EXPECT_EQ(ending.status, 0) << ending.error;
    }
}

TEST(FrontEndLoading, WithoutAnAnsweringDisplayOrWhenToldTheHostRunsHeadless) {
    const ListeningDisplay display;
    auto forcedHeadless = display.environment();
    forcedHeadless["TESSARY_FRONTEND"] = "headless";
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* message; // what the person is told on standard error; empty: nothing
    };
    std::vector<Case> cases{
        {"a display with no server",
         {{"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", ""}, {"TESSARY_FRONTEND", ""}},
         "TessaryHost: no display server answers at DISPLAY=:987"},
        {"a Wayland name with no server",
         {{"WAYLAND_DISPLAY", "wayland-none"}, {"DISPLAY", ""}, {"TESSARY_FRONTEND", ""}},
         "TessaryHost: no display server answers at WAYLAND_DISPLAY=wayland-none"},
        {"headless asked for", forcedHeadless, ""},
        {"no display at all", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"TESSARY_FRONTEND", ""}}, ""},
    };
    for (auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.environment["LD_DEBUG"] = "libs";
        HelperProcess host(frontEndHost.string(), {}, testCase.environment);
        const pid_t pid = host.pid();
        ASSERT_TRUE(waitUntil([&] { return quitsInOrderOnSignals(pid); }));
        kill(pid, SIGTERM);
        const auto ending = host.finish();
        EXPECT_EQ(ending.status, 0);
        const std::string report = loaderReportOf(pid, ending.error);
        ASSERT_NE(report.find("libc.so"), std::string::npos) << "the loader did not report";
        EXPECT_FALSE(mapsQt(report)) << report;
        if (*testCase.message != '\0') {
            EXPECT_NE(ending.error.find(testCase.message), std::string::npos) << testCase.message;
            EXPECT_NE(ending.error.find("running headless"), std::string::npos);
        } else {
            EXPECT_EQ(ending.error.find("TessaryHost:"), std::string::npos);
        }
    }
}

TEST(FrontEndLoading, TheCommandLineAndHelperModesNeverLoadQt) {
    const ListeningDisplay display;
    auto environment = display.environment();
    // The dynamic loader lists every library it loads, each line marked with the process's id.
    environment["LD_DEBUG"] = "libs";
    for (const char* mode : {"--ensure-running", "--recover-fault", "--paste-session", "--recognize-text"}) {
        SCOPED_TRACE(mode);
        HelperProcess process(frontEndHost.string(), {mode}, environment);
        const pid_t pid = process.pid();
        const auto ending = process.finish();
        const std::string own = loaderReportOf(pid, ending.error);
        ASSERT_NE(own.find("libc.so"), std::string::npos) << "the loader did not report";
        EXPECT_FALSE(mapsQt(own)) << own;
    }
}

} // namespace
} // namespace tessary::test
