/*
 * Tells a caller that something with a name it cares about has appeared or been rewritten in one
 * directory. start sets up an inotify descriptor and an eventfd, then hands both to an object
 * whose thread sleeps in poll on the two. Inotify events are drained and filtered by name, and the
 * notice runs on that thread; the destructor writes to the eventfd and joins.
 */
#include "platform/DirectoryWatch.h"

#include "platform/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <system_error>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace tessary::platform {
namespace {

class InotifyDirectoryWatch final : public DirectoryWatch {
public:
    InotifyDirectoryWatch(FileDescriptor inotify, FileDescriptor stop, std::vector<std::string> names, Notice notice)
        : inotify_(std::move(inotify)), stop_(std::move(stop)), names_(std::move(names)), notice_(std::move(notice)) {
        // Started in the body, after every member is initialized, because run uses them at once.
        thread_ = std::thread([this] { run(); });
    }

    // The join waits for a notice in progress, so the watch must not be destroyed from inside its
    // own notice.
    ~InotifyDirectoryWatch() override {
        const std::uint64_t one = 1;
        while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }

private:
    void run() {
        while (true) {
            pollfd waits[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Stop is looked at first, so pending events give no further notice once destruction
            // has begun.
            if (waits[1].revents != 0)
                return;
            if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return;
            // A burst of events read in one drain gives a single notice, which carries no names.
            if (drain())
                notice_();
        }
    }

    // Reads every pending event; whether one of them concerns a watched name (or the queue overflowed, which may
    // have hidden one).
    bool drain() {
        // The buffer must be aligned for the event header and hold at least one event with the
        // longest file name, or read would fail.
        alignas(inotify_event) char buffer[4096];
        bool relevant = false;
        while (true) {
            const ssize_t count = ::read(inotify_.get(), buffer, sizeof buffer);
            // The descriptor is non-blocking, so an empty queue ends the loop with EAGAIN instead
            // of holding the thread here, where it could not see the stop signal.
            if (count <= 0)
                return relevant;
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->mask & IN_Q_OVERFLOW)
                    relevant = true;
                else if (event->len > 0 && matches(event->name))
                    relevant = true;
                // Events vary in length: len counts the name together with its padding NULs, and
                // is 0 for an event without a name.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    bool matches(const char* name) const {
        // An empty list of names means that every name counts.
        return names_.empty() || std::find(names_.begin(), names_.end(), name) != names_.end();
    }

    FileDescriptor inotify_;
    FileDescriptor stop_;
    std::vector<std::string> names_;
    Notice notice_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<DirectoryWatch> DirectoryWatch::start(const std::filesystem::path& directory,
                                                      std::vector<std::string> names, Notice notice) {
    FileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0)
        return nullptr;
    // A socket appears by creation, a file replaced whole by a rename into place, one rewritten in place by its close.
    constexpr std::uint32_t changes = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR;
    if (::inotify_add_watch(inotify.get(), directory.c_str(), changes) < 0)
        return nullptr;
    FileDescriptor stop(::eventfd(0, EFD_CLOEXEC));
    if (stop.get() < 0)
        return nullptr;
    try {
        return std::make_unique<InotifyDirectoryWatch>(std::move(inotify), std::move(stop), std::move(names),
                                                       std::move(notice));
    } catch (const std::system_error&) {
        // No thread to be had: the caller's polling still works.
        return nullptr;
    }
}

} // namespace tessary::platform
