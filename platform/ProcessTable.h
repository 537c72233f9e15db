#pragma once

#include <cstdint>
#include <functional>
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
    // every process of the user therefore takes the boot time that the first of them saw for the current boot
    // (named by the kernel's boot id), so that all of them give one start time to the same process for the whole
    // boot. Stored records keep this format, since readers of the state file rely on it.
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

// What the system reports about the current boot at one moment.
struct BootReport {
    // The kernel's identifier of the boot, new at every boot; empty when unknown.
    std::string bootID;
    // The boot time in seconds since the epoch, as the wall clock places it now.
    std::optional<std::uint64_t> bootTime;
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

// The boot time in seconds since the epoch that the user's processes use for the boot `bootID`: the one the first of
// them recorded in the user's private directory, `reported` (what the system reports now) when this process is the
// first. When the record cannot be made or read, the first boot time this process saw for that boot stands in; with
// no boot id at all, `reported` as it is.
std::uint64_t anchoredBootTime(const std::string& bootID, std::uint64_t reported);

// For tests: boot reports come from `reporter` from now on (from the system again when it is empty), and this
// process forgets the boot time it anchored, as a process started now would.
void setBootReporterForTesting(std::function<BootReport()> reporter);

} // namespace ProcessTable
} // namespace tessary::platform
