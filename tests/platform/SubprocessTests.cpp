#include "platform/BackgroundFailure.h"
#include "platform/FileDescriptor.h"
#include "platform/Subprocess.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace tessary::platform {
namespace {

std::string readAll(int descriptor) {
    std::string bytes;
    EXPECT_EQ(platform::readAll(descriptor, bytes), 0);
    return bytes;
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    DIR* directory = opendir("/proc/self/fd");
    while (dirent* entry = readdir(directory))
        count += entry->d_name[0] != '.';
    closedir(directory);
    return count;
}

// Records every termination report, from whichever thread it comes.
struct Recorder {
    std::mutex mutex;
    std::vector<Subprocess::Termination> reports;

    std::function<void(Subprocess::Termination)> handler() {
        return [this](Subprocess::Termination termination) {
            std::lock_guard lock(mutex);
            reports.push_back(termination);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return reports.size();
    }
};

TEST(Subprocess, GivesTheChildExactlyTheEnvironmentAndReportsItsExitOnce) {
    Recorder recorder;
    Subprocess::Configuration configuration;
    configuration.executable = "/usr/bin/env";
    configuration.environment = {{"A", "1"}, {"B", "two words"}};
    configuration.standardOutput = Subprocess::Stream::pipe;
    configuration.terminationHandler = recorder.handler();
    auto process = Subprocess::launch(configuration);
    EXPECT_GT(process->pid(), 0);
    EXPECT_LT(process->standardInput(), 0);
    EXPECT_LT(process->standardError(), 0);
    EXPECT_EQ(readAll(process->standardOutput()), "A=1\nB=two words\n");
    EXPECT_EQ(process->waitUntilExit(), (Subprocess::Termination{Subprocess::Termination::exit, 0}));
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(recorder.count(), 1u);

    configuration.executable = "/bin/sh";
    configuration.arguments = {"-c", "exit 3"};
    EXPECT_EQ(Subprocess::launch(configuration)->waitUntilExit().status, 3);
}

TEST(Subprocess, ClosesEveryOtherDescriptorAndResetsSignals) {
    const int leaked = open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    Subprocess::Configuration configuration;
    configuration.executable = "/bin/sh";
    // The shell lists its own descriptors, then becomes grep to show the signal state it was given (an exec keeps
    // both the mask and ignored signals); the test runner ignores SIGPIPE. Reading the shell's own status from a
    // child instead would catch it with every signal blocked while it forks.
    configuration.arguments = {
        "-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0; exec grep -E '^Sig(Ign|Blk)' /proc/self/status"};
    configuration.environment = {{"PATH", "/usr/bin:/bin"}};
    configuration.standardOutput = Subprocess::Stream::pipe;
    auto process = Subprocess::launch(configuration);
    const std::string output = readAll(process->standardOutput());
    close(leaked);
    const std::string standardSignals = "0\n1\n2\n/dev/null\nSigBlk:\t0000000000000000\nSigIgn:\t";
    ASSERT_EQ(output.substr(0, standardSignals.size()), standardSignals);
    // Only the classic signals matter; the C library keeps two real-time signals of its own.
    const unsigned long long ignored = std::stoull(output.substr(standardSignals.size()), nullptr, 16);
    EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << output;
    EXPECT_EQ(process->waitUntilExit().status, 0);
}

TEST(Subprocess, PipesStandardInputAndError) {
    Subprocess::Configuration configuration;
    configuration.executable = "/bin/sh";
    configuration.arguments = {"-c", "cat >&2"};
    configuration.standardInput = Subprocess::Stream::pipe;
    configuration.standardError = Subprocess::Stream::pipe;
    auto process = Subprocess::launch(configuration);
    ASSERT_EQ(::write(process->standardInput(), "hello\n", 6), 6);
    process->closeStandardInput();
    EXPECT_EQ(process->standardInput(), -1);
    const int error = process->takeStandardError();
    EXPECT_EQ(readAll(error), "hello\n");
    close(error);
    EXPECT_EQ(process->waitUntilExit().status, 0);
}

TEST(Subprocess, TerminateAndKillReportTheSignal) {
    Subprocess::Configuration configuration;
    configuration.executable = "/bin/sleep";
    configuration.arguments = {"60"};
    auto terminated = Subprocess::launch(configuration);
    auto killed = Subprocess::launch(configuration);
    EXPECT_TRUE(terminated->isRunning());
    terminated->terminate();
    ASSERT_TRUE(Subprocess::kill(killed->pid()));
    EXPECT_EQ(terminated->waitUntilExit(), (Subprocess::Termination{Subprocess::Termination::uncaughtSignal, SIGTERM}));
    EXPECT_EQ(killed->waitUntilExit(), (Subprocess::Termination{Subprocess::Termination::uncaughtSignal, SIGKILL}));
    terminated->terminate(); // after the end: nothing to signal
    EXPECT_FALSE(Subprocess::kill(0));
}

TEST(Subprocess, AProcessGroupOfItsOwnTakesWhatTheChildStartedWithIt) {
    // The child starts a grandchild and ends at once; the grandchild stays in the group and is reached through it.
    Subprocess::Configuration configuration;
    configuration.executable = "/bin/sh";
    configuration.arguments = {"-c", "sleep 60 >/dev/null & echo $!"};
    configuration.standardOutput = Subprocess::Stream::pipe;
    configuration.ownProcessGroup = true;
    auto child = Subprocess::launch(configuration);
    const pid_t grandchild = std::stoi(readAll(child->standardOutput()));
    child->waitUntilExit();
    ASSERT_EQ(::kill(grandchild, 0), 0);
    // Asked of the grandchild, which outlives it: the child may already be reaped, and then has no group to name.
    EXPECT_EQ(getpgid(grandchild), child->pid());
    EXPECT_TRUE(child->signalProcessGroup(SIGKILL));
    // Orphaned, it is reaped by whoever adopted it, maybe late: a zombie counts as ended.
    EXPECT_TRUE(test::waitUntil([&] {
        std::string stat;
        platform::FileDescriptor file(::open(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), O_RDONLY));
        if (file.get() < 0 || platform::readAll(file.get(), stat) != 0)
            return true;
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
    }));

    configuration.ownProcessGroup = false;
    configuration.arguments = {"-c", "read line"};
    configuration.standardInput = Subprocess::Stream::pipe;
    configuration.standardOutput = Subprocess::Stream::nullDevice;
    auto plain = Subprocess::launch(configuration);
    EXPECT_EQ(getpgid(plain->pid()), getpgid(0));
    EXPECT_FALSE(plain->signalProcessGroup(0));
    plain->closeStandardInput();
    plain->waitUntilExit();
}

TEST(Subprocess, ReportsTheEndEvenWhenTheObjectIsGone) {
    Recorder recorder;
    Subprocess::Configuration configuration;
    configuration.executable = "/bin/sh";
    configuration.arguments = {"-c", "read line"};
    configuration.standardInput = Subprocess::Stream::pipe;
    configuration.terminationHandler = recorder.handler();
    auto process = Subprocess::launch(configuration);
    process.reset(); // closes the pipe: the child reads end of file and exits
    EXPECT_TRUE(test::waitUntil([&] { return recorder.count() == 1; }));
}

TEST(Subprocess, AFailedLaunchThrowsAndLeaksNothing) {
    const std::size_t before = openDescriptorCount();
    test::TempDir temp;
    test::writeFile(temp / "script", "#!/bin/sh\n");
    for (const auto& [path, error] :
         {std::pair{(temp / "missing").string(), ENOENT}, std::pair{(temp / "script").string(), EACCES}}) {
        Subprocess::Configuration configuration;
        configuration.executable = path;
        configuration.standardInput = Subprocess::Stream::pipe;
        configuration.standardOutput = Subprocess::Stream::pipe;
        try {
            Subprocess::launch(configuration);
            ADD_FAILURE() << path;
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code().value(), error) << path; // no execute bit at all stops root too
        }
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(Subprocess, AHandlerThatThrowsIsReportedAndTheEndStillRecorded) {
    std::mutex mutex;
    std::vector<std::string> reports;
    auto previous = setBackgroundFailureReporter([&](std::string_view place, std::exception_ptr) {
        std::lock_guard lock(mutex);
        reports.emplace_back(place);
    });
    Subprocess::Configuration configuration;
    configuration.executable = "/bin/sh";
    configuration.arguments = {"-c", "exit 4"};
    configuration.terminationHandler = [](Subprocess::Termination) { throw std::runtime_error("handler failed"); };
    const auto process = Subprocess::launch(configuration);
    EXPECT_EQ(process->waitUntilExit().status, 4);
    setBackgroundFailureReporter(std::move(previous));
    EXPECT_EQ(reports, std::vector<std::string>{"subprocess termination handler"});
}

// The number of processes and threads the system counts for `uid` against its RLIMIT_NPROC.
long threadsOfUser(uid_t uid) {
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        struct stat status {};
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || stat(entry.path().c_str(), &status) != 0 ||
            status.st_uid != uid)
            continue;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(entry.path() / "task", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++count;
    }
    return count;
}

// A user at its thread limit: one more process may start, no thread after it. Whichever of the child and its watcher
// cannot start, the launch fails with EAGAIN and leaves no child behind that nobody would reap.
TEST(Subprocess, ALaunchAtTheThreadLimitFailsWithoutAChild) {
    TESSARY_REQUIRE_ROOT(); // to become a user of its own, whose count nothing else changes; root has no limit
    // Not "nobody": tests of other runs become that user meanwhile. An id no account has, of this process alone.
    const uid_t user = 200000 + static_cast<uid_t>(getpid() % 100000);
    ASSERT_EQ(threadsOfUser(user), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)
            _exit(10);
        const auto limit = static_cast<rlim_t>(threadsOfUser(user) + 1);
        const rlimit processes{limit, limit};
        if (setrlimit(RLIMIT_NPROC, &processes) != 0)
            _exit(11);
        Subprocess::Configuration configuration;
        configuration.executable = "/bin/sh";
        configuration.arguments = {"-c", "sleep 30"};
        try {
            Subprocess::launch(configuration);
            _exit(12);
        } catch (const std::system_error& error) {
            if (error.code().value() != EAGAIN)
                _exit(13);
        }
        // No child of ours exists, reaped or not.
        const bool noChild = waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        _exit(noChild ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace tessary::platform
