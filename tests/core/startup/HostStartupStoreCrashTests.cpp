#include "core/startup/HostStartupStore.h"
#include "tests/core/StartupTestSupport.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tessary {
namespace {

namespace fs = std::filesystem;

std::size_t temporaryCount(const fs::path& directory) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(directory))
        count += entry.path().filename().string().starts_with(".host-state-");
    return count;
}

// The states a writer goes through: every write differs in session and in length, so that a torn or mixed file
// could not pass for a complete one.
HostStartupState stateNumber(std::uint32_t number) {
    auto state = test::sampleState(number % 2 ? StartupPhase::ready : StartupPhase::starting);
    state.sessionID = number;
    state.workers->resize(number % 3);
    return state;
}

// The file as it is on disk now must be one complete state, byte for byte as it was encoded; returns its number.
std::uint32_t checkCompleteFile(const HostStartupStore& store) {
    const std::string bytes = test::readFile(store.directory() / HostStartupStore::fileName);
    const auto state = HostStartupState::decode(bytes);
    state.validate();
    EXPECT_EQ(state.encode(), bytes);
    EXPECT_EQ(state, stateNumber(state.sessionID));
    const auto stored = store.read();
    EXPECT_TRUE(stored);
    return state.sessionID;
}

[[noreturn]] void rewriteForever(const HostStartupStore& store, std::uint32_t first, int started) {
    // The parent's random delay starts once the child really runs, not while fork is still settling.
    const char byte = 1;
    if (::write(started, &byte, 1) != 1)
        _exit(1);
    for (std::uint32_t number = first;; ++number) {
        try {
            store.write(stateNumber(number));
        } catch (...) {
            _exit(1);
        }
    }
}

// A writer killed at any moment while it replaces the file leaves either the previous complete file or the new one;
// a temporary file it leaves behind is gone after the next successful write. TESSARY_CRASH_ROUNDS raises the number
// of kills (scripts/crash-test runs thousands).
TEST(HostStartupStoreCrash, AKilledWriterNeverLeavesAPartialFile) {
    const char* configured = std::getenv("TESSARY_CRASH_ROUNDS");
#if defined(__SANITIZE_ADDRESS__)
    // Every fork of an instrumented process is slow; the sanitizer run looks for memory errors, not for coverage.
    constexpr int defaultRounds = 40;
#else
    constexpr int defaultRounds = 200;
#endif
    const int rounds = configured ? std::max(1, std::atoi(configured)) : defaultRounds;
    test::TempDir temp;
    const HostStartupStore store(temp / "data");
    store.write(stateNumber(0));

    std::mt19937 random(20261216);
    // Up to about one write's time on a disk that really syncs, so that kills land before, inside and after writes.
    std::uniform_int_distribution<long> delayMicroseconds(0, 12000);
    int killedMidWrite = 0;
    int replaced = 0;
    for (int round = 1; round <= rounds; ++round) {
        const std::uint32_t first = static_cast<std::uint32_t>(round) * 1'000'000;
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0)
            rewriteForever(store, first, started[1]);
        close(started[1]);
        char byte = 0;
        ASSERT_EQ(::read(started[0], &byte, 1), 1);
        close(started[0]);

        // Meanwhile a reader sees the numbers only grow.
        std::uint32_t seen = checkCompleteFile(store);
        const timespec pause{0, delayMicroseconds(random) * 1000};
        nanosleep(&pause, nullptr);
        const std::uint32_t during = checkCompleteFile(store);
        EXPECT_GE(during, seen);
        seen = during;

        ASSERT_EQ(kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;

        const std::uint32_t after = checkCompleteFile(store);
        EXPECT_GE(after, seen);
        replaced += after >= first;
        killedMidWrite += temporaryCount(temp / "data") > 0;

        // The next successful write clears what the killed writers left. Checked every tenth round only, because
        // each write waits for the disk twice.
        if (round % 10 == 0 || round == rounds) {
            store.write(stateNumber(round));
            EXPECT_EQ(checkCompleteFile(store), static_cast<std::uint32_t>(round));
            ASSERT_EQ(temporaryCount(temp / "data"), 0u) << "round " << round;
        }
        if (HasFailure())
            break;
    }
    // The kills must have hit the window in which a temporary file exists, or this test proves nothing.
    EXPECT_GT(killedMidWrite, 0);
    RecordProperty("killedMidWrite", killedMidWrite);
    std::printf("%d of %d writers replaced the file before being killed; a temporary file was left after %d kills\n",
                replaced, rounds, killedMidWrite);
}

} // namespace
} // namespace tessary
