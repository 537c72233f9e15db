#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace tessary::platform {

// Owns one open file descriptor and closes it on every way out of a scope. A negative value owns nothing, so the
// result of a failed open can be held as it is and tested through get().
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return descriptor_; }

    // Hands the descriptor over to the caller, who closes it from then on. Closing is where deferred write errors
    // are reported, so a file being written is closed by the caller through this.
    int release() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

    // Closes the descriptor held so far and takes `descriptor` instead.
    void reset(int descriptor = -1);

private:
    int descriptor_ = -1;
};

// A process started with a standard stream closed hands out 0, 1 or 2 for new descriptors; a child's streams put in
// place over them would overwrite them. Moves `descriptor` above 2 (close-on-exec, the old number closed) when it is
// one of those; false, with errno set and `descriptor` unchanged, when it cannot.
bool moveAboveStandardStreams(int& descriptor);
inline bool moveAboveStandardStreams(FileDescriptor& descriptor) {
    int number = descriptor.release();
    const bool moved = moveAboveStandardStreams(number);
    descriptor.reset(number);
    return moved;
}

// Writes all of `bytes` to `descriptor`, retrying interrupted writes. Returns 0, or the errno of the write that failed;
// a write that takes nothing of a non-empty buffer counts as EIO, since trying again would only spin.
int writeAll(int descriptor, std::string_view bytes);
// The same for bytes in pieces, gathered by the system rather than joined first.
int writeAll(int descriptor, std::span<const std::string_view> pieces);

// Reads `descriptor` to its end in chunks of 4 KiB, appending to `bytes` and retrying interrupted reads. Stops early
// once `bytes` holds more than `limit` bytes; whether that is an error or enough is the caller's to say. Returns 0, or
// the errno of the read that failed.
int readAll(int descriptor, std::string& bytes, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Puts `bytes` in place of the file `name` in the folder open as `directory`, through `temporary`: a new, empty file
// of that folder, open for writing, whose creation, name and permissions are the caller's. Writes and flushes it,
// closes it, renames it over `name` and flushes the folder, so that after a crash `name` holds the old contents or the
// new ones, whole. Returns 0, or the errno of the step that failed; the temporary file is removed then, unless the
// rename had already happened and only the folder's flush failed.
int replaceThroughTemporary(int directory, FileDescriptor temporary, const std::string& temporaryName,
                            const std::string& name, std::string_view bytes);
// The same with the new contents in pieces.
int replaceThroughTemporary(int directory, FileDescriptor temporary, const std::string& temporaryName,
                            const std::string& name, std::span<const std::string_view> pieces);

} // namespace tessary::platform
