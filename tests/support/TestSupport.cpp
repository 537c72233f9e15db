#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tessary::test {
namespace {

std::filesystem::path& runRoot() {
    static std::filesystem::path root;
    return root;
}

std::filesystem::path& homePath() {
    static std::filesystem::path home;
    return home;
}

std::filesystem::path makeTemporaryDirectory(const std::filesystem::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
}

void removeTree(const std::filesystem::path& path) {
    std::error_code error;
    // A test may leave a directory without write or search permission behind; give it back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, error);
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(path, error);
}

} // namespace

TempDir::TempDir() : path_(makeTemporaryDirectory(runRoot().empty() ? std::filesystem::temp_directory_path() : runRoot(), "t-")) {}

TempDir::~TempDir() { removeTree(path_); }

const std::filesystem::path& testHome() { return homePath(); }

bool runningAsRoot() { return geteuid() == 0; }

uid_t otherUserID() { return getuid() == 65534 ? 65533 : 65534; }

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

EnvironmentGuard::EnvironmentGuard(std::span<const char* const> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
}

EnvironmentGuard::EnvironmentGuard(const char* name, const char* value) : EnvironmentGuard(std::span(&name, 1)) {
    set(name, value);
}

EnvironmentGuard::~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

void EnvironmentGuard::set(const std::string& name, const char* value) {
    // A variable that is not put back afterwards would leak into the tests that follow.
    if (std::none_of(saved_.begin(), saved_.end(), [&](const auto& entry) { return entry.first == name; }))
        throw std::logic_error(name + " is not guarded");
    if (value)
        setenv(name.c_str(), value, 1);
    else
        unsetenv(name.c_str());
}

void EnvironmentGuard::clear() {
    for (const auto& entry : saved_)
        unsetenv(entry.first.c_str());
}

int spawnProcess(pid_t& pid, const std::string& executable, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> argumentStrings{executable};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentStrings)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentStrings = environment;
    std::vector<char*> envp;
    for (auto& entry : environmentStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    return posix_spawn(&pid, executable.c_str(), actions, nullptr, argv.data(), envp.data());
}

int waitForProcess(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Every test executable runs with a HOME and XDG folders of its own, so no test can touch the real home directory.
void prepareRun() {
    runRoot() = makeTemporaryDirectory(std::filesystem::temp_directory_path(), "tessary-test-");
    homePath() = runRoot() / "home";
    std::filesystem::create_directory(homePath());
    const auto runtime = runRoot() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("HOME", homePath().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (homePath() / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (homePath() / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (homePath() / ".local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

void finishRun() { removeTree(runRoot()); }

} // namespace tessary::test
