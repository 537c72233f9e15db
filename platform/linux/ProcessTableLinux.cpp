#include "platform/FileDescriptor.h"
#include "platform/ProcessTable.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <unistd.h>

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

std::optional<std::uint64_t> bootTimeSeconds() {
    const auto stat = readSmallFile("/proc/stat");
    if (!stat)
        return std::nullopt;
    const std::size_t found = stat->find("\nbtime ");
    if (found == std::string::npos)
        return std::nullopt;
    const std::size_t begin = found + 7;
    const std::size_t end = stat->find('\n', begin);
    return parseUnsigned(std::string_view(*stat).substr(begin, end == std::string::npos ? end : end - begin));
}

// The kernel's identifier of the current boot, new at every boot.
std::optional<std::string> bootID() {
    auto text = readSmallFile("/proc/sys/kernel/random/boot_id");
    if (!text || text->empty())
        return std::nullopt;
    if (text->back() == '\n')
        text->pop_back();
    return text;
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

} // namespace

std::optional<ProcessObservation> ProcessTable::observe(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    const std::string directory = "/proc/" + std::to_string(pid);
    // The stat and status files of every process are readable by everyone; only the executable may be hidden.
    const auto ticks = startTicks(directory);
    const auto uid = effectiveUID(directory);
    auto executable = executablePath(directory);
    const auto reportedBoot = bootTimeSeconds();
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (!ticks || !uid || !reportedBoot || ticksPerSecond <= 0)
        return std::nullopt;
    // The pid may have been reused while its files were read; a second look at the start time catches that.
    if (startTicks(directory) != ticks)
        return std::nullopt;
    const std::uint64_t boot = ProcessTable::anchoredBootTime(bootID().value_or(""), *reportedBoot);
    const auto perSecond = static_cast<std::uint64_t>(ticksPerSecond);
    ProcessObservation observation;
    observation.pid = pid;
    observation.effectiveUID = *uid;
    observation.startTimeMicroseconds =
        boot * 1'000'000 + (*ticks / perSecond) * 1'000'000 + (*ticks % perSecond) * 1'000'000 / perSecond;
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
    static std::mutex mutex;
    static std::string anchoredBoot;
    static std::uint64_t anchoredTime = 0;
    std::lock_guard lock(mutex);
    // Without a boot id nothing tells a new boot from a stepped clock, so the reported time is taken as it is.
    if (bootID.empty())
        return reported;
    if (bootID != anchoredBoot) {
        anchoredBoot = bootID;
        anchoredTime = reported;
    }
    return anchoredTime;
}

pid_t ProcessTable::currentProcess() {
    return getpid();
}

std::optional<ProcessRecord> ProcessTable::current() {
    return read(getpid());
}

} // namespace tessary::platform
