#pragma once

#include "platform/FileDescriptor.h"

#include <filesystem>

namespace tessary {

// Serialises the command-line callers that may launch the host: an exclusive advisory lock on "startup.lock" in the
// data directory, held for the life of the object.
class HostStartupGate {
public:
    static constexpr double pollInterval = 0.05;

    // Takes the gate, polling every 0.05 seconds until `deadline` (seconds on the uptime clock). A free gate is
    // taken even when the deadline has passed. Throws StartupFailure (io, unsafeState, timedOut), or PosixError when
    // a missing parent of the data directory cannot be created.
    HostStartupGate(const std::filesystem::path& directory, double deadline);
    ~HostStartupGate();

    HostStartupGate(const HostStartupGate&) = delete;
    HostStartupGate& operator=(const HostStartupGate&) = delete;

    // Whether a host holds "host.lock" in `directory`. Creates nothing. Throws StartupFailure (io, unsafeState).
    static bool instanceExists(const std::filesystem::path& directory);

private:
    platform::FileDescriptor descriptor_;
};

} // namespace tessary
