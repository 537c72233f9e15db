#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tessary::test {

// A fresh directory under the run's private temporary root, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The private HOME that the test main made for this run (also in $HOME).
const std::filesystem::path& testHome();

bool runningAsRoot();
// A user id other than ours for files "of another user" (only root can make them).
uid_t otherUserID();

// Polls `condition` until it holds or `timeout` passes; tests that wait on another thread or process use this
// instead of sleeping a fixed time.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the main run loop in short slices, as the application's own loop would (timers fire, posted work and
// observers are delivered), until `condition` holds or `timeout` passes; whether it held.
bool runMainLoopUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

void writeFile(const std::filesystem::path& path, const std::string& bytes);
// The permission bits of `path` itself, not of what a link there points to; a path that cannot be read fails the
// test.
mode_t modeOf(const std::filesystem::path& path);
std::string readFile(const std::filesystem::path& path);

// A listening Unix-domain socket of the user at `path`, mode 0600, that takes connections through its backlog and
// never answers: what a ready runtime leaves in the data folder, and what a display server is to a probe that only
// connects (the desktop front-end's tests name one in WAYLAND_DISPLAY and run Qt on its offscreen platform).
class ListeningSocket {
public:
    explicit ListeningSocket(std::filesystem::path path);
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// A small file system of its own (tmpfs, `bytes` large, mode 0700, owned by us) mounted on the existing empty folder
// `path` until the object goes away: a disk that really fills up. Only root with the right to mount gets one;
// `mounted()` says whether it was made, and `skipReason()` why not.
class SmallFilesystem {
public:
    SmallFilesystem(std::filesystem::path path, std::size_t bytes);
    ~SmallFilesystem();
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skipReason() const { return skipReason_; }
    // Fills what is left with the file `name` at its top, until the file system says it is full; gives its path.
    std::filesystem::path fill(const std::string& name) const;

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string skipReason_;
};

// Holds forked children at one point until the parent lets them all go at once, so that work meant to run
// concurrently in several processes does not run one process after the other as they happen to start.
class StartBarrier {
public:
    StartBarrier();
    ~StartBarrier();
    StartBarrier(const StartBarrier&) = delete;
    StartBarrier& operator=(const StartBarrier&) = delete;

    // In a child: waits until the parent releases (or ends).
    void wait();
    // In the parent, once every child is forked.
    void release();

private:
    int read_ = -1;
    int write_ = -1;
};

// Puts environment variables back as they were when it was made, however the scope is left.
class EnvironmentGuard {
public:
    // Remembers `names` as they are now and leaves them so.
    explicit EnvironmentGuard(std::span<const char* const> names);
    // Remembers `name`, then sets it to `value`, or clears it when `value` is null.
    EnvironmentGuard(const char* name, const char* value);
    ~EnvironmentGuard();
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    // Sets one of the remembered variables to `value`, or clears it when `value` is null.
    void set(const std::string& name, const char* value);
    // Clears every remembered variable.
    void clear();

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables that name the user's languages, in the order they are looked at.
inline constexpr std::array<const char*, 4> localeVariables{"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Starts `executable` with `arguments` (the program name is added in front) and exactly `environment` ("NAME=value"
// entries), its streams placed by `actions`. Gives posix_spawn's result; `pid` is set when that is 0.
int spawnProcess(pid_t& pid, const std::string& executable, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const posix_spawn_file_actions_t* actions);
// Waits for the child `pid` to end and gives its wait status.
int waitForProcess(pid_t pid);

// As root, runs the current test again in a process of its own as the unprivileged user "nobody" (uid 65534), with
// a temporary root of that user's, and reports that run's failures here; gives true, and the caller returns. Gives
// false when not root: the caller goes on. For tests of what refuses root or what root bypasses, so that they run in
// every pass.
bool rerunUnprivileged();

// Called by the test main around the whole run.
void prepareRun();
void finishRun();

} // namespace tessary::test

// Some checks can only be made by root (files of another user) and some only without it (permission bits that root
// bypasses); CI runs the suite both ways.
#define TESSARY_REQUIRE_ROOT()                                                                                         \
    do {                                                                                                               \
        if (!::tessary::test::runningAsRoot())                                                                         \
            GTEST_SKIP() << "needs root";                                                                              \
    } while (0)
#define TESSARY_RUN_UNPRIVILEGED()                                                                                     \
    do {                                                                                                               \
        if (::tessary::test::rerunUnprivileged())                                                                      \
            return;                                                                                                    \
    } while (0)
#define TESSARY_REQUIRE_NON_ROOT()                                                                                     \
    do {                                                                                                               \
        if (::tessary::test::runningAsRoot())                                                                          \
            GTEST_SKIP() << "root bypasses this check";                                                                \
    } while (0)
