#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>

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

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// Called by the test main around the whole run.
void prepareRun();
void finishRun();

} // namespace tessary::test

// Some checks can only be made by root (files of another user) and some only without it (permission bits that root
// bypasses); CI runs the suite both ways.
#define TESSARY_REQUIRE_ROOT()                                                                                       \
    do {                                                                                                               \
        if (!::tessary::test::runningAsRoot())                                                                         \
            GTEST_SKIP() << "needs root";                                                                              \
    } while (0)
#define TESSARY_REQUIRE_NON_ROOT()                                                                                   \
    do {                                                                                                               \
        if (::tessary::test::runningAsRoot())                                                                          \
            GTEST_SKIP() << "root bypasses this check";                                                                \
    } while (0)
