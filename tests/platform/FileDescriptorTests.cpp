/*
 * Covers the owning descriptor type and the helpers that write, read and replace files through
 * descriptors. Ownership is checked by asking the kernel whether a descriptor number is still open
 * after a move, release or reset. The transfer tests push more through a pipe than it can hold,
 * with a second thread reading, and the helpers return 0 or an errno value that the tests compare.
 * The replacement test works inside one open folder and checks after each attempt that no
 * temporary file is left.
 */
#include "platform/FileDescriptor.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessary::platform {
namespace {

// Asks about the number and not the file behind it, so the answer means something only while
// nothing else has opened a descriptor that took the same number.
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
    // The source is read after the move on purpose: it must hold -1, or both objects would close
    // the same number.
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), raw);

    FileDescriptor third;
    third = std::move(second);
    EXPECT_EQ(second.get(), -1);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(isOpen(raw));

    // Release gives the number up without closing it, so the caller owns it until reset hands it
    // back. Reset without an argument then closes it.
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
    // A letter every 4093 bytes, a distance that does not line up with pages, so lost, repeated or
    // swapped stretches change the contents. The letters step by 11: a, l, w, h.
    for (std::size_t i = 0; i < bytes.size(); i += 4093)
        bytes[i] = static_cast<char>('a' + i % 26);
    std::string received;
    // Reading must run alongside, because the write blocks once the pipe is full. The reader stops
    // at end of file, so the writer has to be reset before the join or the join would never
    // return.
    std::thread drain([&] { EXPECT_EQ(readAll(reader.get(), received), 0); });
    EXPECT_EQ(writeAll(writer.get(), bytes), 0);
    writer.reset();
    drain.join();
    EXPECT_EQ(received, bytes);

    // The writer holds -1 by now: nothing to write succeeds without touching the descriptor.
    EXPECT_EQ(writeAll(writer.get(), ""), 0);
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
    EXPECT_EQ(writeAll(reader.get(), "x"), EBADF);
    reader.reset();
    // The test main ignores SIGPIPE, as the host does.
    EXPECT_EQ(writeAll(writer.get(), "x"), EPIPE);
}

TEST(FileDescriptor, WriteAllOfPiecesDeliversThemInOrderAcrossShortWrites) {
    // Pieces of every size, empty ones among them, more than one gathered write takes, and more bytes than a pipe
    // holds, so that writes come back short, sometimes inside a piece.
    std::vector<std::string> storage;
    // Every third piece is empty. The others vary below 20000 bytes: piece 1 has 977, piece 20 has
    // 19540, and piece 22 wraps round to 1494.
    for (std::size_t i = 0; i < 150; ++i)
        storage.push_back(std::string(i % 3 == 0 ? 0 : (i * 977) % 20000, static_cast<char>('a' + i % 26)));
    storage.push_back(std::string(300000, 'Z'));
    // The views point into the strings, so they are made after the last push_back; a growing
    // vector would move the strings away from under them.
    const std::vector<std::string_view> pieces(storage.begin(), storage.end());
    std::string expected;
    for (const std::string& piece : storage)
        expected += piece;

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    FileDescriptor reader(fds[0]);
    FileDescriptor writer(fds[1]);
    std::string received;
    std::thread drain([&] { EXPECT_EQ(readAll(reader.get(), received), 0); });
    EXPECT_EQ(writeAll(writer.get(), std::span<const std::string_view>(pieces)), 0);
    writer.reset();
    drain.join();
    EXPECT_EQ(received.size(), expected.size());
    // Compared as a plain truth value, so a mismatch does not print the whole contents.
    EXPECT_TRUE(received == expected);

    EXPECT_EQ(writeAll(writer.get(), std::span<const std::string_view>()), 0);
    const std::string_view one[] = {"x"};
    EXPECT_EQ(writeAll(reader.get(), one), EBADF);
}

TEST(FileDescriptor, ReadAllReadsToTheEndOrStopsPastTheLimit) {
    test::TempDir dir;
    const std::string bytes(20000, 'y');
    test::writeFile(dir / "file", bytes);
    const FileDescriptor file(open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    // Text already in the string must survive: readAll appends and does not clear.
    std::string all = "kept:";
    EXPECT_EQ(readAll(file.get(), all), 0);
    EXPECT_EQ(all, "kept:" + bytes);

    ASSERT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
    std::string limited;
    // Stopping past the limit also returns 0, so a caller recognises a file that is too long by a
    // size greater than the limit. Somewhat more than the limit may be read, here anything from
    // 10001 to 19999 bytes.
    EXPECT_EQ(readAll(file.get(), limited, 10000), 0);
    EXPECT_GT(limited.size(), 10000u);
    EXPECT_LT(limited.size(), bytes.size());
    EXPECT_EQ(limited, bytes.substr(0, limited.size()));

    ASSERT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
    std::string exact;
    // A limit equal to the length is not exceeded, so the whole file comes back and its size does
    // not pass the limit.
    EXPECT_EQ(readAll(file.get(), exact, bytes.size()), 0);
    EXPECT_EQ(exact, bytes);

    const FileDescriptor directory(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string none;
    EXPECT_EQ(readAll(directory.get(), none), EISDIR);
    EXPECT_EQ(none, "");
}

TEST(FileDescriptor, ReplaceThroughTemporaryReplacesWholeOrLeavesTheOldFileAndNoTemporary) {
    test::TempDir dir;
    test::writeFile(dir / "file", "old");
    const FileDescriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto temporary = [&] {
        // O_EXCL makes the open fail if an earlier attempt left its temporary file, so each use
        // also relies on the one before having cleaned up.
        return FileDescriptor(openat(folder.get(), "file.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    };
    EXPECT_EQ(replaceThroughTemporary(folder.get(), temporary(), "file.tmp", "file", "new contents"), 0);
    EXPECT_EQ(test::readFile(dir / "file"), "new contents");
    EXPECT_FALSE(std::filesystem::exists(dir / "file.tmp"));

    // A rename that cannot happen (a folder with something in it stands at the name) is reported, and neither the
    // old entry nor a temporary file is left changed behind.
    std::filesystem::create_directories(dir / "folder/inside");
    EXPECT_EQ(replaceThroughTemporary(folder.get(), temporary(), "file.tmp", "folder", "lost"), EISDIR);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder/inside"));
    EXPECT_FALSE(std::filesystem::exists(dir / "file.tmp"));

    // A temporary file that cannot be written is reported and removed.
    const FileDescriptor readOnly(openat(folder.get(), "file.tmp", O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(readOnly.get(), 0);
    EXPECT_EQ(replaceThroughTemporary(folder.get(), FileDescriptor(dup(readOnly.get())), "file.tmp", "file", "x"),
              EBADF);
    EXPECT_EQ(test::readFile(dir / "file"), "new contents");
    EXPECT_FALSE(std::filesystem::exists(dir / "file.tmp"));
}

} // namespace
} // namespace tessary::platform
