#include "platform/ProcessTable.h"
#include "platform/Subprocess.h"
#include "tests/core/ForkedChild.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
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

} // namespace
} // namespace tessary::platform
