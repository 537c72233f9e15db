#include "core/events/LineFramer.h"

#include "core/base/HostError.h"
#include "core/base/HostFailure.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace tessary {

std::vector<std::string> LineFramer::consume(std::string_view bytes) {
    const std::vector<std::string_view>& lines = frame(bytes);
    return std::vector<std::string>(lines.begin(), lines.end());
}

const std::vector<std::string_view>& LineFramer::frame(std::string_view bytes) {
    // Only the new bytes are searched, since the buffer never holds a line feed, and a line is copied at most once
    // (into the buffer, when it spans calls): the cost stays linear in the bytes given.
    lines_.clear();
    if (bytes.empty())
        return lines_;
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t start = 0;
    const void* found = std::memchr(data, '\n', size);
    if (!buffer_.empty()) {
        const std::size_t end =
            found == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(found) - data);
        if (buffer_.size() + end > maxBytes_)
            throw HostFailure(HostFailure::lineTooLong);
        append(bytes.substr(0, end));
        if (found == nullptr)
            return lines_;
        std::swap(buffer_, completed_);
        buffer_.clear();
        lines_.push_back(completed_);
        start = end + 1;
        found = std::memchr(data + start, '\n', size - start);
    }
    while (found != nullptr) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        if (end - start > maxBytes_)
            throw HostFailure(HostFailure::lineTooLong);
        if (end > start)
            lines_.emplace_back(data + start, end - start);
        start = end + 1;
        found = std::memchr(data + start, '\n', size - start);
    }
    if (size - start > maxBytes_)
        throw HostFailure(HostFailure::lineTooLong);
    append(bytes.substr(start));
    return lines_;
}

void LineFramer::append(std::string_view bytes) {
    // A partial line never grows beyond the limit, so neither does the buffer's storage; doubling up to there keeps
    // the number of reallocations of a long line small.
    const std::size_t needed = buffer_.size() + bytes.size();
    if (needed > buffer_.capacity())
        buffer_.reserve(std::max(needed, std::min(2 * buffer_.capacity(), maxBytes_)));
    buffer_.append(bytes);
}

LineReader::LineReader(std::int64_t maxBytes, std::size_t chunkSize)
    : maxBytes_(static_cast<std::size_t>(maxBytes < 0 ? 0 : maxBytes)), chunkSize_(chunkSize == 0 ? 1 : chunkSize),
      capacity_(maxBytes_ + chunkSize_), buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

std::size_t LineReader::receive(int descriptor) {
    lines_.clear();
    if (begin_ == end_) {
        begin_ = scanned_ = end_ = 0;
    } else if (capacity_ - end_ < chunkSize_) {
        // The unfinished line is at most `maxBytes_` long (`frame` saw to that), so at the front it leaves room for
        // a whole chunk; once there it stays until its line feed arrives.
        const std::size_t pending = end_ - begin_;
        std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
        scanned_ -= begin_;
        begin_ = 0;
        end_ = pending;
    }
    // Room for less than a chunk is left only to a caller that received twice without framing in between.
    const std::size_t room = std::min(chunkSize_, capacity_ - end_);
    if (room == 0)
        throw std::logic_error("LineReader: every receive must be followed by frame");
    while (true) {
        const ssize_t count = ::read(descriptor, buffer_.get() + end_, room);
        if (count >= 0) {
            end_ += static_cast<std::size_t>(count);
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR)
            throw PosixError(errno);
    }
}

const std::vector<std::string_view>& LineReader::frame() {
    lines_.clear();
    const char* data = buffer_.get();
    std::size_t begin = begin_;
    std::size_t from = scanned_;
    while (const void* found = std::memchr(data + from, '\n', end_ - from)) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        if (end - begin > maxBytes_) {
            lines_.clear();
            throw HostFailure(HostFailure::lineTooLong);
        }
        if (end > begin)
            lines_.emplace_back(data + begin, end - begin);
        begin = from = end + 1;
    }
    if (end_ - begin > maxBytes_) {
        lines_.clear();
        throw HostFailure(HostFailure::lineTooLong);
    }
    begin_ = begin;
    scanned_ = end_;
    return lines_;
}

namespace HostEventReader {

std::string readChunk(int descriptor) {
    // The read lands on the stack and only what arrived is copied out: a runtime's event is usually a few dozen
    // bytes, and clearing and allocating a whole chunk for each of them would sit on the path of every
    // foreground-control acknowledgement.
    char buffer[chunkSize];
    while (true) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count >= 0)
            return std::string(buffer, static_cast<std::size_t>(count));
        if (errno != EINTR)
            throw PosixError(errno);
    }
}

} // namespace HostEventReader
} // namespace tessary
