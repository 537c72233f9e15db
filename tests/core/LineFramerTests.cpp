/*
 * Checks how incoming bytes become lines and how raw chunks are read from a descriptor. The framer
 * keeps an unfinished tail between calls, so the tests feed it in pieces and compare both the
 * lines returned and the bytes left over. The reader is tested apart from it, on a real pipe and
 * on an invalid descriptor.
 */
#include "core/HostError.h"
#include "core/HostFailure.h"
#include "core/LineFramer.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

namespace tessary {
namespace {

using Lines = std::vector<std::string>;

TEST(LineFramer, JoinsPartialLinesAndSkipsEmptyOnes) {
    LineFramer framer(1048576);
    EXPECT_EQ(framer.consume("a"), Lines{});
    // The "a" kept from the first call joins "bc" into "abc", the empty line is dropped, and "e"
    // stays buffered as one byte.
    EXPECT_EQ(framer.consume("bc\nd\n\ne"), (Lines{"abc", "d"}));
    EXPECT_EQ(framer.bufferedBytes(), 1u);
    // A carriage return is ordinary content, so "\r\n" gives the line "\r" and is not skipped as
    // empty.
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

TEST(HostEventReader, ReadsBoundedChunksUntilEndOfStream) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string big(100000, 'z');
    std::size_t written = 0;
    // Nothing reads the pipe yet, so a blocking write could hang once it is full. Non-blocking,
    // the write fails instead and the loop keeps the count that fitted.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    while (written < big.size()) {
        const ssize_t n = write(fds[1], big.data() + written, big.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    // With the write end still open, the read after the last byte would block instead of reporting
    // end of stream.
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
