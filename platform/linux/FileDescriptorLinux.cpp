#include "platform/FileDescriptor.h"

#include <cerrno>
#include <unistd.h>

namespace tessary::platform {

void FileDescriptor::reset(int descriptor) {
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = descriptor;
}

int writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (count == 0)
            return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return 0;
}

int readAll(int descriptor, std::string& bytes, std::size_t limit) {
    char chunk[4096];
    while (bytes.size() <= limit) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (count == 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    return 0;
}

} // namespace tessary::platform
