#include "core/LineFramer.h"

#include "core/HostError.h"
#include "core/HostFailure.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tessary {

std::vector<std::string> LineFramer::consume(std::string_view bytes) {
    // Whatever was buffered before holds no line feed, so only the new bytes need searching; the consumed prefix is
    // dropped once per call. Both keep the cost linear in the bytes given.
    std::size_t searchFrom = buffer_.size();
    buffer_.append(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    const char* data = buffer_.data();
    while (true) {
        const void* found = std::memchr(data + searchFrom, '\n', buffer_.size() - searchFrom);
        if (found == nullptr) {
            const std::size_t pending = buffer_.size() - start;
            buffer_.erase(0, start);
            if (pending > maxBytes_)
                throw HostFailure(HostFailure::lineTooLong);
            return lines;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        if (end - start > maxBytes_) {
            buffer_.erase(0, start);
            throw HostFailure(HostFailure::lineTooLong);
        }
        if (end > start)
            lines.emplace_back(data + start, end - start);
        start = end + 1;
        searchFrom = start;
    }
}

namespace HostEventReader {

std::string readChunk(int descriptor) {
    std::string chunk(chunkSize, '\0');
    while (true) {
        const ssize_t count = ::read(descriptor, chunk.data(), chunk.size());
        if (count >= 0) {
            chunk.resize(static_cast<std::size_t>(count));
            return chunk;
        }
        if (errno != EINTR)
            throw PosixError(errno);
    }
}

} // namespace HostEventReader
} // namespace tessary
