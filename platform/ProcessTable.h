#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tessary::platform {

// What the system tells about one running process: enough to recognise it again after its pid has been reused.
struct ProcessRecord {
    pid_t pid = 0;
    uid_t effectiveUID = 0;
    // When the process started, in microseconds since the Unix epoch.
    std::uint64_t startTimeMicroseconds = 0;
    // Absolute path of its executable with symbolic links resolved.
    std::string executable;
};

namespace ProcessTable {

// The record of `pid`, or nothing when there is no such process or it may not be inspected (another user's
// process, a kernel thread, a process that is exiting).
std::optional<ProcessRecord> read(pid_t pid);

// The pid of the calling process.
pid_t currentProcess();
// The record of the calling process.
std::optional<ProcessRecord> current();

} // namespace ProcessTable
} // namespace tessary::platform
