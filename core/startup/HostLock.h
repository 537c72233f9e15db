#pragma once

#include "platform/FileDescriptor.h"

#include <filesystem>

namespace tessary {

// Creates `directory` and every missing parent with permissions 0700 (less the umask); directories that already
// exist are left as they are. Throws PosixError with the errno of the first failing step.
void createPrivateDirectories(const std::filesystem::path& directory);

// The one-host-per-user lock: secures the data directory and holds an exclusive advisory lock on its "host.lock" for
// as long as the object lives. A second host fails with HostFailure::alreadyRunning.
class HostLock {
public:
    // Throws HostFailure::unsafeDirectory or HostFailure::alreadyRunning, or PosixError when the directory cannot
    // be created.
    explicit HostLock(const std::filesystem::path& directory);
    ~HostLock();

    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

    int descriptor() const { return descriptor_.get(); }

private:
    platform::FileDescriptor descriptor_;
};

} // namespace tessary
