#include "core/base/HostError.h"
#include "core/helpers/BoundedInput.h"
#include "platform/FileDescriptor.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace tessary {
namespace {

constexpr std::size_t inputLimit = 67108864;

// Writes `bytes` into a pipe from another thread and reads it back with `readAll`.
std::optional<std::string> readThroughPipe(std::string_view bytes, std::size_t max) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20); // fewer round trips between the two threads; the default works too
    std::thread writer([&] {
        // The reader may stop early and close its end; the write then fails, which is expected here.
        platform::writeAll(fds[1], bytes);
        close(fds[1]);
    });
    auto result = BoundedInput::readWhole(fds[0], max);
    close(fds[0]);
    writer.join();
    return result;
}

TEST(BoundedInput, ReadsUpToTheLimitAndRefusesOneByteMore) {
    const std::string bytes(inputLimit + 1, 'x');
    const auto full = readThroughPipe(std::string_view(bytes).substr(0, inputLimit), inputLimit);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->size(), inputLimit);

    EXPECT_FALSE(readThroughPipe(bytes, inputLimit).has_value());
}

TEST(BoundedInput, ReadsEmptyAndSmallInputs) {
    EXPECT_EQ(readThroughPipe("", inputLimit), std::string());
    EXPECT_EQ(readThroughPipe("abc", 3), std::string("abc"));
    EXPECT_EQ(readThroughPipe("abcd", 3), std::nullopt);
    EXPECT_EQ(readThroughPipe("", 0), std::string());
}

TEST(BoundedInput, PassesReadErrorsOn) {
    test::TempDir dir;
    const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    try {
        BoundedInput::readWhole(directory, inputLimit);
        ADD_FAILURE() << "reading a directory succeeded";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.number(), EISDIR);
    }
    close(directory);
}

} // namespace
} // namespace tessary
