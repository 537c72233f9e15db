/*
 * Reads and replaces the host's state file inside a private directory. Both paths first open the
 * directory and check its owner and mode, then reach the file relative to that descriptor, so a
 * later swap of the directory's path does not redirect them. Reading checks the opened file before
 * decoding and validating its content. Writing validates first, fills a uniquely named temporary
 * file, puts it in place of the old one, and only then clears temporaries left by earlier writers.
 */
#include "core/startup/HostStartupStore.h"

#include "core/startup/HostLock.h"
#include "core/startup/StartupFailure.h"
#include "platform/FileDescriptor.h"
#include "platform/PrivateDirectory.h"
#include "platform/UUID.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {
namespace {

constexpr std::string_view temporaryPrefix = ".host-state-";
constexpr std::string_view temporarySuffix = ".tmp";

// The length is 12 for the prefix, 36 for the UUID text and 4 for the suffix, 52 in all. Requiring
// a UUID that parses keeps the cleanup away from the state file and from other names that merely
// look similar.
bool isTemporaryName(std::string_view name) {
    if (name.size() != temporaryPrefix.size() + 36 + temporarySuffix.size() || !name.starts_with(temporaryPrefix) ||
        !name.ends_with(temporarySuffix))
        return false;
    return platform::UUID::parse(name.substr(temporaryPrefix.size(), 36)).has_value();
}

// A writer killed between creating its temporary file and renaming it leaves the file behind; the next successful
// write removes such leftovers so that they cannot pile up. Only one host writes the file (it holds the host lock),
// so a temporary name seen here is never one that another live writer is still filling.
void removeLeftoverTemporaries(int directory) {
    // The directory descriptor is this write's own, so its entries are read from it directly.
    alignas(8) char buffer[8192];
    // Cleanup is best effort: errors here end it quietly, because the new state is already in
    // place and a leftover can go at a later write.
    if (lseek(directory, 0, SEEK_SET) != 0)
        return;
    for (;;) {
        const ssize_t count = getdents64(directory, buffer, sizeof buffer);
        if (count <= 0)
            return;
        // The kernel packs records of varying length into the buffer. The offset moves on by
        // d_reclen before the name is tested, so skipping an entry cannot stall the loop.
        for (ssize_t offset = 0; offset < count;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            if (!isTemporaryName(entry->d_name))
                continue;
            struct stat status {};
            if (fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
                status.st_uid == getuid())
                unlinkat(directory, entry->d_name, 0);
        }
    }
}

} // namespace

HostStartupStore::HostStartupStore(std::filesystem::path directory, std::function<void(int)> afterStatusCheck)
    : directory_(std::move(directory)), afterStatusCheck_(std::move(afterStatusCheck)) {}

std::optional<int> HostStartupStore::openDirectory(const std::filesystem::path& directory, bool create) {
    // EEXIST is accepted because the checks on the opened descriptor below decide whether what is
    // there will do. ENOENT means that a parent is missing, so the parents are made and mkdir is
    // tried once more.
    if (create && mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT)
            throw StartupFailure::ioError(errno);
        createPrivateDirectories(directory.parent_path());
        if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            throw StartupFailure::ioError(errno);
    }
    platform::FileDescriptor descriptor(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (descriptor.get() < 0) {
        // With create set, a missing directory is an error, so the optional that write
        // dereferences holds a value.
        if (errno == ENOENT && !create)
            return std::nullopt;
        throw StartupFailure::ioError(errno);
    }
    struct stat status {};
    if (fstat(descriptor.get(), &status) != 0 || !platform::ownedPrivately(status) || !S_ISDIR(status.st_mode))
        throw StartupFailure(StartupFailure::unsafeState);
    // Ownership passes to the caller here; on the throwing paths above, the wrapper closes the
    // descriptor.
    return descriptor.release();
}

std::optional<HostStartupState> HostStartupStore::read() const {
    const auto opened = openDirectory(directory_, false);
    if (!opened)
        return std::nullopt;
    const platform::FileDescriptor directory(*opened);

    // O_NONBLOCK keeps the open from waiting if the name is a FIFO, and O_NOFOLLOW refuses a
    // symbolic link. The type, owner and size are then taken from the open descriptor, so they
    // describe the very file that is read.
    const platform::FileDescriptor file(
        openat(directory.get(), fileName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw StartupFailure::ioError(errno);
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !platform::ownedPrivately(status) || !S_ISREG(status.st_mode) ||
        status.st_size > static_cast<off_t>(maxFileBytes))
        throw StartupFailure(StartupFailure::unsafeState);
    if (afterStatusCheck_)
        afterStatusCheck_(file.get());

    std::string bytes;
    if (const int error = platform::readAll(file.get(), bytes, maxFileBytes))
        throw StartupFailure::ioError(error);
    // The file grew after it was inspected.
    if (bytes.size() > maxFileBytes)
        throw StartupFailure(StartupFailure::invalidState);

    HostStartupState state = HostStartupState::decode(bytes);
    state.validate();
    // A well-formed record that names another user's process is refused, even though the file
    // itself belongs to this user.
    if (state.process.uid != getuid())
        throw StartupFailure(StartupFailure::unsafeState);
    return state;
}

void HostStartupStore::write(const HostStartupState& state) const {
    // Validation and encoding finish before the file system is touched, so a bad record creates
    // neither a directory nor a temporary file.
    state.validate();
    if (state.process.uid != getuid())
        throw StartupFailure(StartupFailure::unsafeState);
    const std::string bytes = state.encode();

    const platform::FileDescriptor directory(*openDirectory(directory_, true));
    struct stat status {};
    if (fstatat(directory.get(), fileName, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        // A symbolic link or a file that others could read or replace is never overwritten.
        if (!platform::ownedPrivately(status) || !S_ISREG(status.st_mode))
            throw StartupFailure(StartupFailure::unsafeState);
    } else if (errno != ENOENT) {
        throw StartupFailure::ioError(errno);
    }

    const std::string temporary =
        std::string(temporaryPrefix) + platform::UUID().string() + std::string(temporarySuffix);
    // O_EXCL makes the open fail if the name already exists, so this write starts with a file of
    // its own, and mode 0600 keeps it private from the start.
    platform::FileDescriptor file(
        openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        throw StartupFailure::ioError(errno);
    if (const int error =
            platform::replaceThroughTemporary(directory.get(), std::move(file), temporary, fileName, bytes))
        throw StartupFailure::ioError(error);
    removeLeftoverTemporaries(directory.get());
}

} // namespace tessary
