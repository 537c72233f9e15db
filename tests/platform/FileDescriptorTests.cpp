#include "platform/FileDescriptor.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tessary::platform {
namespace {

bool isOpen(int descriptor) {
    return fcntl(descriptor, F_GETFD) != -1;
}

TEST(FileDescriptor, ClosesWhatItOwnsAndNothingElse) {
    int raw = -1;
    {
        const FileDescriptor owned(open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = owned.get();
        ASSERT_GE(raw, 0);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    const FileDescriptor empty;
    EXPECT_EQ(empty.get(), -1);
    const FileDescriptor failed(-1);
    EXPECT_EQ(failed.get(), -1);
}

TEST(FileDescriptor, MovesReleasesAndResets) {
    FileDescriptor first(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = first.get();
    ASSERT_GE(raw, 0);
    FileDescriptor second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), raw);

    FileDescriptor third;
    third = std::move(second);
    EXPECT_EQ(second.get(), -1);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(isOpen(raw));

    const int released = third.release();
    EXPECT_EQ(released, raw);
    EXPECT_EQ(third.get(), -1);
    EXPECT_TRUE(isOpen(released));

    third.reset(released);
    EXPECT_EQ(third.get(), released);
    third.reset();
    EXPECT_EQ(third.get(), -1);
    EXPECT_FALSE(isOpen(released));
}

TEST(FileDescriptor, WriteAllDeliversEveryByteOrTheError) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    FileDescriptor reader(fds[0]);
    FileDescriptor writer(fds[1]);
    // More than a pipe holds, so the writes come back short and are continued.
    std::string bytes(1 << 20, 'x');
    for (std::size_t i = 0; i < bytes.size(); i += 4093)
        bytes[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::thread drain([&] {
        char chunk[4096];
        ssize_t count;
        while ((count = read(reader.get(), chunk, sizeof chunk)) > 0 || (count < 0 && errno == EINTR))
            received.append(chunk, static_cast<std::size_t>(count > 0 ? count : 0));
    });
    EXPECT_EQ(writeAll(writer.get(), bytes), 0);
    writer.reset();
    drain.join();
    EXPECT_EQ(received, bytes);

    EXPECT_EQ(writeAll(writer.get(), ""), 0);
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
    EXPECT_EQ(writeAll(reader.get(), "x"), EBADF);
    reader.reset();
    // The test main ignores SIGPIPE, as the host does.
    EXPECT_EQ(writeAll(writer.get(), "x"), EPIPE);
}

} // namespace
} // namespace tessary::platform
