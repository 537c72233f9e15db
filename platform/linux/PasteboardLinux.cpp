#include "platform/FileDescriptor.h"
#include "platform/Pasteboard.h"
#include "platform/PrivateDirectory.h"
#include "platform/linux/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <span>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// The pasteboard is one file in the user's private directory, replaced whole on every change: writers serialize on
// a lock file, write a complete new store to a temporary file, flush it and rename it over the old one, so a reader
// that opens the store at any moment gets one whole version without taking the lock. The format is described in
// docs/pasteboard.md.

namespace tessary::platform {
namespace {

constexpr const char* storeName = "general.pasteboard";
constexpr const char* lockName = "general.pasteboard.lock";
constexpr const char* temporaryName = "general.pasteboard.tmp";

constexpr char fileMagic[4] = {'T', 'S', 'P', 'B'};
constexpr std::uint32_t fileFormatVersion = 1;
constexpr std::size_t headerSize = 16; // magic, version, change counter

void appendInteger(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

using ItemView = std::span<const Pasteboard::EntryView>;

// The store for `items`, as pieces to be written one after another: the framing lives in `framing`, the data stays
// where the caller has it, so a large entry goes to the file without being copied into a buffer first.
std::vector<std::string_view> encode(std::int64_t changeCount, std::span<const ItemView> items, std::string& framing) {
    std::size_t framingSize = headerSize + 4;
    std::size_t pieceCount = 1;
    for (const auto& item : items) {
        framingSize += 4;
        for (const auto& entry : item) {
            framingSize += 4 + entry.type.size() + 8;
            pieceCount += 2;
        }
    }
    // Reserved in full, so that the views into it stay valid while it is filled.
    framing.clear();
    framing.reserve(framingSize);
    std::vector<std::string_view> pieces;
    pieces.reserve(pieceCount);
    std::size_t pieceStart = 0;
    const auto endFramingPiece = [&] {
        pieces.emplace_back(framing.data() + pieceStart, framing.size() - pieceStart);
        pieceStart = framing.size();
    };
    framing.append(fileMagic, sizeof fileMagic);
    appendInteger(framing, fileFormatVersion, 4);
    appendInteger(framing, static_cast<std::uint64_t>(changeCount), 8);
    appendInteger(framing, items.size(), 4);
    for (const auto& item : items) {
        appendInteger(framing, item.size(), 4);
        for (const auto& entry : item) {
            appendInteger(framing, entry.type.size(), 4);
            framing += entry.type;
            appendInteger(framing, entry.data.size(), 8);
            endFramingPiece();
            pieces.push_back(entry.data);
        }
    }
    endFramingPiece();
    return pieces;
}

// Reads the store strictly: every length must fit in what is left, and nothing may follow the last item. A store
// that fails is reported as EBADMSG rather than guessed at.
class Decoder {
public:
    explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

    std::uint64_t integer(std::size_t size) {
        need(size);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[offset_ + i])) << (8 * i);
        offset_ += size;
        return value;
    }
    std::string bytes(std::uint64_t size) {
        if (size > bytes_.size() - offset_)
            fail(EBADMSG, "pasteboard store is truncated");
        std::string value(bytes_.substr(offset_, static_cast<std::size_t>(size)));
        offset_ += static_cast<std::size_t>(size);
        return value;
    }
    void header() {
        need(headerSize);
        if (std::memcmp(bytes_.data(), fileMagic, sizeof fileMagic) != 0)
            fail(EBADMSG, "not a pasteboard store");
        offset_ = sizeof fileMagic;
        if (integer(4) != fileFormatVersion)
            fail(EBADMSG, "unknown pasteboard store version");
    }
    bool atEnd() const { return offset_ == bytes_.size(); }
    std::size_t remaining() const { return bytes_.size() - offset_; }

private:
    void need(std::size_t size) const {
        if (size > bytes_.size() - offset_)
            fail(EBADMSG, "pasteboard store is truncated");
    }

    std::string_view bytes_;
    std::size_t offset_ = 0;
};

std::int64_t counterValue(std::uint64_t raw) {
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail(EBADMSG, "pasteboard change counter out of range");
    return static_cast<std::int64_t>(raw);
}

Pasteboard::Contents decode(std::string_view bytes) {
    Decoder decoder(bytes);
    decoder.header();
    Pasteboard::Contents contents;
    contents.changeCount = counterValue(decoder.integer(8));
    const std::uint64_t itemCount = decoder.integer(4);
    // Each item takes at least four bytes, so a count the file cannot hold is caught before anything is reserved.
    if (itemCount > decoder.remaining() / 4)
        fail(EBADMSG, "pasteboard store is truncated");
    contents.items.reserve(static_cast<std::size_t>(itemCount));
    for (std::uint64_t i = 0; i < itemCount; ++i) {
        const std::uint64_t entryCount = decoder.integer(4);
        if (entryCount > decoder.remaining() / 12)
            fail(EBADMSG, "pasteboard store is truncated");
        Pasteboard::Item item;
        item.reserve(static_cast<std::size_t>(entryCount));
        for (std::uint64_t j = 0; j < entryCount; ++j) {
            Pasteboard::Entry entry;
            entry.type = decoder.bytes(decoder.integer(4));
            entry.data = decoder.bytes(decoder.integer(8));
            item.push_back(std::move(entry));
        }
        contents.items.push_back(std::move(item));
    }
    if (!decoder.atEnd())
        fail(EBADMSG, "pasteboard store has trailing bytes");
    return contents;
}

// Opens a file in the private directory without following a symbolic link and refuses one that is not the user's
// alone. Gives -1 with errno ENOENT when the file does not exist.
int openPrivateFile(int directory, const char* name, int flags) {
    int descriptor;
    do {
        descriptor = ::openat(directory, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        if (errno == ENOENT)
            return -1;
        fail(errno == ELOOP ? EPERM : errno, name);
    }
    FileDescriptor opened(descriptor);
    if (!isPrivateToUser(opened.get()))
        fail(EPERM, name);
    return opened.release();
}

// The first `limit` bytes of the store (all of it when shorter).
std::string readStore(int descriptor, std::size_t limit) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0)
        fail(errno, storeName);
    if (!S_ISREG(status.st_mode))
        fail(EBADMSG, "pasteboard store is not a regular file");
    std::string bytes;
    if (const int error = readAll(descriptor, bytes, limit))
        fail(error, storeName);
    if (bytes.size() > limit)
        bytes.resize(limit);
    return bytes;
}

class LinuxPasteboard final : public Pasteboard {
public:
    explicit LinuxPasteboard(std::filesystem::path directory) : directory_(std::move(directory)) {}

    std::int64_t changeCount() override {
        const PrivateDirectory directory = PrivateDirectory::open(directory_);
        const FileDescriptor store(openPrivateFile(directory.descriptor(), storeName, O_RDONLY));
        if (store.get() < 0)
            return 0;
        const std::string header = readStore(store.get(), headerSize);
        Decoder decoder(header);
        decoder.header();
        return counterValue(decoder.integer(8));
    }

    Contents contents() override {
        const PrivateDirectory directory = PrivateDirectory::open(directory_);
        const FileDescriptor store(openPrivateFile(directory.descriptor(), storeName, O_RDONLY));
        if (store.get() < 0)
            return {};
        return decode(readStore(store.get(), std::numeric_limits<std::size_t>::max()));
    }

    std::int64_t replaceContents(const std::vector<Item>& items) override {
        std::vector<std::vector<EntryView>> entries(items.size());
        std::vector<ItemView> views;
        views.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            entries[i].reserve(items[i].size());
            for (const Entry& entry : items[i])
                entries[i].push_back({entry.type, entry.data});
            views.emplace_back(entries[i]);
        }
        return replace(views);
    }

    std::int64_t replaceWithItem(std::span<const EntryView> entries) override {
        const ItemView item(entries);
        return replace(std::span<const ItemView>(&item, 1));
    }

private:
    std::int64_t replace(std::span<const ItemView> items) {
        const PrivateDirectory directory = PrivateDirectory::open(directory_);
        const int directoryDescriptor = directory.descriptor();
        const FileDescriptor lock(openPrivateFile(directoryDescriptor, lockName, O_RDWR | O_CREAT));
        // A lock file created under a strict umask could not be opened again by the next writer.
        if (::fchmod(lock.get(), 0600) != 0)
            fail(errno, lockName);
        while (::flock(lock.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                fail(errno, lockName);
        }
        const std::int64_t previous = previousCount(directoryDescriptor, lock.get());
        if (previous == std::numeric_limits<std::int64_t>::max())
            fail(EOVERFLOW, "pasteboard change counter exhausted");
        const std::int64_t changeCount = previous + 1;
        std::string framing;
        const std::vector<std::string_view> pieces = encode(changeCount, items, framing);
        // The counter is recorded beside the lock before the store changes, so a store damaged later cannot make
        // a count come round again.
        std::string mark;
        appendInteger(mark, static_cast<std::uint64_t>(changeCount), 8);
        if (::pwrite(lock.get(), mark.data(), mark.size(), 0) != static_cast<ssize_t>(mark.size()))
            fail(errno, lockName);

        // Only the holder of the lock writes the temporary file, so one left behind is from a writer that died and
        // can go.
        if (::unlinkat(directoryDescriptor, temporaryName, 0) != 0 && errno != ENOENT)
            fail(errno, temporaryName);
        FileDescriptor temporary(openPrivateFile(directoryDescriptor, temporaryName, O_WRONLY | O_CREAT | O_EXCL));
        // The creation mode passed through the umask; the owner must still be able to read the store back.
        if (::fchmod(temporary.get(), 0600) != 0) {
            const int error = errno;
            ::unlinkat(directoryDescriptor, temporaryName, 0);
            fail(error, temporaryName);
        }
        if (const int error =
                replaceThroughTemporary(directoryDescriptor, std::move(temporary), temporaryName, storeName, pieces))
            fail(error, storeName);
        return changeCount;
    }

    // The highest counter handed out so far: that of the store being replaced or the one recorded in the lock file,
    // whichever is higher. Counters must never repeat, since a paste session restores the pasteboard only while it
    // still holds the count the session wrote. A store whose header is lost, from before the lock file recorded
    // counters, leaves nothing to go on; the time in microseconds since the epoch then stands in, far above any
    // count that store could have reached one change at a time.
    static std::int64_t previousCount(int directory, int lock) {
        std::int64_t highest = 0;
        bool lost = false;
        try {
            const FileDescriptor store(openPrivateFile(directory, storeName, O_RDONLY));
            if (store.get() >= 0) {
                const std::string header = readStore(store.get(), headerSize);
                Decoder decoder(header);
                decoder.header();
                highest = counterValue(decoder.integer(8));
            }
        } catch (const std::system_error&) {
            lost = true;
        }
        char mark[8];
        if (::pread(lock, mark, sizeof mark, 0) == static_cast<ssize_t>(sizeof mark)) {
            Decoder decoder(std::string_view(mark, sizeof mark));
            try {
                highest = std::max(highest, counterValue(decoder.integer(8)));
                lost = false;
            } catch (const std::system_error&) {
            }
        }
        if (lost) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            highest =
                std::max<std::int64_t>(highest, std::chrono::duration_cast<std::chrono::microseconds>(now).count());
        }
        return highest;
    }

    std::filesystem::path directory_;
};

} // namespace

std::shared_ptr<Pasteboard> Pasteboard::general() {
    return inDirectory(PrivateDirectory::location("tessary"));
}

std::shared_ptr<Pasteboard> Pasteboard::inDirectory(std::filesystem::path directory) {
    return std::make_shared<LinuxPasteboard>(std::move(directory));
}

} // namespace tessary::platform
