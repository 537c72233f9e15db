/*
 * Secures the data directory and takes the host's exclusive lock in it. The constructor works in a
 * fixed order: create the directory, open it, check it through the descriptor, open the lock file
 * relative to that descriptor, check the file, then lock it. The member receives the descriptor
 * only once the lock is held.
 */
#include "core/startup/HostLock.h"

#include "core/base/HostFailure.h"
#include "platform/PrivateDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tessary {

void createPrivateDirectories(const std::filesystem::path& directory) {
    if (const int error = platform::makePrivateFolders(directory))
        throw PosixError(error);
}

HostLock::HostLock(const std::filesystem::path& directory) {
    createPrivateDirectories(directory);

    // The directory is checked and tightened through a descriptor opened without following a final symbolic link, so
    // the checks and the lock file are about the very same directory.
    platform::FileDescriptor directoryDescriptor(
        open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directoryDescriptor.get() < 0)
        throw HostFailure(HostFailure::unsafeDirectory);
    struct stat status {};
    if (fstat(directoryDescriptor.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid() ||
        fchmod(directoryDescriptor.get(), 0700) != 0)
        throw HostFailure(HostFailure::unsafeDirectory);

    // The mode 0600 applies only when this call creates the file; an existing one keeps its
    // permissions.
    platform::FileDescriptor file(openat(directoryDescriptor.get(), "host.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    directoryDescriptor.reset();
    if (file.get() < 0)
        throw HostFailure(HostFailure::unsafeDirectory);
    if (fstat(file.get(), &status) != 0 || status.st_uid != getuid() || !S_ISREG(status.st_mode))
        throw HostFailure(HostFailure::unsafeDirectory);
    // LOCK_NB makes a second host fail at once instead of waiting. The lock belongs to this
    // opening of the file, so a second HostLock in the same process is refused as well.
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        throw HostFailure(HostFailure::alreadyRunning);
    descriptor_ = std::move(file);
}

HostLock::~HostLock() {
    // The explicit unlock frees the lock even if a forked child still holds a copy of the
    // descriptor.
    if (descriptor_.get() >= 0)
        flock(descriptor_.get(), LOCK_UN);
}

} // namespace tessary
