#include "core/base/HostError.h"
#include "core/base/HostFailure.h"
#include "core/events/LineFramer.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace tessary {
namespace {

using Lines = std::vector<std::string>;

TEST(LineFramer, JoinsPartialLinesAndSkipsEmptyOnes) {
    LineFramer framer(1048576);
    EXPECT_EQ(framer.consume("a"), Lines{});
    EXPECT_EQ(framer.consume("bc\nd\n\ne"), (Lines{"abc", "d"}));
    EXPECT_EQ(framer.bufferedBytes(), 1u);
    EXPECT_EQ(framer.consume("\n\n\r\n"), (Lines{"e", "\r"}));
}

TEST(LineFramer, LimitCountsBytesBeforeTheLineFeed) {
    const std::size_t limit = 1048576;
    LineFramer exact(limit);
    EXPECT_EQ(exact.consume(std::string(limit, 'x')), Lines{});
    EXPECT_EQ(exact.consume("\n"), Lines{std::string(limit, 'x')});

    LineFramer over(limit);
    EXPECT_EQ(over.consume(std::string(limit, 'x')), Lines{});
    try {
        over.consume("y");
        FAIL() << "a buffer above the limit must fail";
    } catch (const HostFailure& failure) {
        EXPECT_EQ(failure, HostFailure::lineTooLong);
    }

    // A long line inside one chunk fails even though its line feed arrived with it.
    LineFramer inChunk(4);
    EXPECT_THROW(inChunk.consume("ok\n12345\n"), HostFailure);
}

TEST(LineFramer, ManyLinesInOneChunkComeOutInOrder) {
    std::string chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += std::to_string(i) + "\n";
    LineFramer framer(16);
    const Lines lines = framer.consume(chunk);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "0");
    EXPECT_EQ(lines.back(), "999");
    EXPECT_EQ(framer.bufferedBytes(), 0u);
}

TEST(LineFramer, FrameGivesTheSameLinesWithoutCopies) {
    // A long line assembled over several calls, short lines inside one call, and a partial line left over.
    const std::string longLine(200000, 'L');
    const std::string stream = "first\n" + longLine + "\nsecond\n\nthird\nrest";
    LineFramer copying(1048576);
    LineFramer viewing(1048576);
    Lines copied;
    Lines viewed;
    for (std::size_t offset = 0; offset < stream.size(); offset += 65536) {
        const std::string_view chunk = std::string_view(stream).substr(offset, 65536);
        for (std::string& line : copying.consume(chunk))
            copied.push_back(std::move(line));
        for (std::string_view line : viewing.frame(chunk))
            viewed.emplace_back(line);
    }
    EXPECT_EQ(copied, (Lines{"first", longLine, "second", "third"}));
    EXPECT_EQ(viewed, copied);
    EXPECT_EQ(viewing.bufferedBytes(), 4u);

    // The view of a line completed from buffered bytes survives the buffering of the next partial line.
    LineFramer framer(16);
    framer.frame("abcdefgh");
    const std::vector<std::string_view> first = framer.frame("ij\nklm");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], "abcdefghij");
    EXPECT_EQ(framer.frame("nop\n"), (std::vector<std::string_view>{"klmnop"}));
}

TEST(LineFramer, ATooLongLineFailsTheWholeCall) {
    // Lines before the long one in the same call are not delivered: the stream ends there.
    for (const std::string chunk : {"ok\n12345\n", "ok\n12345"}) {
        LineFramer framer(4);
        EXPECT_THROW(framer.frame(chunk), HostFailure) << chunk;
    }
    LineFramer spanning(4);
    EXPECT_TRUE(spanning.frame("123").empty());
    EXPECT_THROW(spanning.frame("45\nok\n"), HostFailure);
}

// Writes `chunks` into a pipe one at a time and reads each back through `reader`, giving the lines of every read;
// a read that fails the limit ends the list with "<too long>".
std::vector<Lines> readThrough(LineReader& reader, const std::vector<std::string>& chunks) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::vector<Lines> reads;
    for (const std::string& chunk : chunks) {
        EXPECT_EQ(write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        std::size_t received = 0;
        while (received < chunk.size())
            received += reader.receive(fds[0]);
        try {
            const std::vector<std::string_view>& lines = reader.frame();
            reads.emplace_back(lines.begin(), lines.end());
        } catch (const HostFailure& failure) {
            EXPECT_EQ(failure, HostFailure::lineTooLong);
            reads.push_back({"<too long>"});
            break;
        }
    }
    close(fds[0]);
    close(fds[1]);
    return reads;
}

TEST(LineReader, FramesLikeLineFramerWhateverTheChunks) {
    // Chunks of at most the reader's chunk size, so that one write is one read.
    struct Case {
        std::int64_t limit;
        std::vector<std::string> chunks;
        std::vector<Lines> reads;
    };
    const std::vector<Case> cases{
        {16, {"a", "bc\nd\n\ne", "\n\n\r\n"}, {{}, {"abc", "d"}, {"e", "\r"}}},
        // Exactly the limit before the line feed is a line; one byte more fails, finished or not.
        {8, {"12345678", "\n"}, {{}, {"12345678"}}},
        {8, {"12345678", "9"}, {{}, {"<too long>"}}},
        // Lines before a too long one in the same read are not given.
        {4, {"ok\n12345\n"}, {{"<too long>"}}},
        {4, {"123", "45\nok\n"}, {{}, {"<too long>"}}},
        {4, {"ab\ncd\ne", "f\n"}, {{"ab", "cd"}, {"ef"}}},
        // Unfinished lines move to the front when the end of the buffer has no room for another chunk (4 + 8 here).
        {4, {"abc\nd", "efg\n1", "23", "4\n5678", "\n"}, {{"abc"}, {"defg"}, {}, {"1234"}, {"5678"}}},
    };
    for (const Case& test : cases) {
        LineReader reader(test.limit, 8);
        EXPECT_EQ(readThrough(reader, test.chunks), test.reads) << ::testing::PrintToString(test.chunks);
    }
}

TEST(LineReader, ALongLineArrivesInPlaceAcrossFullChunks) {
    const std::string longLine(200000, 'L');
    const std::string stream = "first\n" + longLine + "\nsecond\n\nthird\nrest";
    std::vector<std::string> chunks;
    for (std::size_t offset = 0; offset < stream.size(); offset += 65536)
        chunks.push_back(stream.substr(offset, 65536));
    LineReader reader(1048576);
    Lines lines;
    for (const Lines& read : readThrough(reader, chunks))
        lines.insert(lines.end(), read.begin(), read.end());
    EXPECT_EQ(lines, (Lines{"first", longLine, "second", "third"}));
    EXPECT_EQ(reader.bufferedBytes(), 4u);
}

TEST(LineReader, EndOfStreamAndErrorsAreTold) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x\n", 2), 2);
    close(fds[1]);
    LineReader reader(16);
    EXPECT_EQ(reader.receive(fds[0]), 2u);
    EXPECT_EQ(reader.frame(), (std::vector<std::string_view>{"x"}));
    EXPECT_EQ(reader.receive(fds[0]), 0u);
    close(fds[0]);
    try {
        reader.receive(fds[0]);
        FAIL() << "a closed descriptor must fail";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), EBADF);
    }
}

TEST(HostEventReader, ReadsBoundedChunksUntilEndOfStream) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string big(100000, 'z');
    std::size_t written = 0;
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    while (written < big.size()) {
        const ssize_t n = write(fds[1], big.data() + written, big.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    std::size_t total = 0;
    while (true) {
        const std::string chunk = HostEventReader::readChunk(fds[0]);
        EXPECT_LE(chunk.size(), HostEventReader::chunkSize);
        if (chunk.empty())
            break;
        total += chunk.size();
    }
    EXPECT_EQ(total, written);
    close(fds[0]);
}

std::atomic<int> interruptions{0};

void countInterruption(int) {
    ++interruptions;
}

TEST(HostEventReader, AReadInterruptedByASignalIsRepeated) {
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the blocked read fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<bool> done{false};
    std::string chunk;
    std::thread reader([&] {
        try {
            chunk = HostEventReader::readChunk(fds[0]);
        } catch (const PosixError& error) {
            chunk = "error " + std::to_string(error.number());
        }
        done = true;
    });
    // Keep interrupting until the handler has run a few times; at least some of these land in the blocked read.
    EXPECT_TRUE(test::waitUntil([&] {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::yield();
        return interruptions >= 5;
    }));
    EXPECT_FALSE(done) << chunk;
    ASSERT_EQ(write(fds[1], "data\n", 5), 5);
    reader.join();
    EXPECT_EQ(chunk, "data\n");
    close(fds[0]);
    close(fds[1]);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(HostEventReader, ReportsTheSystemErrorNumber) {
    try {
        HostEventReader::readChunk(-1);
        FAIL();
    } catch (const PosixError& error) {
        EXPECT_EQ(error.number(), EBADF);
        EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
    }
}

} // namespace
} // namespace tessary
