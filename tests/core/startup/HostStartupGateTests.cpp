/*
 * Checks the gate that admits one starting process at a time to a data directory, held through
 * startup.lock, and the probe that tells whether a host holds host.lock. The gate's constructor
 * waits until an absolute deadline on the platform::uptime clock and throws StartupFailure if it
 * cannot have the lock; destruction releases it. instanceExists only looks: it creates nothing and
 * leaves the host lock as it was. Forked children play the other process.
 */
#include "core/startup/HostLock.h"
#include "core/startup/HostStartupGate.h"
#include "core/startup/StartupFailure.h"
#include "platform/Clock.h"
#include "tests/core/ForkedChild.h"
#include "tests/core/StartupTestSupport.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::optional<StartupFailure> gateFailure(const fs::path& directory, double deadline) {
    try {
        HostStartupGate gate(directory, deadline);
    } catch (const StartupFailure& failure) {
        return failure;
    }
    // A gate that was obtained has already been released here, so nullopt means it could be taken,
    // not that it is still held.
    return std::nullopt;
}

// The deadline limits waiting only, so a free lock is granted even when the deadline passed long
// ago.
TEST(HostStartupGate, IsTakenOnAFreeLockEvenPastItsDeadline) {
    TempDir temp;
    const fs::path data = temp / "missing/data";
    { HostStartupGate gate(data, platform::uptime() - 100); }
    struct stat status {};
    ASSERT_EQ(lstat((data / "startup.lock").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(lstat(data.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // Released with the object, and reusable.
    HostStartupGate again(data, platform::uptime() - 100);
}

TEST(HostStartupGate, WaitsForAHolderInAnotherProcessUntilItsDeadline) {
    TempDir temp;
    const fs::path data = temp / "data";
    // The gate is never deleted, so the child holds it until holder is reset.
    auto holder = std::make_unique<test::ForkedChild>([&] { new HostStartupGate(data, platform::uptime()); });

    // Held past the deadline: refused after about the remaining time, not at once and not much later.
    const double start = platform::uptime();
    EXPECT_EQ(gateFailure(data, start + 0.2), StartupFailure::timedOut);
    EXPECT_GE(platform::uptime(), start + 0.2);
    EXPECT_EQ(gateFailure(data, start - 1), StartupFailure::timedOut) << "a busy gate with a passed deadline";

    // Released while waiting: the waiter gets it.
    std::atomic<bool> taken = false;
    std::thread waiter([&] {
        HostStartupGate gate(data, platform::uptime() + 30);
        taken = true;
    });
    // Gives the waiter a chance to start first, but the result does not depend on it: if the child
    // ends earlier, the gate is simply free.
    std::this_thread::yield();
    holder.reset();
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST(HostStartupGate, RefusesAnUnsafeLockFile) {
    TempDir temp;
    const fs::path data = temp / "data";
    { HostStartupGate gate(data, platform::uptime()); }
    ASSERT_EQ(chmod((data / "startup.lock").c_str(), 0644), 0);
    EXPECT_EQ(gateFailure(data, platform::uptime() + 5), StartupFailure::unsafeState);
    EXPECT_TRUE(fs::exists(data / "startup.lock"));

    fs::remove(data / "startup.lock");
    // The target is a regular file with mode 0600, so following the link would find nothing to
    // object to. ELOOP is what open reports for a symlink under O_NOFOLLOW.
    test::writeFile(temp / "target", "");
    chmod((temp / "target").c_str(), 0600);
    fs::create_symlink(temp / "target", data / "startup.lock");
    EXPECT_EQ(gateFailure(data, platform::uptime() + 5), StartupFailure::ioError(ELOOP));
    EXPECT_TRUE(fs::is_symlink(data / "startup.lock"));

    // The symlink is still in place, yet the answer is now unsafeState and not ELOOP: the
    // directory's mode is judged before the lock file is opened.
    ASSERT_EQ(chmod(data.c_str(), 0750), 0);
    EXPECT_EQ(gateFailure(data, platform::uptime() + 5), StartupFailure::unsafeState);
}

TEST(HostStartupGate, InstanceExistsFollowsTheHostLock) {
    TempDir temp;
    const fs::path data = temp / "data";
    EXPECT_FALSE(HostStartupGate::instanceExists(data));
    EXPECT_FALSE(fs::exists(data));
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    EXPECT_FALSE(HostStartupGate::instanceExists(data));
    EXPECT_FALSE(fs::exists(data / "host.lock"));

    {
        test::ForkedChild host([&] { new HostLock(data); });
        EXPECT_TRUE(HostStartupGate::instanceExists(data));
        EXPECT_TRUE(HostStartupGate::instanceExists(data)) << "probing must not take the lock away";
    }
    EXPECT_TRUE(fs::exists(data / "host.lock"));
    EXPECT_FALSE(HostStartupGate::instanceExists(data)) << "released by the system when the host ended";
    HostLock lock(data); // the probe left the lock free

    // A wrong mode must throw instead of answering true or false, even though this process holds
    // the lock at this moment.
    ASSERT_EQ(chmod((data / "host.lock").c_str(), 0640), 0);
    try {
        HostStartupGate::instanceExists(data);
        ADD_FAILURE();
    } catch (const StartupFailure& failure) {
        EXPECT_EQ(failure, StartupFailure::unsafeState);
    }
}

TEST(HostStartupGate, RefusesALockFileOfAnotherUser) {
    TESSARY_REQUIRE_ROOT();
    TempDir temp;
    const fs::path data = temp / "data";
    { HostStartupGate gate(data, platform::uptime()); }
    ASSERT_EQ(chown((data / "startup.lock").c_str(), test::otherUserID(), test::otherUserID()), 0);
    EXPECT_EQ(gateFailure(data, platform::uptime() + 5), StartupFailure::unsafeState);
    test::writeFile(data / "host.lock", "");
    // With the mode correct, only the owner of host.lock is left to object to.
    ASSERT_EQ(chmod((data / "host.lock").c_str(), 0600), 0);
    ASSERT_EQ(chown((data / "host.lock").c_str(), test::otherUserID(), test::otherUserID()), 0);
    EXPECT_THROW(HostStartupGate::instanceExists(data), StartupFailure);
}

} // namespace
} // namespace tessary
