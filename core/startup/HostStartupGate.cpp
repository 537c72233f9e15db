/*
 * Works with two advisory locks in the data directory. The constructor takes "startup.lock" so
 * that launching callers go one at a time, polling until it succeeds or the deadline passes.
 * `instanceExists` only probes "host.lock", learning from a non-blocking attempt whether a host
 * holds it. Both paths check the opened lock file before they try to lock it.
 */
#include "core/startup/HostStartupGate.h"

#include "core/startup/HostStartupStore.h"
#include "core/startup/StartupFailure.h"
#include "platform/Clock.h"
#include "platform/FileDescriptor.h"
#include "platform/PrivateDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace tessary {
namespace {

// A lock file must be a regular file of the real user that no one else can open.
void checkLockFile(int descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !platform::ownedPrivately(status) || !S_ISREG(status.st_mode))
        throw StartupFailure(StartupFailure::unsafeState);
}

void sleepSeconds(double seconds) {
    timespec interval{};
    // Splits the time into whole seconds and nanoseconds: 0.05 gives 0 seconds and about
    // 50,000,000 nanoseconds.
    interval.tv_sec = static_cast<time_t>(seconds);
    interval.tv_nsec = static_cast<long>((seconds - static_cast<double>(interval.tv_sec)) * 1e9);
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into
    // `interval`, so the next round sleeps only for the rest.
    while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
    }
}

} // namespace

HostStartupGate::HostStartupGate(const std::filesystem::path& directory, double deadline) {
    const platform::FileDescriptor directoryDescriptor(*HostStartupStore::openDirectory(directory, true));
    // Creation is tried first. If the file exists, perhaps because another caller has just created
    // it, EEXIST leads to the plain open below. A symbolic link under this name also gives EEXIST,
    // and O_NOFOLLOW then makes the second open fail.
    int opened =
        openat(directoryDescriptor.get(), "startup.lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0 && errno == EEXIST)
        opened = openat(directoryDescriptor.get(), "startup.lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0)
        throw StartupFailure::ioError(errno);
    platform::FileDescriptor file(opened);
    checkLockFile(file.get());

    // Waiters poll rather than block in flock so that the deadline is kept; the first attempt comes before the
    // deadline is looked at, so a free gate is always taken.
    for (;;) {
        if (flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            descriptor_ = std::move(file);
            return;
        }
        // EWOULDBLOCK means that another caller holds the gate and EINTR that a signal arrived;
        // both lead to another try.
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw StartupFailure::ioError(errno);
        // The last sleep may run past the deadline by up to about one interval. With a deadline of
        // 10.00, a check at 9.99 sleeps until about 10.04, tries the lock once more and only then
        // times out.
        if (platform::uptime() >= deadline)
            throw StartupFailure(StartupFailure::timedOut);
        sleepSeconds(pollInterval);
    }
}

HostStartupGate::~HostStartupGate() {
    if (descriptor_.get() >= 0)
        flock(descriptor_.get(), LOCK_UN);
}

bool HostStartupGate::instanceExists(const std::filesystem::path& directory) {
    const auto opened = HostStartupStore::openDirectory(directory, false);
    if (!opened)
        return false;
    const platform::FileDescriptor directoryDescriptor(*opened);
    const platform::FileDescriptor file(
        openat(directoryDescriptor.get(), "host.lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return false;
        throw StartupFailure::ioError(errno);
    }
    checkLockFile(file.get());
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return true;
        throw StartupFailure::ioError(errno);
    }
    // Getting the lock shows that no host held it. It is given back at once so that a starting
    // host can take it; the answer describes only this moment.
    flock(file.get(), LOCK_UN);
    return false;
}

} // namespace tessary
