/*
 * Keeps one holder at a time on a directory through an exclusive lock on its host.lock file. The
 * constructor creates the path, checks the directory, then opens and checks the lock file relative
 * to it; descriptor_ is set only once the lock is held, and the destructor releases it.
 */
#include "core/HostLock.h"

#include "core/HostFailure.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

// For "/a/b/" the components are "/", "a", "b" and an empty one, so mkdir runs for "/a" and "/a/b"
// only. Directories that already exist keep their mode here.
void createPrivateDirectories(const std::filesystem::path& directory) {
    const std::filesystem::path absolute = directory.lexically_normal();
    std::filesystem::path current;
    for (const auto& component : absolute) {
        current /= component;
        if (component.empty() || component == "/" || component == "." || component == "..")
            continue;
        if (mkdir(current.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        throw PosixError(errno);
    }
}

HostLock::HostLock(const std::filesystem::path& directory) {
    createPrivateDirectories(directory);

    // The directory is checked and tightened through a descriptor opened without following a final symbolic link, so
    // the checks and the lock file are about the very same directory.
    const int directoryDescriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directoryDescriptor < 0)
        throw HostFailure(HostFailure::unsafeDirectory);
    struct stat status {};
    if (fstat(directoryDescriptor, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid() ||
        fchmod(directoryDescriptor, 0700) != 0) {
        close(directoryDescriptor);
        throw HostFailure(HostFailure::unsafeDirectory);
    }

    // A host.lock left by an earlier run is simply reused: the lock on it counts, not its
    // existence.
    const int descriptor = openat(directoryDescriptor, "host.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    close(directoryDescriptor);
    if (descriptor < 0)
        throw HostFailure(HostFailure::unsafeDirectory);
    if (fstat(descriptor, &status) != 0 || status.st_uid != getuid() || !S_ISREG(status.st_mode)) {
        close(descriptor);
        throw HostFailure(HostFailure::unsafeDirectory);
    }
    // LOCK_NB makes a held lock fail at once instead of waiting for the other holder.
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        close(descriptor);
        throw HostFailure(HostFailure::alreadyRunning);
    }
    descriptor_ = descriptor;
}

HostLock::~HostLock() {
    if (descriptor_ >= 0) {
        flock(descriptor_, LOCK_UN);
        close(descriptor_);
    }
}

} // namespace tessary
