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
    // When the process started, in microseconds since the Unix epoch: the boot time plus the start in clock ticks
    // after boot. The system reports the boot time through the wall clock, which moves when the clock is stepped;
    // each process therefore keeps the first boot time it sees for the current boot (named by the kernel's boot
    // id), so a living process keeps one start time for as long as it looks. Two processes that first looked on
    // either side of a step of the clock still see different start times for the same process; stored records
    // keep this format, since readers of the state file rely on it.
    std::uint64_t startTimeMicroseconds = 0;
    // Absolute path of its executable with symbolic links resolved.
    std::string executable;
};

// What anyone may learn about a process, including one that may not be inspected (another user's process, a kernel
// thread): its user and its start time, as in ProcessRecord. The executable is known only when the process may be
// inspected.
struct ProcessObservation {
    pid_t pid = 0;
    uid_t effectiveUID = 0;
    std::uint64_t startTimeMicroseconds = 0;
    std::optional<std::string> executable;
};

namespace ProcessTable {

// The record of `pid`, or nothing when there is no such process or it may not be inspected (another user's
// process, a kernel thread, a process that is exiting).
std::optional<ProcessRecord> read(pid_t pid);

// What can be seen of `pid` whoever it belongs to, or nothing when there is no such process or even its user and
// start time cannot be read.
std::optional<ProcessObservation> observe(pid_t pid);

// The pid of the calling process.
pid_t currentProcess();
// The record of the calling process.
std::optional<ProcessRecord> current();

// The boot time in seconds since the epoch that this process uses for the boot `bootID`: the first one seen for it,
// `reported` (what the system reports now) when the boot is new to this process.
std::uint64_t anchoredBootTime(const std::string& bootID, std::uint64_t reported);

} // namespace ProcessTable
} // namespace tessary::platform
