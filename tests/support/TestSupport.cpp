#include "tests/support/TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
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
