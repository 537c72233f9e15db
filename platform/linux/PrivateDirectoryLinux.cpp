#include "platform/Environment.h"
#include "platform/PrivateDirectory.h"
#include "platform/linux/SystemError.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tessary::platform {
namespace {

} // namespace

std::filesystem::path PrivateDirectory::location(std::string_view name) {
    // A relative XDG_RUNTIME_DIR is meaningless (it would depend on the working directory) and is ignored, as the
    // base directory convention asks.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return std::filesystem::path(runtime) / std::string(name);
    // Without a runtime directory the folder must still be the user's alone and the same for every process of the
    // user. A fixed name in a folder that everyone can write (/tmp) can be taken first by another user, which would
    // leave the user without notifications and pasteboard for as long as that user liked; the cache folder in the
    // user's own home cannot be taken.
    return Environment::caches() / std::string(name);
}

int makePrivateFolders(const std::filesystem::path& directory) {
    std::filesystem::path current;
    for (const auto& component : directory.lexically_normal()) {
        current /= component;
        if (component.empty() || component == "/" || component == "." || component == "..")
            continue;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

bool ownedPrivately(const struct stat& status) {
    return status.st_uid == getuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool isPrivateToUser(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && ownedPrivately(status);
}

PrivateDirectory PrivateDirectory::open(const std::filesystem::path& path) {
    int made = ::mkdir(path.c_str(), 0700);
    if (made != 0 && errno == ENOENT) {
        // The cache folder itself may not exist yet in a new home; it is made private, as the base directory
        // convention asks for the folders it names.
        if (const int error = makePrivateFolders(path.parent_path()))
            fail(error, path);
        made = ::mkdir(path.c_str(), 0700);
    }
    if (made == 0) {
        // The process's umask may have taken bits away that the owner needs; nobody else can have replaced the
        // fresh entry, so setting the mode by path is safe here.
        if (::chmod(path.c_str(), 0700) != 0)
            fail(errno, path);
    } else if (errno != EEXIST) {
        fail(errno, path);
    }
    // O_NOFOLLOW: a symbolic link planted at the path is refused, not followed.
    FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (descriptor.get() < 0)
        fail(errno == ELOOP ? EPERM : errno, path);
    if (!isPrivateToUser(descriptor.get()))
        fail(EPERM, path);
    return PrivateDirectory(std::move(descriptor), path);
}

} // namespace tessary::platform
