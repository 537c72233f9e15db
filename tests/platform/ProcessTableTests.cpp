#include "platform/PrivateDirectory.h"
#include "platform/ProcessTable.h"
#include "platform/Subprocess.h"
#include "platform/UUID.h"
#include "tests/core/ForkedChild.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessTable, ReadsTheCurrentProcess) {
    EXPECT_EQ(ProcessTable::currentProcess(), getpid());
    const auto record = ProcessTable::read(getpid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, getpid());
    EXPECT_EQ(record->effectiveUID, geteuid());
    EXPECT_EQ(record->executable, fs::canonical("/proc/self/exe").string());
    // Not before boot, not in the future.
    EXPECT_GT(record->startTimeMicroseconds, 1'500'000'000'000'000ull);
    EXPECT_LE(record->startTimeMicroseconds / 1'000'000, static_cast<std::uint64_t>(time(nullptr)) + 1);
    const auto again = ProcessTable::read(getpid());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->startTimeMicroseconds, record->startTimeMicroseconds);
    const auto current = ProcessTable::current();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->startTimeMicroseconds, record->startTimeMicroseconds);
}

TEST(ProcessTable, ResolvesLinksAndKeepsTheNameOfADeletedExecutable) {
    test::TempDir temp;
    fs::copy_file("/bin/sleep", temp / "worker");
    fs::create_symlink(temp / "worker", temp / "link");
    Subprocess::Configuration configuration;
    configuration.executable = (temp / "link").string();
    configuration.arguments = {"60"};
    auto process = Subprocess::launch(configuration);
    const auto record = ProcessTable::read(process->pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->executable, fs::canonical(temp / "worker").string());

    fs::remove(temp / "worker");
    const auto afterRemoval = ProcessTable::read(process->pid());
    ASSERT_TRUE(afterRemoval);
    EXPECT_EQ(afterRemoval->executable, record->executable);
    EXPECT_EQ(afterRemoval->startTimeMicroseconds, record->startTimeMicroseconds);

    process->terminate();
    process->waitUntilExit();
    EXPECT_FALSE(ProcessTable::read(process->pid()));
}

TEST(ProcessTable, ReportsTheEffectiveUser) {
    TESSARY_REQUIRE_ROOT();
    const uid_t other = test::otherUserID();
    test::ForkedChild child([&] {
        if (setresuid(0, other, 0) != 0)
            throw std::runtime_error("setresuid");
    });
    const auto record = ProcessTable::read(child.pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->effectiveUID, other);
}

TEST(ProcessTable, NothingForProcessesThatCannotBeInspected) {
    EXPECT_FALSE(ProcessTable::read(0));
    EXPECT_FALSE(ProcessTable::read(-5));
    EXPECT_FALSE(ProcessTable::read(2'000'000'000));
}

// Anyone may see the user and the start time of any process, even one whose executable is hidden: another user's
// (pid 1, for an unprivileged user) or a kernel thread (kthreadd, pid 2).
TEST(ProcessTable, ObservesTheUserAndStartOfEveryProcess) {
    TESSARY_RUN_UNPRIVILEGED();
    const auto self = ProcessTable::observe(getpid());
    const auto record = ProcessTable::read(getpid());
    ASSERT_TRUE(self && record);
    EXPECT_EQ(self->pid, record->pid);
    EXPECT_EQ(self->effectiveUID, record->effectiveUID);
    EXPECT_EQ(self->startTimeMicroseconds, record->startTimeMicroseconds);
    EXPECT_EQ(self->executable, record->executable);

    std::vector<pid_t> hidden{1};
    if (test::readFile("/proc/2/stat").starts_with("2 (kthreadd) "))
        hidden.push_back(2);
    for (const pid_t pid : hidden) {
        EXPECT_FALSE(ProcessTable::read(pid)) << pid;
        const auto observed = ProcessTable::observe(pid);
        ASSERT_TRUE(observed) << pid;
        EXPECT_EQ(observed->pid, pid);
        EXPECT_EQ(observed->effectiveUID, 0u) << pid;
        EXPECT_FALSE(observed->executable) << pid;
        EXPECT_GT(observed->startTimeMicroseconds, 1'500'000'000'000'000ull);
        EXPECT_LE(observed->startTimeMicroseconds, self->startTimeMicroseconds);
        EXPECT_EQ(ProcessTable::observe(pid)->startTimeMicroseconds, observed->startTimeMicroseconds);
    }
    EXPECT_FALSE(ProcessTable::observe(0));
    EXPECT_FALSE(ProcessTable::observe(2'000'000'000));
}

// The system reports the boot time through the wall clock, which moves when the clock is stepped; a process keeps
// the first boot time it saw for a boot, so the start times it reads do not move with the clock.
TEST(ProcessTable, TheBootTimeIsAnchoredForEachBoot) {
    const std::string boot = "00000000-0000-4000-8000-00000000000a";
    const std::uint64_t first = ProcessTable::anchoredBootTime(boot, 1'700'000'000);
    EXPECT_EQ(first, 1'700'000'000u);
    EXPECT_EQ(ProcessTable::anchoredBootTime(boot, 1'700'003'600), first) << "the clock was stepped an hour ahead";
    EXPECT_EQ(ProcessTable::anchoredBootTime(boot, 1'699'999'000), first) << "and back";
    EXPECT_EQ(ProcessTable::anchoredBootTime("00000000-0000-4000-8000-00000000000b", 1'800'000'000), 1'800'000'000u)
        << "a new boot";
    EXPECT_EQ(ProcessTable::anchoredBootTime("", 1'900'000'000), 1'900'000'000u) << "no boot id to go by";

    // The machine's own boot is new again to the anchor, which takes the time the system reports for it.
    const auto before = ProcessTable::current();
    const auto after = ProcessTable::current();
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->startTimeMicroseconds, after->startTimeMicroseconds);
}

// Plays the system's boot reports for one test: a boot id and a boot time that the test may step like a clock.
class SteppedBootClock {
public:
    SteppedBootClock() { restart(); }
    ~SteppedBootClock() { ProcessTable::setBootReporterForTesting(nullptr); }

    // A process that starts now: it has anchored nothing yet.
    void restart() {
        ProcessTable::setBootReporterForTesting([this] { return BootReport{bootID, bootTime}; });
    }

    std::string bootID = UUID().string();
    std::uint64_t bootTime = 1'700'000'000;
};

// A step of the wall clock moves the boot time that the system reports. Every process of the user still gives a
// process the same start time for the whole boot: they all take the boot time that the first of them recorded.
TEST(ProcessTable, EveryProcessTakesTheBootTimeFirstRecordedForTheBoot) {
    SteppedBootClock clock;
    const auto first = ProcessTable::current();
    ASSERT_TRUE(first);
    EXPECT_EQ(test::readFile(PrivateDirectory::location("tessary") / ("boot-" + clock.bootID)), "1700000000\n");

    // Stepped an hour ahead, two hours back, and by a second.
    for (const std::uint64_t stepped : {1'700'003'600ull, 1'699'996'400ull, 1'700'000'001ull}) {
        clock.bootTime = stepped;
        clock.restart();
        const auto later = ProcessTable::current();
        ASSERT_TRUE(later);
        EXPECT_EQ(later->startTimeMicroseconds, first->startTimeMicroseconds) << "boot time reported " << stepped;
        // Within one process the time stays what it anchored, whatever the clock does.
        clock.bootTime += 60;
        EXPECT_EQ(ProcessTable::current()->startTimeMicroseconds, first->startTimeMicroseconds);
    }

    // A new boot takes the time the system reports for it, and the record of the earlier boot goes.
    const std::string earlier = clock.bootID;
    clock.bootID = UUID().string();
    clock.bootTime = 1'800'000'000;
    clock.restart();
    const auto rebooted = ProcessTable::current();
    ASSERT_TRUE(rebooted);
    EXPECT_EQ(rebooted->startTimeMicroseconds - first->startTimeMicroseconds, 100'000'000ull * 1'000'000);
    EXPECT_FALSE(std::filesystem::exists(PrivateDirectory::location("tessary") / ("boot-" + earlier)));
}

// Where the user's private directory cannot be used, each process keeps the first boot time it saw.
TEST(ProcessTable, WithoutThePrivateDirectoryAProcessKeepsItsOwnBootTime) {
    test::TempDir runtime;
    test::writeFile(runtime / "tessary", "not a directory");
    const test::EnvironmentGuard unusable("XDG_RUNTIME_DIR", runtime.path().c_str());
    SteppedBootClock clock;
    const auto first = ProcessTable::current();
    ASSERT_TRUE(first);
    clock.bootTime += 3600;
    EXPECT_EQ(ProcessTable::current()->startTimeMicroseconds, first->startTimeMicroseconds);
    EXPECT_EQ(ProcessTable::anchoredBootTime(clock.bootID, 1), 1'700'000'000u);
}

} // namespace
} // namespace tessary::platform
