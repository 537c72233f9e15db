#include "platform/FileDescriptor.h"
#include "platform/PrivateDirectory.h"
#include "platform/ProcessTable.h"
#include "platform/UUID.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessary::platform {
namespace {

// Small /proc files are read whole with one descriptor; their contents are generated at open time, so a single
// pass sees one consistent snapshot.
std::optional<std::string> readSmallFile(const std::string& path) {
    const FileDescriptor descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (descriptor.get() < 0)
        return std::nullopt;
    std::string bytes;
    if (readAll(descriptor.get(), bytes, 1 << 20) != 0)
        return std::nullopt;
    return bytes;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks after boot. The command name (field 2) may hold
// blanks and parentheses, so fields are counted from the last closing parenthesis.
std::optional<std::uint64_t> startTicks(const std::string& procDirectory) {
    const auto stat = readSmallFile(procDirectory + "/stat");
    if (!stat)
        return std::nullopt;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    int field = 2;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const std::size_t end = rest.find_first_of(" \n");
        const std::string_view token = rest.substr(0, end);
        if (++field == 22)
            return parseUnsigned(token);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

// What /proc says about the current boot now.
BootReport systemBoot() {
    BootReport report;
    if (const auto stat = readSmallFile("/proc/stat")) {
        const std::size_t found = stat->find("\nbtime ");
        if (found != std::string::npos) {
            const std::size_t begin = found + 7;
            const std::size_t end = stat->find('\n', begin);
            report.bootTime =
                parseUnsigned(std::string_view(*stat).substr(begin, end == std::string::npos ? end : end - begin));
        }
    }
    if (auto text = readSmallFile("/proc/sys/kernel/random/boot_id")) {
        if (!text->empty() && text->back() == '\n')
            text->pop_back();
        report.bootID = std::move(*text);
    }
    return report;
}

std::optional<uid_t> effectiveUID(const std::string& procDirectory) {
    const auto status = readSmallFile(procDirectory + "/status");
    if (!status)
        return std::nullopt;
    const std::size_t found = status->find("\nUid:");
    if (found == std::string::npos)
        return std::nullopt;
    // "Uid:" real effective saved filesystem, separated by tabs.
    std::string_view rest = std::string_view(*status).substr(found + 5);
    rest = rest.substr(0, rest.find('\n'));
    std::optional<std::uint64_t> values[2];
    for (auto& value : values) {
        while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' '))
            rest.remove_prefix(1);
        const std::size_t end = rest.find_first_of("\t ");
        value = parseUnsigned(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (!values[1] || *values[1] > UINT32_MAX)
        return std::nullopt;
    return static_cast<uid_t>(*values[1]);
}

std::optional<std::string> resolvedPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

std::optional<std::string> executablePath(const std::string& procDirectory) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink((procDirectory + "/exe").c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return std::nullopt;
    std::string link(buffer, static_cast<std::size_t>(length));
    if (link.empty() || link.front() != '/')
        return std::nullopt;
    if (auto resolved = resolvedPath(link))
        return resolved;
    // The executable was replaced or removed while the process runs; it is still known by the path it was started
    // from, which is what the process table of other systems reports too.
    static constexpr std::string_view deleted = " (deleted)";
    if (link.size() > deleted.size() && link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0) {
        link.resize(link.size() - deleted.size());
        const std::filesystem::path original(link);
        if (auto parent = resolvedPath(original.parent_path().string()))
            return (std::filesystem::path(*parent) / original.filename()).string();
    }
    return std::nullopt;
}

// The boot time that every process of the user takes for one boot is recorded in the user's private directory, in a
// file named after the boot id that holds the time in decimal seconds. The first process to look writes it; the
// others read it.
constexpr std::string_view anchorPrefix = "boot-";
constexpr std::size_t anchorLimit = 32;

// A boot id names a file only when it is what the kernel gives: hexadecimal digits and dashes.
bool isBootIDName(const std::string& bootID) {
    return !bootID.empty() && bootID.size() <= 64 &&
           bootID.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
}

// The time recorded in the anchor `name`; nothing with `missing` set when there is none yet, nothing with it unset
// when the file cannot be trusted or read.
std::optional<std::uint64_t> readAnchor(int directory, const std::string& name, bool& missing) {
    missing = false;
    const FileDescriptor file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        missing = errno == ENOENT;
        return std::nullopt;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || !ownedPrivately(status))
        return std::nullopt;
    std::string text;
    if (readAll(file.get(), text, anchorLimit) != 0 || text.size() > anchorLimit || text.empty() || text.back() != '\n')
        return std::nullopt;
    text.pop_back();
    return parseUnsigned(text);
}

// Anchors of earlier boots are of no use any more; in a private directory that outlives boots they would pile up.
void removeOtherAnchors(int directory, const std::string& keep) {
    const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.starts_with(anchorPrefix) && name != keep)
            stale.push_back(name);
    }
    closedir(entries);
    for (const std::string& name : stale)
        unlinkat(directory, name.c_str(), 0);
}

// The boot time recorded for `bootID` by the first process of the user that looked, recording `reported` when this
// process is the first. The record appears whole or not at all: it is written under a temporary name and linked to its
// own name, which fails when another process linked first; that one's record is read then.
std::optional<std::uint64_t> sharedAnchor(const std::string& bootID, std::uint64_t reported) {
    if (!isBootIDName(bootID))
        return std::nullopt;
    try {
        const PrivateDirectory directory = PrivateDirectory::open(PrivateDirectory::location("tessary"));
        const int folder = directory.descriptor();
        const std::string name = std::string(anchorPrefix) + bootID;
        bool missing = false;
        if (auto recorded = readAnchor(folder, name, missing); recorded || !missing)
            return recorded;

        const std::string temporary = ".boot-" + UUID().string() + ".tmp";
        const FileDescriptor file(
            openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0)
            return std::nullopt;
        // The creation mode passed through the umask, which may have taken the owner's own read bit.
        const bool written =
            fchmod(file.get(), 0600) == 0 && writeAll(file.get(), std::to_string(reported) + "\n") == 0;
        const bool linked = written && linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0;
        const int linkError = errno;
        unlinkat(folder, temporary.c_str(), 0);
        if (linked) {
            removeOtherAnchors(folder, name);
            return reported;
        }
        if (!written || linkError != EEXIST)
            return std::nullopt;
        return readAnchor(folder, name, missing);
    } catch (const std::exception&) {
        // No private directory for this user (no home, or a folder that is not the user's alone).
        return std::nullopt;
    }
}

struct BootAnchor {
    std::mutex mutex;
    std::function<BootReport()> reporter;
    // The boot this process has anchored and the boot time it uses for it.
    std::string boot;
    std::uint64_t time = 0;
};

BootAnchor& bootAnchor() {
    static BootAnchor anchor;
    return anchor;
}

BootReport currentBoot() {
    std::function<BootReport()> reporter;
    {
        BootAnchor& anchor = bootAnchor();
        std::lock_guard lock(anchor.mutex);
        reporter = anchor.reporter;
    }
    return reporter ? reporter() : systemBoot();
}

} // namespace

std::optional<ProcessObservation> ProcessTable::observe(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    const std::string directory = "/proc/" + std::to_string(pid);
    // The stat and status files of every process are readable by everyone; only the executable may be hidden.
    const auto ticks = startTicks(directory);
    const auto uid = effectiveUID(directory);
    auto executable = executablePath(directory);
    const BootReport boot = currentBoot();
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (!ticks || !uid || !boot.bootTime || ticksPerSecond <= 0)
        return std::nullopt;
    // The pid may have been reused while its files were read; a second look at the start time catches that.
    if (startTicks(directory) != ticks)
        return std::nullopt;
    const std::uint64_t bootTime = ProcessTable::anchoredBootTime(boot.bootID, *boot.bootTime);
    const auto perSecond = static_cast<std::uint64_t>(ticksPerSecond);
    ProcessObservation observation;
    observation.pid = pid;
    observation.effectiveUID = *uid;
    observation.startTimeMicroseconds =
        bootTime * 1'000'000 + (*ticks / perSecond) * 1'000'000 + (*ticks % perSecond) * 1'000'000 / perSecond;
    observation.executable = std::move(executable);
    return observation;
}

std::optional<ProcessRecord> ProcessTable::read(pid_t pid) {
    auto observation = observe(pid);
    if (!observation || !observation->executable)
        return std::nullopt;
    return ProcessRecord{observation->pid, observation->effectiveUID, observation->startTimeMicroseconds,
                         std::move(*observation->executable)};
}

std::uint64_t ProcessTable::anchoredBootTime(const std::string& bootID, std::uint64_t reported) {
    BootAnchor& anchor = bootAnchor();
    std::lock_guard lock(anchor.mutex);
    // Without a boot id nothing tells a new boot from a stepped clock, so the reported time is taken as it is.
    if (bootID.empty())
        return reported;
    if (bootID != anchor.boot) {
        anchor.boot = bootID;
        anchor.time = sharedAnchor(bootID, reported).value_or(reported);
    }
    return anchor.time;
}

void ProcessTable::setBootReporterForTesting(std::function<BootReport()> reporter) {
    BootAnchor& anchor = bootAnchor();
    std::lock_guard lock(anchor.mutex);
    anchor.reporter = std::move(reporter);
    anchor.boot.clear();
    anchor.time = 0;
}

pid_t ProcessTable::currentProcess() {
    return getpid();
}

std::optional<ProcessRecord> ProcessTable::current() {
    return read(getpid());
}

} // namespace tessary::platform
