#include "platform/Bundle.h"
#include "platform/Environment.h"
#include "platform/FileDescriptor.h"
#include "platform/LoginItemService.h"
#include "platform/Workspace.h"
#include "platform/linux/SystemError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <system_error>
#include <unistd.h>

// The login item is an autostart entry (Desktop Entry format) that runs
//   /usr/bin/env TESSARY_LAUNCHED_AS_LOGIN_ITEM=1 "<executable>"
// so that the host can tell a launch at login from other launches; docs/login-item.md describes it.

namespace tessary::platform::LoginItemService {
namespace {

constexpr const char* entryName = "com.veltrano.tessary.desktop";

std::optional<std::filesystem::path> mainExecutable() {
    if (!Bundle::mainBundle())
        return std::nullopt;
    std::error_code error;
    auto executable = std::filesystem::canonical("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return executable;
}

// One argument of an Exec line: always quoted, with the characters that keep a meaning inside quotes escaped.
std::string quoteArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The Exec value as it is written in the file: a literal percent sign is doubled (it would start a field code),
// then the value's own backslashes are escaped as every string value of the format requires.
std::string execValue(const std::filesystem::path& executable) {
    std::string line = std::string("/usr/bin/env ") + launchMarker + "=1 " + quoteArgument(executable.string());
    std::string escaped;
    for (const char c : line) {
        if (c == '%')
            escaped += "%%";
        else if (c == '\\')
            escaped += "\\\\";
        else
            escaped += c;
    }
    return escaped;
}

bool writablePath(const std::filesystem::path& executable) {
    const std::string text = executable.string();
    if (text.empty() || text.front() != '/')
        return false;
    for (const char c : text) {
        // env would take a word with "=" for an assignment; control characters have no place on an Exec line.
        if (c == '=' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

std::string entryText(const std::filesystem::path& executable) {
    std::string name = "Tessary";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           name +
           "\n"
           "Comment=Opens Tessary at login\n"
           "Exec=" +
           execValue(executable) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// The keys of the [Desktop Entry] group, as written (values not unescaped).
std::map<std::string, std::string> readEntry(const std::filesystem::path& path, bool& exists) {
    std::map<std::string, std::string> keys;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    exists = file.get() >= 0 || errno != ENOENT;
    std::string bytes;
    if (file.get() < 0 || readAll(file.get(), bytes, 64 * 1024) != 0)
        return keys;
    std::istringstream lines(bytes);
    std::string line;
    bool inGroup = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("[")) {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inGroup || line.starts_with("#") || equals == std::string::npos)
            continue;
        auto key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        auto value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(value.begin());
        keys.emplace(std::move(key), std::move(value));
    }
    return keys;
}

void replaceAtomically(const std::filesystem::path& path, const std::string& bytes) {
    const auto directory = path.parent_path();
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error)
        fail(error.value(), directory.string());
    FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        fail(errno, directory.string());
    const std::string name = path.filename().string();
    // A name of this process's own, so that two processes registering at once do not write one temporary file.
    const std::string temporary = "." + name + "." + std::to_string(getpid()) + ".tmp";
    FileDescriptor out(::openat(folder.get(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
    if (out.get() < 0)
        fail(errno, (directory / temporary).string());
    if (const int number = replaceThroughTemporary(folder.get(), std::move(out), temporary, name, bytes))
        fail(number, path.string());
}

} // namespace

std::filesystem::path entryPath() {
    return Environment::configuration() / "autostart" / entryName;
}

Status status(const std::filesystem::path& executable) {
    bool exists = false;
    const auto keys = readEntry(entryPath(), exists);
    const auto exec = keys.find("Exec");
    if (!exists || exec == keys.end() || exec->second != execValue(executable))
        return Status::notRegistered;
    const auto hidden = keys.find("Hidden");
    const auto enabled = keys.find("X-GNOME-Autostart-enabled");
    if ((hidden != keys.end() && hidden->second == "true") || (enabled != keys.end() && enabled->second == "false"))
        return Status::requiresApproval;
    return Status::enabled;
}

void registerApp(const std::filesystem::path& executable) {
    if (!writablePath(executable))
        fail(EINVAL, executable.string());
    replaceAtomically(entryPath(), entryText(executable));
}

void unregisterApp(const std::filesystem::path&) {
    const auto path = entryPath();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail(errno, path.string());
}

Status status() {
    const auto executable = mainExecutable();
    return executable ? LoginItemService::status(*executable) : Status::notFound;
}

void registerMainApp() {
    const auto executable = mainExecutable();
    if (!executable)
        fail(ENOENT, "the application package");
    registerApp(*executable);
}

void unregisterMainApp() {
    unregisterApp(mainExecutable().value_or(std::filesystem::path()));
}

bool openSystemSettingsLoginItems() {
    try {
        const auto folder = entryPath().parent_path();
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        return !error && Workspace::openURL(folder.string());
    } catch (const std::exception&) {
        return false;
    }
}

bool launchedAsLoginItem() {
    static const bool marked = [] {
        const char* value = std::getenv(launchMarker);
        const bool set = value != nullptr && std::strcmp(value, "1") == 0;
        ::unsetenv(launchMarker);
        return set;
    }();
    return marked;
}

} // namespace tessary::platform::LoginItemService
