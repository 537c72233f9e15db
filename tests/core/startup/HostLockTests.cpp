/*
 * Checks that a HostLock gives one holder at a time exclusive use of a data directory through its
 * host.lock file. The constructor creates or tightens the directory and takes the lock, and throws
 * if it cannot; the destructor releases the lock but leaves the file. Each test works in a
 * temporary directory of its own, and a forked child serves as the second process where one is
 * needed.
 */
#include "core/base/HostFailure.h"
#include "core/startup/HostLock.h"
#include "tests/core/ForkedChild.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::modeOf;

HostFailure::Case failureOf(const fs::path& directory) {
    try {
        HostLock lock(directory);
    } catch (const HostFailure& failure) {
        return failure.failure();
    }
    ADD_FAILURE() << "the lock was taken";
    // Reached only after the test has been marked as failed; the value satisfies the return type
    // and matches none of the cases expected below.
    return HostFailure::invalidEvent;
}

TEST(HostLock, CreatesMissingDirectoriesPrivatelyAndTightensAnExistingOne) {
    TempDir temp;
    const fs::path data = temp / "Library/Application Support/Tessary";
    {
        HostLock lock(data);
        EXPECT_GE(lock.descriptor(), 0);
        EXPECT_EQ(modeOf(data), 0700u);
        EXPECT_EQ(modeOf(temp / "Library"), 0700u);
        EXPECT_EQ(modeOf(data / "host.lock"), 0600u);
    }
    // The lock file stays after release; a loosened directory of the user's is taken and tightened again.
    EXPECT_TRUE(fs::exists(data / "host.lock"));
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    HostLock again(data);
    EXPECT_EQ(modeOf(data), 0700u);
}

TEST(HostLock, RefusesASecondHolderInThisOrAnotherProcessUntilReleased) {
    TempDir temp;
    const fs::path data = temp / "data";
    {
        auto first = std::make_unique<HostLock>(data);
        // A second object in the same process must be refused too, which POSIX record locks, owned
        // by the process as a whole, would not do.
        EXPECT_EQ(failureOf(data), HostFailure::alreadyRunning);
        first.reset();
        HostLock second(data);
    }
    {
        test::ForkedChild other([&] { new HostLock(data); }); // held until the child ends
        EXPECT_EQ(failureOf(data), HostFailure::alreadyRunning);
        other.finish();
        // Nothing deleted the child's lock object, so this succeeds only if the end of that
        // process frees the lock.
        HostLock afterExit(data);
    }
}

TEST(HostLock, RefusesUnsafeDirectoriesAndLockFiles) {
    TempDir temp;
    fs::create_directory(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "link");
    EXPECT_EQ(failureOf(temp / "link"), HostFailure::unsafeDirectory);
    // The refusal must come before a lock file is created behind the link.
    EXPECT_FALSE(fs::exists(temp / "real/host.lock"));

    fs::create_directories(temp / "lockIsDirectory/host.lock");
    EXPECT_EQ(failureOf(temp / "lockIsDirectory"), HostFailure::unsafeDirectory);

    test::writeFile(temp / "file", "");
    // No directory can be created below a regular file, and that surfaces as the system error
    // itself.
    EXPECT_THROW(HostLock(temp / "file/data"), PosixError);
}

TEST(HostLock, RefusesADirectoryOrLockFileOfAnotherUser) {
    TESSARY_REQUIRE_ROOT();
    TempDir temp;
    fs::create_directory(temp / "theirs");
    // A mode looser than 0700, so that any tightening before the owner check would show below.
    ASSERT_EQ(chmod((temp / "theirs").c_str(), 0750), 0);
    ASSERT_EQ(chown((temp / "theirs").c_str(), test::otherUserID(), test::otherUserID()), 0);
    EXPECT_EQ(failureOf(temp / "theirs"), HostFailure::unsafeDirectory);
    EXPECT_EQ(modeOf(temp / "theirs"), 0750u); // not tightened: it is not ours

    fs::create_directory(temp / "ours");
    test::writeFile(temp / "ours/host.lock", "");
    ASSERT_EQ(chown((temp / "ours/host.lock").c_str(), test::otherUserID(), test::otherUserID()), 0);
    EXPECT_EQ(failureOf(temp / "ours"), HostFailure::unsafeDirectory);
}

} // namespace
} // namespace tessary
