#pragma once

#include "platform/FileDescriptor.h"

#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace tessary::platform {

// A directory that only the current user can reach, for state shared by all of that user's processes (the
// pasteboard, notification sockets). It lives in $XDG_RUNTIME_DIR when that names an absolute path, else in /tmp
// under a name carrying the user id.
class PrivateDirectory {
public:
    // Where the private directory called `name` lives for this user: "$XDG_RUNTIME_DIR/<name>", or
    // "/tmp/<name>-<uid>" when XDG_RUNTIME_DIR is unset, empty or relative.
    static std::filesystem::path location(std::string_view name);

    // Opens the directory at `path`, creating it with mode 0700 when it is missing. Refuses (std::system_error) a
    // symbolic link, anything that is not a directory, one not owned by the real user, and one with any group or
    // other permission bit: a directory another user can write to or list is not private. When created in an existing
    // parent, the parent is not checked; $XDG_RUNTIME_DIR and /tmp are trusted to be what they claim.
    static PrivateDirectory open(const std::filesystem::path& path);

    PrivateDirectory(PrivateDirectory&& other) noexcept = default;
    PrivateDirectory& operator=(PrivateDirectory&& other) noexcept = default;

    // An open descriptor of the verified directory: create and open files relative to it (openat) so that a
    // directory swapped in after the check is never used.
    int descriptor() const { return descriptor_.get(); }
    const std::filesystem::path& path() const { return path_; }

private:
    PrivateDirectory(FileDescriptor descriptor, std::filesystem::path path)
        : descriptor_(std::move(descriptor)), path_(std::move(path)) {}

    FileDescriptor descriptor_;
    std::filesystem::path path_;
};

// Whether a file's status says it belongs to the real user and grants nothing to group or others; the check every
// file in a private directory passes before it is trusted.
bool ownedPrivately(const struct stat& status);
// The same check for an open file or directory; false when it cannot be examined.
bool isPrivateToUser(int descriptor);

} // namespace tessary::platform
