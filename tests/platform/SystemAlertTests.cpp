#include "platform/RunLoop.h"
#include "platform/SystemAlert.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <sys/stat.h>

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in for the desktop's message window, first in PATH: it records its arguments, the message it reads and then
// its pid, and ends at once or, with "stay" in its folder, waits until it is ended.
class MessageWindow {
public:
    MessageWindow() {
        test::writeFile(folder / "xmessage",
                        "#!/bin/sh\n"
                        "cd \"$(dirname \"$0\")\"\n"
                        "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > arguments\n"
                        "cat > message\n"
                        "echo $$ > pid.tmp && mv pid.tmp pid\n"
                        "[ -e stay ] && exec sleep 600\n"
                        "exit 0\n");
        fs::permissions(folder / "xmessage", fs::perms::owner_all);
    }

    test::TempDir folder;
    const test::EnvironmentGuard path{"PATH", (folder.path().string() + ":/usr/bin:/bin").c_str()};
};

const SystemAlert::Content cannotStart{"Tessary Cannot Start", "Tessary is already running.\n-title x", "OK"};

TEST(SystemAlert, ShowsTheMessageWindowAndHearsItClose) {
    MessageWindow window;
    const test::EnvironmentGuard display("DISPLAY", ":7");
    bool closed = false;
    const auto alert = SystemAlert::show(cannotStart, [&] { closed = true; });
    ASSERT_TRUE(alert);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return closed; }, std::chrono::seconds(30)));
    EXPECT_EQ(test::readFile(window.folder / "arguments"),
              "-title\nTessary Cannot Start\n-buttons\nOK:0\n-default\nOK\n-center\n-xrm\n*international: "
              "true\n-file\n-\n");
    // The text reaches the window as text, never as options.
    EXPECT_EQ(test::readFile(window.folder / "message"), "Tessary is already running.\n-title x\n");
}

// Dropping the alert takes its window down.
TEST(SystemAlert, DroppingItEndsTheWindow) {
    MessageWindow window;
    test::writeFile(window.folder / "stay", "");
    const test::EnvironmentGuard display("WAYLAND_DISPLAY", "wayland-0");
    auto alert = SystemAlert::show({"T", "M", "a,b:c"}, [] {});
    ASSERT_TRUE(alert);
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(window.folder / "pid"); }));
    const pid_t pid = std::stoi(test::readFile(window.folder / "pid"));
    // A label cannot hold the separators of the window's button list.
    EXPECT_EQ(test::readFile(window.folder / "arguments"),
              "-title\nT\n-buttons\na b c:0\n-default\na b c\n-center\n-xrm\n*international: true\n-file\n-\n");
    alert.reset();
    EXPECT_TRUE(test::waitUntil([&] { return ::kill(pid, 0) != 0; }));
}

// No display, or no program to show the window: nothing is shown and the caller ends on its own.
TEST(SystemAlert, NothingWithoutADisplayOrTheProgram) {
    {
        MessageWindow window;
        EXPECT_FALSE(SystemAlert::show(cannotStart, [] { ADD_FAILURE(); }));
        EXPECT_FALSE(fs::exists(window.folder / "pid"));
    }
    test::TempDir empty;
    const test::EnvironmentGuard path("PATH", empty.path().c_str());
    const test::EnvironmentGuard display("DISPLAY", ":7");
    EXPECT_FALSE(SystemAlert::show(cannotStart, [] { ADD_FAILURE(); }));
}

} // namespace
} // namespace tessary::platform
