/*
 * Wraps POSIX descriptor calls so that interrupted and partial transfers are carried through, and
 * builds file replacement on top of them. The functions returning int give 0 or an errno value
 * instead of throwing. Replacement writes a temporary file through writeAll, then renames it over
 * the target within the same folder.
 */
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/uio.h>
#include <utility>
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
    // Takes the lowest free number from 3 up, so descriptor 1 may become 5. On failure the
    // original stays open and `descriptor` is unchanged.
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

int writeAll(int descriptor, std::span<const std::string_view> pieces) {
    constexpr std::size_t batch = 64;
    iovec vectors[batch];
    std::size_t next = 0;       // the first piece not yet in `vectors`
    std::size_t skip = 0;       // bytes of that piece already written
    while (next < pieces.size()) {
        std::size_t count = 0;
        for (std::size_t i = next; i < pieces.size() && count < batch; ++i) {
            // Only the first piece of a round can be partly written, so `skip` applies to it
            // alone. Empty pieces take no slot; if nothing but empty ones remain, `count` stays 0
            // and the loop ends.
            const std::string_view piece = i == next ? pieces[i].substr(skip) : pieces[i];
            if (!piece.empty())
                vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
        }
        if (count == 0)
            break;
        ssize_t written = ::writev(descriptor, vectors, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return EIO;
        // Steps over what went out, which may end inside a piece.
        while (next < pieces.size()) {
            // With pieces of 5, 0 and 7 bytes and 8 written, the first two are passed and `skip`
            // becomes 3, so the next round sends the last 4 bytes.
            const std::size_t left = pieces[next].size() - skip;
            if (static_cast<std::size_t>(written) < left) {
                skip += static_cast<std::size_t>(written);
                break;
            }
            written -= static_cast<ssize_t>(left);
            ++next;
            skip = 0;
        }
    }
    return 0;
}

int readAll(int descriptor, std::string& bytes, std::size_t limit) {
    char chunk[4096];
    // The limit is tested before each read, so `bytes` can pass it by up to one chunk: a limit of
    // 65536 may end at 69632. Stopping there also returns 0; a size above the limit is what tells
    // it from end of file.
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
    return replaceThroughTemporary(directory, std::move(temporary), temporaryName, name,
                                   std::span<const std::string_view>(&bytes, 1));
}

int replaceThroughTemporary(int directory, FileDescriptor temporary, const std::string& temporaryName,
                            const std::string& name, std::span<const std::string_view> pieces) {
    int error = writeAll(temporary.get(), pieces);
    // The contents are flushed before the rename, so that a crash cannot leave the final name on
    // data that never reached the disk.
    if (error == 0 && ::fsync(temporary.get()) != 0)
        error = errno;
    // Closing is where a deferred write error shows, so it is checked rather than left to the destructor.
    if (error == 0 && ::close(temporary.release()) != 0)
        error = errno;
    if (error == 0 && ::renameat(directory, temporaryName.c_str(), directory, name.c_str()) != 0)
        error = errno;
    // The errno value was saved in `error` first, because unlinkat may overwrite it. Up to here
    // the old file under `name` is untouched, whereas a failed folder flush below is reported with
    // the new file already in place.
    if (error != 0) {
        ::unlinkat(directory, temporaryName.c_str(), 0);
        return error;
    }
    // The rename itself survives a crash only once the folder is flushed too.
    return ::fsync(directory) == 0 ? 0 : errno;
}

} // namespace tessary::platform
