#include "tests/support/TestSupport.h"

#include "platform/CStringArray.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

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

// Detaches every mount below `root` that a test made and could not take down itself (it was killed).
void unmountUnder(const std::filesystem::path& root) {
    std::istringstream table(readFile("/proc/self/mountinfo"));
    const std::string prefix = root.string() + "/";
    for (std::string line; std::getline(table, line);) {
        // The fifth field is the mount point, with blanks and the like escaped in octal; ours have none.
        std::istringstream fields(line);
        std::string field, point;
        for (int index = 0; index < 5 && fields >> field; ++index)
            point = field;
        if (point.starts_with(prefix))
            ::umount2(point.c_str(), MNT_DETACH);
    }
}

pid_t& guardianPid() {
    static pid_t pid = -1;
    return pid;
}

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    bool zombie = false;
    bool marked = false; // its environment or command line names the run's folder
};

// Every process of ours in /proc, with what the clean-up needs to know of it. `marker` empty: none is marked.
std::vector<ProcessEntry> listProcesses(const std::string& marker) {
    std::vector<ProcessEntry> entries;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat owner {};
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ::geteuid())
            continue;
        const std::string stat = readFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        ProcessEntry process;
        process.pid = static_cast<pid_t>(std::stol(name));
        process.zombie = stat[close + 2] == 'Z';
        process.parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
        if (!marker.empty())
            process.marked = readFile(entry.path() / "environ").find(marker) != std::string::npos ||
                             readFile(entry.path() / "cmdline").find(marker) != std::string::npos;
        entries.push_back(process);
    }
    return entries;
}

// The processes that belong to this run and must not outlive a test: our descendants (found through their parents
// while those live) and whatever names the run's folder in its environment or command line (a daemon that left
// its parent keeps the private HOME it was given). `self` and the guardian are never among them.
std::vector<ProcessEntry> runProcesses(pid_t self, const std::string& marker) {
    const auto all = listProcesses(marker);
    std::vector<pid_t> ours{self};
    std::vector<ProcessEntry> found;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& process : all) {
            if (process.pid == self || process.pid == guardianPid() ||
                std::find(ours.begin(), ours.end(), process.pid) != ours.end())
                continue;
            if (process.marked || std::find(ours.begin(), ours.end(), process.parent) != ours.end()) {
                ours.push_back(process.pid);
                found.push_back(process);
                grew = true;
            }
        }
    }
    return found;
}

// Kills every process of the run and reaps those that are our children; gives the command lines of those that
// were still running.
std::vector<std::string> endRunProcesses(pid_t self, const std::string& marker) {
    std::vector<std::string> ended;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        bool anyLeft = false;
        for (const auto& process : runProcesses(self, marker)) {
            if (process.parent == self && ::waitpid(process.pid, nullptr, WNOHANG) == process.pid)
                continue;
            if (process.zombie) {
                // Another process's zombie goes once its parent, also killed, is gone.
                anyLeft = anyLeft || process.parent == self;
                continue;
            }
            std::string commandLine = readFile("/proc/" + std::to_string(process.pid) + "/cmdline");
            std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
            if (::kill(process.pid, SIGKILL) == 0)
                ended.push_back(std::to_string(process.pid) + " " + commandLine);
            anyLeft = true;
        }
        if (!anyLeft || std::chrono::steady_clock::now() >= deadline)
            return ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Ends the run's processes after each test, whether it passed or failed, so that none is left to disturb the next
// test or to outlive the run.
class RunProcessGuard final : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& test) override {
        for (const auto& process : endRunProcesses(::getpid(), runRoot().string()))
            std::fprintf(stderr, "[ cleanup  ] %s.%s left a process running, killed: %s\n", test.test_suite_name(),
                         test.name(), process.c_str());
    }
};

// A process forked before the run starts any thread, which outlives it: when the test process ends in any way (a
// crash, an abort, SIGKILL at a time limit), the guardian ends what the run left running and removes its folder.
void startGuardian() {
    const pid_t parent = ::getpid();
    sigset_t deathSignal;
    sigemptyset(&deathSignal);
    sigaddset(&deathSignal, SIGUSR2);
    const pid_t child = ::fork();
    if (child != 0) {
        guardianPid() = child;
        return;
    }
    // Signals meant for the test process's group (Ctrl-C, a runner's terminate) do not stop the clean-up.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    sigprocmask(SIG_BLOCK, &deathSignal, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
    // The guardian holds no standard input and keeps no runner waiting on its output once the parent is gone.
    while (::getppid() == parent) {
        const timespec interval{1, 0};
        sigtimedwait(&deathSignal, nullptr, &interval);
    }
    endRunProcesses(::getpid(), runRoot().string());
    unmountUnder(runRoot());
    removeTree(runRoot());
    ::_exit(0);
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

bool runMainLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const double deadline = platform::uptime() + std::chrono::duration<double>(timeout).count();
    while (!condition()) {
        if (platform::uptime() >= deadline)
            return false;
        platform::RunLoop::main().runUntil(platform::uptime() + 0.01);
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

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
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

ListeningSocket::ListeningSocket(std::filesystem::path path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.native().size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path_.string());
    std::memcpy(address.sun_path, path_.c_str(), path_.native().size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 || ::chmod(path_.c_str(), 0600) != 0)
        throw std::runtime_error("cannot listen at " + path_.string());
}

ListeningSocket::~ListeningSocket() {
    ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

StartBarrier::StartBarrier() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    read_ = ends[0];
    write_ = ends[1];
}

StartBarrier::~StartBarrier() {
    release();
    ::close(read_);
}

void StartBarrier::wait() {
    // The child's own copy of the write end would keep it waiting for itself.
    if (write_ >= 0)
        ::close(write_);
    write_ = -1;
    char byte;
    while (::read(read_, &byte, 1) < 0 && errno == EINTR) {
    }
}

void StartBarrier::release() {
    if (write_ >= 0)
        ::close(write_);
    write_ = -1;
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
    const platform::CStringArray argv(executable, arguments);
    const platform::CStringArray envp(environment);
    return posix_spawn(&pid, executable.c_str(), actions, nullptr, argv.data(), envp.data());
}

int waitForProcess(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool rerunUnprivileged() {
    if (::geteuid() != 0)
        return false;
    constexpr uid_t nobody = 65534;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) {
        ADD_FAILURE() << "cannot find the test executable: " << error.message();
        return true;
    }

    // Everything the child needs is made before the fork; after it only async-signal-safe calls are made.
    const platform::CStringArray argv({self, filter, "--gtest_color=no"});
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        // The run makes its own HOME and temporary root; root's temporary folder may be closed to the user.
        if (!variable.starts_with("TMPDIR="))
            environment.emplace_back(variable);
    }
    environment.emplace_back("TMPDIR=/tmp");
    const platform::CStringArray envp(std::move(environment));

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return true;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(output[1], 1) < 0 || ::dup2(output[1], 2) < 0 ||
            ::chdir("/") != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(126);
        ::execve(argv.data()[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output[1]);
    if (child < 0) {
        ::close(output[0]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return true;
    }
    std::string transcript;
    char chunk[65536];
    ssize_t count;
    while ((count = ::read(output[0], chunk, sizeof chunk)) != 0) {
        if (count > 0)
            transcript.append(chunk, static_cast<std::size_t>(count));
        else if (errno != EINTR)
            break;
    }
    ::close(output[0]);
    const int status = waitForProcess(child);
    const bool passed =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 && transcript.find("[  PASSED  ] 1 test.") != std::string::npos;
    EXPECT_TRUE(passed) << "the test run as uid " << nobody << " (status " << status << "):\n" << transcript;
    return true;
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
    // No test shows a window on the desktop of whoever runs the suite; a test that needs a display names one.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Tests that name a display for a graphical session (ensure-running needs one) still get a headless host; a test
    // of the desktop front-end lifts this.
    setenv("TESSARY_FRONTEND", "headless", 1);
    startGuardian();
    ::testing::UnitTest::GetInstance()->listeners().Append(new RunProcessGuard);
}

void finishRun() {
    endRunProcesses(::getpid(), runRoot().string());
    unmountUnder(runRoot());
    removeTree(runRoot());
}

SmallFilesystem::SmallFilesystem(std::filesystem::path path, std::size_t bytes) : path_(std::move(path)) {
    // Mounted only inside the run's folder, where the clean-up after a killed run looks for it.
    if (!path_.string().starts_with(runRoot().string() + "/"))
        throw std::logic_error("a small file system outside the run's folder: " + path_.string());
    if (!runningAsRoot()) {
        skipReason_ = "needs root to mount a small file system";
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700,uid=" + std::to_string(::getuid()) +
                                ",gid=" + std::to_string(::getgid());
    if (::mount("tessary-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        skipReason_ = std::string("cannot mount a small file system here: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallFilesystem::~SmallFilesystem() {
    if (mounted_)
        ::umount2(path_.c_str(), MNT_DETACH);
}

std::filesystem::path SmallFilesystem::fill(const std::string& name) const {
    // Only ever inside the small file system: filling any other would fill a disk that others need.
    const auto filler = path_ / name;
    if (!mounted_ || filler.parent_path() != path_)
        throw std::logic_error("fill outside the small file system: " + filler.string());
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + filler.string());
    const std::string block(4096, 'f');
    int error = 0;
    while (error == 0) {
        const ssize_t written = ::write(fd, block.data(), block.size());
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written == 0)
            error = ENOSPC;
    }
    ::close(fd);
    EXPECT_EQ(error, ENOSPC) << std::strerror(error);
    return filler;
}

} // namespace tessary::test
