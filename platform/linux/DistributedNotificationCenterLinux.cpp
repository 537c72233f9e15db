/*
 * Carries named notifications between the processes of one user without a broker. addObserver
 * binds a socket and adds it to an epoll set served by one receiver thread, which the first
 * observer starts; post encodes the message once and sends it to each socket on the caller's
 * thread. What arrives passes through deliver and decode, and matching handlers are dispatched to
 * the main RunLoop. Core's mutex guards the endpoints and their epoll registration, while an
 * atomic flag in each endpoint cancels deliveries that are already queued.
 */
#include "platform/DistributedNotificationCenter.h"
#include "platform/FileDescriptor.h"
#include "platform/PrivateDirectory.h"
#include "platform/RunLoop.h"
#include "platform/linux/SystemError.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// Every observer is a datagram socket file in the user's private notification directory; a post connects to each
// socket there in turn and sends one datagram. Receivers set SO_PASSCRED before their socket is bound, so every
// datagram arrives with the sender's pid, uid and gid as the kernel saw them. The format is in
// docs/notifications.md.

namespace tessary::platform {
namespace {

constexpr char magic[4] = {'T', 'S', 'N', 'T'};
// decode refuses any other version, so a change of the layout needs a new number here.
constexpr std::uint32_t formatVersion = 1;
constexpr std::string_view socketSuffix = ".sock";
// How long a post waits for an observer whose queue is full before it skips that observer: long enough for a busy
// receiver to catch up, short enough that a stopped process cannot hold a poster up.
constexpr int fullQueueWaitMilliseconds = 250;

// Writes four bytes, lowest first, whatever the machine's byte order: 300 becomes 2C 01 00 00.
// encode limits the whole message before anything is written.
void appendLength(std::string& out, std::size_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void appendText(std::string& out, const std::string& text) {
    appendLength(out, text.size());
    out += text;
}

// Reads the parts of a message in order; any read past the end marks the whole message as malformed.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    // Takes four bytes, lowest first. Like the other readers it reports false when too few remain,
    // and the caller must then give up on the message.
    bool length(std::uint32_t& value) {
        if (bytes_.size() < 4)
            return false;
        value = 0;
        // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended
        // over the higher bits.
        for (int i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
        bytes_.remove_prefix(4);
        return true;
    }
    bool text(std::string& value) {
        std::uint32_t size = 0;
        // The size is compared with what remains, not added to a position, so a huge value cannot
        // overflow. On failure the length may already be consumed.
        if (!length(size) || bytes_.size() < size)
            return false;
        value.assign(bytes_.substr(0, size));
        bytes_.remove_prefix(size);
        return true;
    }
    // The view points into the message itself and is valid only as long as those bytes are.
    bool raw(std::string_view& value, std::size_t size) {
        if (bytes_.size() < size)
            return false;
        value = bytes_.substr(0, size);
        bytes_.remove_prefix(size);
        return true;
    }
    bool atEnd() const { return bytes_.empty(); }

private:
    std::string_view bytes_;
};

// The socket at `name` inside the directory open as `directory`, reached through the descriptor so that the address
// stays short whatever the directory's path and always names the directory that was checked.
bool addressOf(int directory, const std::string& name, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(directory) + "/" + name;
    // Equality is refused too, since one byte must remain for the terminating NUL, which the
    // memset has already put there.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

bool isOwnSocket(const struct stat& status) {
    return S_ISSOCK(status.st_mode) && status.st_uid == getuid();
}

// Gives names such as "4242-0-0123456789abcdef.sock". The counter separates the sockets of one
// process, and the random part separates them from files that an earlier process with the same pid
// left behind. The buffer holds 16 digits and the NUL.
std::string randomSocketName() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(generator()));
    return std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" + suffix +
           std::string(socketSuffix);
}

// One observer's registration, shared by Core's map, its Observation and the deliveries queued on
// the main loop, so it lives until the last of them lets go. Name, object and handler are set
// before it is published and not changed afterwards.
struct Endpoint {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::string> object;
    DistributedNotificationCenter::Handler handler;
    FileDescriptor socket;
    // The directory the socket file was made in, kept so that removing the file reaches that very directory.
    FileDescriptor directory;
    std::string fileName;
    // Atomic because the main loop reads it without holding Core's mutex.
    std::atomic<bool> active{true};

    bool wants(const DistributedNotificationCenter::Notification& notification) const {
        // Without an object the observer takes the name from every object; with one, the two must
        // be equal.
        return notification.name == name && (!object || *object == notification.object);
    }
};

} // namespace

// The state behind a center, apart from the center itself so that an Observation can refer to it
// weakly.
struct DistributedNotificationCenter::Core {
    std::filesystem::path path;
    // The default center also makes the per-user folder its directory lives in.
    bool makeParent = false;

    std::mutex mutex;
    // Keyed by the id that epoll hands back with an event. Ids are not reused, so an event that
    // outlives its observer finds nothing here.
    std::map<std::uint64_t, std::shared_ptr<Endpoint>> endpoints;
    std::uint64_t nextID = 1;
    FileDescriptor epoll;
    FileDescriptor wake;
    std::thread receiver;
    bool stopping = false;

    PrivateDirectory openDirectory() const {
        if (makeParent)
            PrivateDirectory::open(path.parent_path());
        return PrivateDirectory::open(path);
    }

    // Called with `mutex` held.
    void startReceiverLocked() {
        // A running thread marks the setup as complete. When an earlier attempt failed halfway,
        // the resets below replace the descriptors it left.
        if (receiver.joinable())
            return;
        epoll.reset(epoll_create1(EPOLL_CLOEXEC));
        if (epoll.get() < 0)
            fail(errno, "epoll_create1");
        wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.get() < 0)
            fail(errno, "eventfd");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 0; // endpoint ids start at 1
        if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0)
            fail(errno, "epoll_ctl");
        receiver = std::thread([this] { receive(); });
    }

    // Called with `mutex` held.
    void removeLocked(const std::shared_ptr<Endpoint>& endpoint) {
        endpoint->active = false;
        if (endpoints.erase(endpoint->id) == 0)
            return;
        // Deregistered while the descriptor is still open, as epoll_ctl needs it to find the
        // entry.
        if (epoll.get() >= 0)
            epoll_ctl(epoll.get(), EPOLL_CTL_DEL, endpoint->socket.get(), nullptr);
        // The file goes first, so that no poster mistakes it for the socket of a dead process.
        unlinkat(endpoint->directory.get(), endpoint->fileName.c_str(), 0);
        // Closed under the mutex, which the receiver holds while it reads, so the descriptor
        // number cannot be reused in the middle of a recvmsg.
        endpoint->socket.reset();
        endpoint->directory.reset();
    }

    // Ends the receiver first and then removes the endpoints, which also cancels deliveries still
    // queued on the main loop.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            if (wake.get() >= 0) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
            }
        }
        // Joined without the mutex: the receiver has to take it after waking to see `stopping`,
        // and holding it here would block both threads for good.
        if (receiver.joinable())
            receiver.join();
        std::lock_guard lock(mutex);
        while (!endpoints.empty()) {
            // A copy: removing erases the map's own reference.
            const std::shared_ptr<Endpoint> endpoint = endpoints.begin()->second;
            removeLocked(endpoint);
        }
    }

    void receive() {
        std::vector<char> buffer(maximumMessageSize + 1);
        // Room for the credentials and a few descriptors: a hostile sender may attach some, and every one that
        // arrives is closed again.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
        epoll_event events[16];
        for (;;) {
            const int count = epoll_wait(epoll.get(), events, 16, -1);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Taken only after the wait, so observers can be added and removed while the thread
            // sleeps. It is then held for the whole batch, which keeps each endpoint found below
            // in the map.
            std::lock_guard lock(mutex);
            // The wake counter is never read back, because the only thing that writes it is the
            // stop that ends this loop.
            if (stopping)
                return;
            for (int i = 0; i < count; ++i) {
                const auto found = endpoints.find(events[i].data.u64);
                // The observer was removed between the return of epoll_wait and the lock.
                if (found == endpoints.end())
                    continue;
                const std::shared_ptr<Endpoint>& endpoint = found->second;
                for (;;) {
                    iovec part{buffer.data(), buffer.size()};
                    // Built anew for every datagram, because recvmsg overwrites the control length
                    // and the flags with what it received.
                    msghdr message{};
                    message.msg_iov = &part;
                    message.msg_iovlen = 1;
                    message.msg_control = control;
                    message.msg_controllen = sizeof control;
                    // With MSG_TRUNC the result is the datagram's real length, even when that
                    // exceeds the buffer, so deliver can tell an oversized one before it reads any
                    // data. MSG_DONTWAIT keeps an empty socket from stalling the other observers.
                    const ssize_t size =
                        recvmsg(endpoint->socket.get(), &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
                    if (size < 0) {
                        if (errno == EINTR)
                            continue;
                        break; // EAGAIN: drained
                    }
                    deliver(endpoint, buffer.data(), static_cast<std::size_t>(size), message);
                }
            }
        }
    }

    // Checks one datagram and queues it for the handler. The control data is walked to its end
    // before anything is rejected, because descriptors that came along are already open in this
    // process and would leak.
    static void deliver(const std::shared_ptr<Endpoint>& endpoint, const char* data, std::size_t size,
                        msghdr& message) {
        std::optional<Sender> sender;
        bool carriedDescriptors = false;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET)
                continue;
            if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials{};
                // Copied out, as control data has no guaranteed alignment for the structure.
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                sender = Sender{credentials.pid, credentials.uid, credentials.gid};
            } else if (header->cmsg_type == SCM_RIGHTS) {
                carriedDescriptors = true;
                // The header's own length is taken off first: where CMSG_LEN(0) is 16, a length of
                // 24 leaves 8 bytes, which is two descriptors of 4 bytes.
                const std::size_t descriptors = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t k = 0; k < descriptors; ++k) {
                    int descriptor = -1;
                    std::memcpy(&descriptor, CMSG_DATA(header) + k * sizeof(int), sizeof descriptor);
                    close(descriptor);
                }
            }
        }
        // Oversized, truncated, descriptor-carrying or anonymous datagrams are none of ours.
        if (!sender || carriedDescriptors || size > maximumMessageSize || (message.msg_flags & MSG_TRUNC) != 0 ||
            (message.msg_flags & MSG_CTRUNC) != 0)
            return;
        auto notification = decode(std::string(data, size));
        if (!notification || !endpoint->wants(*notification))
            return;
        // The sender comes from the kernel's credentials and not from the message, whose bytes the
        // sender chooses.
        notification->sender = *sender;
        // The captured pointer keeps the handler alive until the main loop gets here. The flag is
        // read only then, so an observer removed in the meantime is not called.
        RunLoop::main().dispatch([endpoint, notification = std::move(*notification)] {
            if (endpoint->active)
                endpoint->handler(notification);
        });
    }
};

// The caller's hold on an observer: letting go of the last reference removes it, so it must be
// kept for as long as notifications are wanted.
class DistributedNotificationCenter::Observation {
public:
    Observation(std::weak_ptr<Core> core, std::shared_ptr<Endpoint> endpoint)
        : core_(std::move(core)), endpoint_(std::move(endpoint)) {}
    ~Observation() { remove(); }
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;

    void remove() {
        // Cleared before the mutex is requested, so queued deliveries stop counting even while the
        // receiver holds it, and also when the center is already gone. After a removal on the main
        // thread the handler is not called again; from another thread, a call in progress may
        // still finish.
        endpoint_->active = false;
        if (const auto core = core_.lock()) {
            std::lock_guard lock(core->mutex);
            core->removeLocked(endpoint_);
        }
    }

private:
    std::weak_ptr<Core> core_;
    std::shared_ptr<Endpoint> endpoint_;
};

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // The main loop is made first so that it outlives the center, whose thread posts to it until it is joined.
    RunLoop::main();
    static DistributedNotificationCenter center(PrivateDirectory::location("tessary") / "notifications");
    // A static's initializer runs once and completes before any caller gets the center, so the
    // flag is set before the first directory is opened.
    static const bool madeParent = center.core_->makeParent = true;
    (void)madeParent;
    return center;
}

DistributedNotificationCenter::DistributedNotificationCenter(std::filesystem::path directory)
    : core_(std::make_shared<Core>()) {
    core_->path = std::move(directory);
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
    if (core_)
        core_->stop();
}

std::shared_ptr<DistributedNotificationCenter::Observation>
DistributedNotificationCenter::addObserver(const std::string& name, const std::optional<std::string>& object,
                                           Handler handler) {
    const PrivateDirectory directory = core_->openDirectory();
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->name = name;
    endpoint->object = object;
    endpoint->handler = std::move(handler);
    // The endpoint needs a descriptor of its own, since `directory` ends with this function. The
    // lowest number allowed is 3, which keeps it clear of the standard descriptors.
    endpoint->directory.reset(fcntl(directory.descriptor(), F_DUPFD_CLOEXEC, 3));
    if (endpoint->directory.get() < 0)
        fail(errno, directory.path().string());
    endpoint->socket.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (endpoint->socket.get() < 0)
        fail(errno, "socket");
    // Before the socket has a name, so that no datagram can arrive without its sender's credentials.
    const int on = 1;
    if (setsockopt(endpoint->socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        fail(errno, "SO_PASSCRED");
    // Only a name already in use is worth another try, with a fresh name each time: attempts 0 to
    // 8 make nine in all. Other errors are reported at once.
    for (int attempt = 0;; ++attempt) {
        endpoint->fileName = randomSocketName();
        sockaddr_un address{};
        socklen_t length = 0;
        if (!addressOf(endpoint->directory.get(), endpoint->fileName, address, length))
            fail(ENAMETOOLONG, "notification socket");
        if (bind(endpoint->socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0)
            break;
        if (errno != EADDRINUSE || attempt >= 8)
            fail(errno, (directory.path() / endpoint->fileName).string());
    }

    // The socket is already bound, so posts may have reached it by now. They wait in its queue,
    // and epoll reports them as soon as it is added.
    std::lock_guard lock(core_->mutex);
    try {
        core_->startReceiverLocked();
        endpoint->id = core_->nextID++;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = endpoint->id;
        if (epoll_ctl(core_->epoll.get(), EPOLL_CTL_ADD, endpoint->socket.get(), &event) != 0)
            fail(errno, "epoll_ctl");
    } catch (...) {
        // The file exists but no Observation will ever own it, so it has to be removed here.
        unlinkat(endpoint->directory.get(), endpoint->fileName.c_str(), 0);
        throw;
    }
    // Coming after the epoll registration is fine because the mutex is still held: the receiver
    // cannot look the id up before it is in the map.
    core_->endpoints.emplace(endpoint->id, endpoint);
    return std::make_shared<Observation>(core_, std::move(endpoint));
}

void DistributedNotificationCenter::removeObserver(const std::shared_ptr<Observation>& observation) {
    if (observation)
        observation->remove();
}

void DistributedNotificationCenter::post(const std::string& name, const std::string& object,
                                         const std::map<std::string, std::string>& userInfo) {
    // Encoded before the directory is opened, so a message that is too large fails before any
    // observer has received it.
    const std::optional<std::string> bytes = encode(name, object, userInfo);
    if (!bytes)
        fail(EMSGSIZE, "notification " + name);
    const PrivateDirectory directory = core_->openDirectory();
    const int directoryDescriptor = directory.descriptor();

    // A separate open gives the listing a read position of its own, and closedir closes this
    // descriptor without touching the one used below.
    const int listing = openat(directoryDescriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        fail(errno, directory.path().string());
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        // Saved first, since close may change errno. A failed fdopendir does not take the
        // descriptor over, so it is closed here.
        const int error = errno;
        close(listing);
        fail(error, directory.path().string());
    }
    // The names are collected before anything is sent, because the loop below removes files and
    // may wait, and neither should happen while the directory is being read.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(entries)) {
        const std::string_view fileName = entry->d_name;
        if (fileName.size() > socketSuffix.size() && fileName.ends_with(socketSuffix))
            names.emplace_back(fileName);
    }
    closedir(entries);

    for (const std::string& fileName : names) {
        struct stat status {};
        // Only sockets of this user: anything else in the directory is not an observer.
        if (fstatat(directoryDescriptor, fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !isOwnSocket(status))
            continue;
        sockaddr_un address{};
        socklen_t length = 0;
        if (!addressOf(directoryDescriptor, fileName, address, length))
            continue;
        FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (socket.get() < 0)
            fail(errno, "socket");
        if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            if (errno == ECONNREFUSED) {
                // Nobody receives there any more: the observer's process ended without removing it. Removed only
                // when it is still the same socket file of this user.
                struct stat again {};
                if (fstatat(directoryDescriptor, fileName.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                    isOwnSocket(again) && again.st_ino == status.st_ino && again.st_dev == status.st_dev)
                    unlinkat(directoryDescriptor, fileName.c_str(), 0);
            }
            // Whatever the reason, an observer that cannot be reached is passed over and the
            // others still get the message.
            continue;
        }
        // At most two tries count. A full queue on the first leads to a wait of up to 250 ms and a
        // second try; a full queue then, or any other error, gives this observer up without
        // telling the caller.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (send(socket.get(), bytes->data(), bytes->size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
                break;
            if (errno == EINTR) {
                // An interrupted send does not use up a try.
                --attempt;
                continue;
            }
            if (errno != EAGAIN || attempt > 0)
                break;
            pollfd writable{socket.get(), POLLOUT, 0};
            while (poll(&writable, 1, fullQueueWaitMilliseconds) < 0 && errno == EINTR) {
            }
        }
    }
}

std::optional<std::string> DistributedNotificationCenter::encode(const std::string& name, const std::string& object,
                                                                 const std::map<std::string, std::string>& userInfo) {
    // The exact size of the result: magic, version, two texts with their lengths, and the pair
    // count. Name "a.b" with an empty object takes 4 + 4 + 4 + 3 + 4 + 0 + 4 = 23 bytes, and a
    // pair "k" = "v" adds 8 + 1 + 1 for 33.
    std::size_t size = sizeof magic + 4 + 4 + name.size() + 4 + object.size() + 4;
    for (const auto& [key, value] : userInfo) {
        size += 8 + key.size() + value.size();
        // Tested at each pair, so a large dictionary is refused early; the test after the loop
        // covers one without pairs.
        if (size > maximumMessageSize)
            return std::nullopt;
    }
    if (size > maximumMessageSize)
        return std::nullopt;
    std::string out;
    out.reserve(size);
    out.append(magic, sizeof magic);
    appendLength(out, formatVersion);
    appendText(out, name);
    appendText(out, object);
    appendLength(out, userInfo.size());
    // The map is walked in key order, so equal contents give equal bytes.
    for (const auto& [key, value] : userInfo) {
        appendText(out, key);
        appendText(out, value);
    }
    return out;
}

// The counterpart of encode. Any defect rejects the whole message, so a caller never sees one that
// is partly filled in.
std::optional<DistributedNotificationCenter::Notification>
DistributedNotificationCenter::decode(const std::string& bytes) {
    if (bytes.size() > maximumMessageSize)
        return std::nullopt;
    Reader reader(bytes);
    std::string_view head;
    std::uint32_t version = 0;
    // The order matters: the magic is consumed and compared before the next four bytes are taken
    // as the version.
    if (!reader.raw(head, sizeof magic) || head != std::string_view(magic, sizeof magic) || !reader.length(version) ||
        version != formatVersion)
        return std::nullopt;
    Notification notification;
    std::uint32_t count = 0;
    if (!reader.text(notification.name) || !reader.text(notification.object) || !reader.length(count))
        return std::nullopt;
    // The count comes from the message, so nothing is reserved for it. Each pair takes at least 8
    // bytes, and an exaggerated count fails as soon as the bytes run out.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string key;
        std::string value;
        if (!reader.text(key) || !reader.text(value))
            return std::nullopt;
        // A key given twice is not a dictionary; no sender of ours writes one.
        if (!notification.userInfo.emplace(std::move(key), std::move(value)).second)
            return std::nullopt;
    }
    // Bytes left over after the last pair mean that the count and the contents disagree.
    if (!reader.atEnd())
        return std::nullopt;
    return notification;
}

} // namespace tessary::platform
