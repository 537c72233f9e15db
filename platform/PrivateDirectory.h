#pragma once

#include "platform/FileDescriptor.h"

#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace tessary::platform {

// A directory that only the current user can reach, for state shared by all of that user's processes (the
// pasteboard, notification sockets, the boot time they agree on). It lives in $XDG_RUNTIME_DIR when that names an
// absolute path, else in the user's cache folder.
class PrivateDirectory {
public:
    // Where the private directory called `name` lives for this user: "$XDG_RUNTIME_DIR/<name>", or
    // "<caches>/<name>" (Environment::caches(): $XDG_CACHE_HOME, else ~/.cache) when XDG_RUNTIME_DIR is unset, empty
    // or relative. Never a shared folder such as /tmp, where another user could take the name first. Throws
    // std::runtime_error when there is neither a runtime directory nor a home directory.
    static std::filesystem::path location(std::string_view name);

    // Opens the directory at `path`, creating it and any missing folder above it with mode 0700. Refuses
    // (std::system_error) a symbolic link, anything that is not a directory, one not owned by the real user, and one
    // with any group or other permission bit: a directory another user can write to or list is not private. The
    // folders above it are not checked; $XDG_RUNTIME_DIR and the user's home are trusted to be what they claim.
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

// Makes `directory` and every missing folder above it with mode 0700 (less the umask); folders that exist already are
// left as they are. Returns 0, or the errno of the first step that failed.
int makePrivateFolders(const std::filesystem::path& directory);

// Whether a file's status says it belongs to the real user and grants nothing to group or others; the check every
// file in a private directory passes before it is trusted.
bool ownedPrivately(const struct stat& status);
// The same check for an open file or directory; false when it cannot be examined.
bool isPrivateToUser(int descriptor);

} // namespace tessary::platform
