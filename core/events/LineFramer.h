#pragma once

#include <cstddef>
#include <cstdint>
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

// One bounded, blocking read from a runtime pipe.
namespace HostEventReader {

inline constexpr std::size_t chunkSize = 65536;

// Reads at most `chunkSize` bytes from `descriptor`, retrying on EINTR. An empty result is the end of the stream.
// Other failures throw PosixError with the system error number.
std::string readChunk(int descriptor);

} // namespace HostEventReader
} // namespace tessary
