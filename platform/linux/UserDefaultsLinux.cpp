/*
 * Keeps the settings of a domain in one property list file, with no copy in memory: each getter
 * reads the file afresh and takes no lock. Setters and removal share one path that locks a side
 * file, reads the current contents, applies the change and replaces the file through a temporary.
 * A getter answers an absent key or an unreadable file with no value, while a write that fails
 * throws.
 */
#include "platform/Environment.h"
#include "platform/FileDescriptor.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "platform/linux/SystemError.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tessary::platform {
namespace {

// Both missing and damaged leave the caller's dictionary as it was, but only damaged makes a
// change move the old file aside.
enum class Read { missing, parsed, damaged };

class FileDefaults final : public UserDefaults {
public:
    explicit FileDefaults(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<std::string> string(const std::string& key) override { return value<std::string>(key); }
    std::optional<bool> boolean(const std::string& key) override { return value<bool>(key); }
    // Accepts either numeric type, so a stored integer 5 comes back as 5.0. Integers beyond 2^53
    // may be rounded.
    std::optional<double> number(const std::string& key) override {
        PropertyList::Dictionary dictionary;
        read(dictionary);
        const auto found = dictionary.find(key);
        if (found == dictionary.end())
            return std::nullopt;
        if (const auto* real = found->second.get<double>())
            return *real;
        if (const auto* integer = found->second.get<std::int64_t>())
            return static_cast<double>(*integer);
        return std::nullopt;
    }
    std::optional<std::chrono::system_clock::time_point> date(const std::string& key) override {
        return value<PropertyList::Date>(key);
    }

    void setString(const std::string& key, const std::string& value) override { set(key, value); }
    void setBoolean(const std::string& key, bool value) override { set(key, value); }
    void setNumber(const std::string& key, double value) override { set(key, value); }
    // floor goes towards the earlier time even before the epoch: -1.5 microseconds becomes -2,
    // where a plain cast would give -1.
    void setDate(const std::string& key, std::chrono::system_clock::time_point value) override {
        // The file keeps microseconds; what is stored is what a later read gives back.
        set(key, PropertyList::Date(std::chrono::floor<std::chrono::microseconds>(value)));
    }
    // Erasing an absent key returns false, and an intact or missing file is then not written.
    void remove(const std::string& key) override {
        change([&](PropertyList::Dictionary& dictionary) { return dictionary.erase(key) > 0; });
    }

private:
    // The outcome of read is not needed here: unless it parsed, the dictionary is still empty and
    // the key is not found.
    template <typename T> std::optional<T> value(const std::string& key) const {
        PropertyList::Dictionary dictionary;
        read(dictionary);
        const auto found = dictionary.find(key);
        if (found == dictionary.end())
            return std::nullopt;
        if (const auto* typed = found->second.get<T>())
            return *typed;
        return std::nullopt;
    }

    void set(const std::string& key, PropertyList::Value value) {
        // The value is moved out, so this callback is good for one call, which is all that change
        // makes. Returning true writes the file even when the value is the same as before.
        change([&](PropertyList::Dictionary& dictionary) {
            dictionary.insert_or_assign(key, std::move(value));
            return true;
        });
    }

    Read read(PropertyList::Dictionary& dictionary) const {
        // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular file test below then
        // turns down.
        FileDescriptor file(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        // Any failure but absence counts as damaged, a refused permission included.
        if (file.get() < 0)
            return errno == ENOENT ? Read::missing : Read::damaged;
        std::string bytes;
        struct stat status {};
        if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            readAll(file.get(), bytes, PropertyList::maximumSize) != 0 || bytes.size() > PropertyList::maximumSize)
            return Read::damaged;
        auto parsed = PropertyList::parse(bytes);
        auto* found = parsed ? std::get_if<PropertyList::Dictionary>(&*parsed) : nullptr;
        if (found == nullptr)
            return Read::damaged;
        dictionary = std::move(*found);
        return Read::parsed;
    }

    // Reads, changes and replaces the file while holding the lock, so that a concurrent change by another process
    // is read before this one is applied rather than overwritten.
    void change(const std::function<bool(PropertyList::Dictionary&)>& modify) {
        // A bare file name has an empty parent, which cannot be opened as a directory.
        const auto directory = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
        std::error_code error;
        if (!std::filesystem::is_directory(directory, error)) {
            std::filesystem::create_directories(directory, error);
            if (error)
                fail(error.value(), directory);
            // Reached only for a directory just created; one that existed keeps its mode. A
            // failure here is ignored.
            std::filesystem::permissions(directory, std::filesystem::perms::owner_all, error);
        }
        // The lock, the temporary and the renames are all relative to this descriptor, so they
        // stay in one directory even if its path is renamed meanwhile.
        FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0)
            fail(errno, directory);
        const std::string name = file_.filename().string();
        // The lock has a file of its own because the settings file is replaced: a lock on the old
        // file would not hold off a process that opens the new one.
        FileDescriptor lock(::openat(folder.get(), (name + ".lock").c_str(),
                                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (lock.get() < 0)
            fail(errno, file_.string() + ".lock");
        while (::flock(lock.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                fail(errno, file_.string() + ".lock");
        }

        PropertyList::Dictionary dictionary;
        const Read state = read(dictionary);
        // A damaged file is replaced even when nothing was modified, so removing an absent key
        // from it leaves a valid, empty list.
        if (!modify(dictionary) && state != Read::damaged)
            return;
        // The rename overwrites an earlier .damaged file, so only the latest is kept.
        if (state == Read::damaged &&
            ::renameat(folder.get(), name.c_str(), folder.get(), (name + ".damaged").c_str()) != 0 && errno != ENOENT)
            fail(errno, file_);

        // One fixed name is enough since the lock admits one writer at a time; O_TRUNC clears what
        // an interrupted write left.
        const std::string temporary = name + ".tmp";
        const std::string bytes = PropertyList::toBinary(PropertyList::Value(std::move(dictionary)));
        FileDescriptor out(::openat(folder.get(), temporary.c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (out.get() < 0)
            fail(errno, file_.string() + ".tmp");
        if (const int number = replaceThroughTemporary(folder.get(), std::move(out), temporary, name, bytes))
            fail(number, file_);
    }

    std::filesystem::path file_;
};

} // namespace

std::shared_ptr<UserDefaults> UserDefaults::forDomain(const std::string& domain) {
    const std::filesystem::path name(domain + ".plist");
    // The domain must be a single file name: "a/b" gives the file name "b.plist", which differs
    // from "a/b.plist", and is refused.
    if (domain.empty() || domain.front() == '.' || name.filename() != name)
        throw std::invalid_argument("not a defaults domain: " + domain);
    return atPath(Environment::configuration() / name);
}

std::shared_ptr<UserDefaults> UserDefaults::atPath(std::filesystem::path file) {
    return std::make_shared<FileDefaults>(std::move(file));
}

} // namespace tessary::platform
