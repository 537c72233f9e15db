#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Splits a byte stream into lines ended by a line feed, refusing any line longer than `maxBytes`.
// Lines are byte strings; nothing is decoded here.
class LineFramer {
public:
    explicit LineFramer(std::int64_t maxBytes) : maxBytes_(static_cast<std::size_t>(maxBytes < 0 ? 0 : maxBytes)) {}

    // Appends `bytes` and returns the complete, non-empty lines now available, in order, without their line feeds.
    // Throws HostFailure::lineTooLong when a line, finished or not, exceeds the limit; the stream is over then.
    std::vector<std::string> consume(std::string_view bytes);

    // The same framing without copying the lines: each is a view into `bytes` or into the framer's own storage, valid
    // until the next call and while `bytes` lives. For readers that decode every line at once (the event reader).
    // Like `consume`, a failure returns no line of the call.
    const std::vector<std::string_view>& frame(std::string_view bytes);

    std::size_t maxBytes() const { return maxBytes_; }
    std::size_t bufferedBytes() const { return buffer_.size(); }

private:
    void append(std::string_view bytes);

    // The start of a line whose line feed has not arrived yet; never holds a line feed.
    std::string buffer_;
    // The last line completed from `buffer_`, kept for the views of the latest `frame`. The two strings trade their
    // storage, so a stream of long lines reuses the same memory instead of allocating it line by line.
    std::string completed_;
    std::vector<std::string_view> lines_;
    std::size_t maxBytes_;
};

namespace HostEventReader {
inline constexpr std::size_t chunkSize = 65536;
}

// The framing of LineFramer for a reader that owns the stream: chunks are read straight into one buffer with room
// for the longest line, where lines are framed and handed on as views. A line is thus neither copied out of a chunk
// nor moved as its buffer grows; only the unfinished start of a line is moved, once at most, when it sits too near
// the end of the buffer for another chunk.
class LineReader {
public:
    // The buffer is reserved in full but only touched as the stream fills it.
    explicit LineReader(std::int64_t maxBytes, std::size_t chunkSize = HostEventReader::chunkSize);

    // One read of at most `chunkSize` bytes from `descriptor`, retrying on EINTR; 0 is the end of the stream. The
    // views given by the last `frame` end here; `frame` must be called before the next `receive`. Other failures throw
    // PosixError with the system error number.
    std::size_t receive(int descriptor);

    // The complete, non-empty lines of the bytes received since the last call, in order and without their line
    // feeds, as views valid until the next `receive`. Throws HostFailure::lineTooLong when a line, finished or
    // not, exceeds the limit (and then gives no line of the call); the stream is over then.
    const std::vector<std::string_view>& frame();

    std::size_t maxBytes() const { return maxBytes_; }
    std::size_t bufferedBytes() const { return end_ - begin_; }

private:
    std::size_t maxBytes_;
    std::size_t chunkSize_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;   // the start of the line not yet framed
    std::size_t scanned_ = 0; // bytes before this hold no line feed after `begin_`
    std::size_t end_ = 0;     // the end of the received bytes
    std::vector<std::string_view> lines_;
};

// One bounded, blocking read from a runtime pipe.
namespace HostEventReader {

// Reads at most `chunkSize` bytes from `descriptor`, retrying on EINTR. An empty result is the end of the stream.
// Other failures throw PosixError with the system error number.
std::string readChunk(int descriptor);

} // namespace HostEventReader
} // namespace tessary
