#include "platform/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace tessary::platform {

void FileDescriptor::reset(int descriptor) {
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = descriptor;
}

bool moveAboveStandardStreams(int& descriptor) {
    if (descriptor < 0 || descriptor > 2)
        return true;
    const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return false;
    ::close(descriptor);
    descriptor = moved;
    return true;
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

int replaceThroughTemporary(int directory, FileDescriptor temporary, const std::string& temporaryName,
                            const std::string& name, std::string_view bytes) {
    int error = writeAll(temporary.get(), bytes);
    if (error == 0 && ::fsync(temporary.get()) != 0)
        error = errno;
    // Closing is where a deferred write error shows, so it is checked rather than left to the destructor.
    if (error == 0 && ::close(temporary.release()) != 0)
        error = errno;
    if (error == 0 && ::renameat(directory, temporaryName.c_str(), directory, name.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(directory, temporaryName.c_str(), 0);
        return error;
    }
    // The rename itself survives a crash only once the folder is flushed too.
    return ::fsync(directory) == 0 ? 0 : errno;
}

} // namespace tessary::platform
