#include "platform/DirectoryWatch.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary::platform {
namespace {

// Binds and listens on a Unix socket at `path`, as a worker does; gives the descriptor.
int listenAt(const std::filesystem::path& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(descriptor, 4), 0);
    return descriptor;
}

TEST(DirectoryWatch, NoticesWatchedEntriesAsTheyAppearAndNothingElse) {
    test::TempDir root;
    std::atomic<int> notices{0};
    auto watch = DirectoryWatch::start(root.path(), {"driver.sock", "host-state.json"}, [&] { ++notices; });
    ASSERT_NE(watch, nullptr);

    // An entry of another name is not news.
    std::ofstream(root / "other.txt") << "x";
    ::close(listenAt(root / "other.sock"));

    // A socket that appears, a file replaced whole by a rename, and one rewritten in place each are.
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Step> steps{
        {"a socket is created", [&] { ::close(listenAt(root / "driver.sock")); }},
        {"a file is renamed into place",
         [&] {
             std::ofstream(root / "host-state.json.tmp") << "{}";
             std::filesystem::rename(root / "host-state.json.tmp", root / "host-state.json");
         }},
        {"a file is rewritten", [&] { std::ofstream(root / "host-state.json") << "{ }"; }},
    };
    for (const Step& step : steps) {
        const int before = notices.load();
        step.change();
        EXPECT_TRUE(test::waitUntil([&] { return notices.load() > before; })) << step.what;
    }
    // The other entries made before did not count: every notice came from a step (one each, or one for a batch).
    EXPECT_LE(notices.load(), 3);
}

TEST(DirectoryWatch, NothingIsNoticedAfterTheWatchIsGone) {
    test::TempDir root;
    std::atomic<int> notices{0};
    auto watch = DirectoryWatch::start(root.path(), {}, [&] { ++notices; });
    ASSERT_NE(watch, nullptr);
    std::ofstream(root / "first") << "x";
    ASSERT_TRUE(test::waitUntil([&] { return notices.load() > 0; }));
    watch.reset();
    const int after = notices.load();
    std::ofstream(root / "second") << "x";
    // A notice would arrive within milliseconds; the watch's thread has ended, so none can.
    EXPECT_EQ(notices.load(), after);
}

TEST(DirectoryWatch, GivesNothingWhereNoWatchCanBeMadeSoCallersPollAlone) {
    test::TempDir root;
    std::ofstream(root / "file") << "x";
    for (const std::filesystem::path& directory : {root / "missing", root / "file", std::filesystem::path()}) {
        EXPECT_EQ(DirectoryWatch::start(directory, {}, [] {}), nullptr) << directory;
    }
}

} // namespace
} // namespace tessary::platform
