#include "toolkit/AutomationServer.h"

#include "platform/BackgroundFailure.h"
#include "platform/FileDescriptor.h"
#include "platform/RunLoop.h"
#include "platform/UnixSocket.h"
#include "toolkit/Automation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessary::toolkit {
namespace {

[[noreturn]] void fail(const std::string& what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string errorLine(const char* message) {
    return std::string("{\"ok\":false,\"error\":\"") + message + "\"}\n";
}

} // namespace

struct AutomationServer::State : std::enable_shared_from_this<AutomationServer::State> {
    struct Connection {
        int fd = -1;
        std::string input;
        std::string output;
        std::size_t pending = 0; // requests posted, not yet answered
        bool readClosed = false; // end of input, or input refused
        bool closeAfterFlush = false;
    };

    std::string path;
    Limits limits;
    int listenFD = -1;
    int wakeFD = -1;
    // Held in reserve for the moment the process runs out of descriptors: closing it lets one pending connection be
    // taken and shed, instead of it keeping the listener readable and the thread spinning.
    int reserveFD = -1;
    bool listenerPaused = false; // out of descriptors with no reserve: the listener rests a while
    dev_t device = 0;
    ino_t inode = 0;
    std::thread thread;

    std::mutex mutex; // guards everything below
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t nextID = 1;
    bool stopping = false;

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFD, &one, sizeof(one));
    }

    // Main thread: a reply for connection `id`.
    void deliver(std::uint64_t id, const std::string& json) {
        {
            std::lock_guard lock(mutex);
            auto it = connections.find(id);
            if (it == connections.end())
                return;
            Connection& connection = it->second;
            if (connection.pending > 0)
                --connection.pending;
            connection.output += json;
            connection.output += '\n';
            if (connection.output.size() > limits.maxReplyBacklog) {
                // The client stopped reading; keeping its replies would grow without bound.
                connection.output.clear();
                connection.readClosed = true;
                connection.closeAfterFlush = true;
            }
        }
        wake();
    }

    // I/O thread, with the mutex held: split complete lines off and post them to the main loop.
    void takeRequests(std::uint64_t id, Connection& connection) {
        while (connection.pending < limits.maxPendingRequests) {
            const std::size_t end = connection.input.find('\n');
            if (end == std::string::npos) {
                if (connection.input.size() > limits.maxRequestBytes) {
                    connection.output += errorLine("request too large");
                    connection.input.clear();
                    connection.readClosed = true;
                    connection.closeAfterFlush = true;
                }
                return;
            }
            std::string line = connection.input.substr(0, end);
            connection.input.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.size() > limits.maxRequestBytes) {
                connection.output += errorLine("request too large");
                connection.input.clear();
                connection.readClosed = true;
                connection.closeAfterFlush = true;
                return;
            }
            if (line.find_first_not_of(" \t") == std::string::npos)
                continue;
            ++connection.pending;
            std::weak_ptr<State> weak = weak_from_this();
            platform::RunLoop::main().dispatch([weak, id, line = std::move(line)] {
                if (!weak.lock())
                    return;
                Automation::handle(line, [weak, id](const std::string& json) {
                    if (auto state = weak.lock())
                        state->deliver(id, json);
                });
            });
        }
    }

    // Takes one pending connection while the process is out of descriptors and closes it with a word of why, so it
    // stops keeping the listener readable. Without a reserve to spend, the listener rests until descriptors free up.
    void shedPendingConnection() {
        if (reserveFD >= 0) {
            close(reserveFD);
            reserveFD = -1;
            const int fd = accept4(listenFD, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                const std::string refusal = errorLine("server busy");
                [[maybe_unused]] const ssize_t sent = send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
                close(fd);
            }
            reserveFD = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        listenerPaused = reserveFD < 0;
    }

    void acceptClients() {
        while (true) {
            const int fd = accept4(listenFD, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    shedPendingConnection();
                return; // EAGAIN, or a connection that went away before we took it
            }
            listenerPaused = false;
            if (reserveFD < 0)
                reserveFD = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ucred peer{};
            socklen_t length = sizeof(peer);
            const bool sameUser = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
            if (!sameUser) {
                const std::string refusal = errorLine("permission denied");
                [[maybe_unused]] const ssize_t sent = send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
                close(fd);
                continue;
            }
            std::lock_guard lock(mutex);
            if (connections.size() >= limits.maxClients) {
                const std::string refusal = errorLine("too many connections");
                [[maybe_unused]] const ssize_t sent = send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
                close(fd);
                continue;
            }
            Connection connection;
            connection.fd = fd;
            connections.emplace(nextID++, std::move(connection));
        }
    }

    // I/O thread, with the mutex held. Returns false when the connection is finished.
    bool service(std::uint64_t id, Connection& connection, short revents) {
        if ((revents & POLLIN) != 0 && !connection.readClosed) {
            char buffer[65536];
            const ssize_t count = recv(connection.fd, buffer, sizeof(buffer), 0);
            if (count > 0)
                connection.input.append(buffer, std::size_t(count));
            else if (count == 0 || (errno != EAGAIN && errno != EINTR))
                connection.readClosed = true;
        }
        if ((revents & (POLLERR | POLLHUP)) != 0 && (revents & POLLIN) == 0)
            connection.readClosed = true;
        if (!connection.closeAfterFlush)
            takeRequests(id, connection);
        while (!connection.output.empty()) {
            const ssize_t sent =
                send(connection.fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                connection.output.erase(0, std::size_t(sent));
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            return false; // the peer is gone
        }
        const bool drained = connection.output.empty();
        if (connection.closeAfterFlush && drained)
            return false;
        return !(connection.readClosed && connection.pending == 0 && drained &&
                 connection.input.find('\n') == std::string::npos);
    }

    // One turn of the loop: wait, then accept and serve. False once the server stops.
    bool serveOnce(std::vector<pollfd>& fds, std::vector<std::uint64_t>& ids) {
        fds.clear();
        ids.clear();
        fds.push_back({wakeFD, POLLIN, 0});
        // A paused listener is not polled, or its pending connection would wake the loop again at once.
        fds.push_back({listenerPaused ? -1 : listenFD, POLLIN, 0});
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return false;
            for (auto& [id, connection] : connections) {
                short events = 0;
                if (!connection.readClosed && connection.pending < limits.maxPendingRequests)
                    events |= POLLIN;
                if (!connection.output.empty())
                    events |= POLLOUT;
                fds.push_back({connection.fd, events, 0});
                ids.push_back(id);
            }
        }
        const int ready = poll(fds.data(), fds.size(), listenerPaused ? 100 : -1);
        if (ready < 0)
            return errno == EINTR;
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(wakeFD, &count, sizeof(count));
        }
        if ((fds[1].revents & POLLIN) != 0 || (listenerPaused && ready == 0))
            acceptClients();
        std::lock_guard lock(mutex);
        // Every connection gets a turn: replies may have arrived for ones that polled nothing.
        for (auto it = connections.begin(); it != connections.end();) {
            short revents = 0;
            auto position = std::find(ids.begin(), ids.end(), it->first);
            if (position != ids.end())
                revents = fds[std::size_t(position - ids.begin()) + 2].revents;
            bool keep = false;
            try {
                keep = service(it->first, it->second, revents);
            } catch (...) {
                platform::reportBackgroundFailure("automation connection", std::current_exception());
            }
            if (keep) {
                ++it;
            } else {
                close(it->second.fd);
                it = connections.erase(it);
            }
        }
        return true;
    }

    // Nothing thrown on this thread may end the process (a reply backlog that cannot grow throws bad_alloc): a
    // failure while serving one connection drops that connection, any other is reported and the loop goes on.
    void run() {
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> ids;
        while (true) {
            try {
                if (!serveOnce(fds, ids))
                    break;
            } catch (...) {
                platform::reportBackgroundFailure("automation server", std::current_exception());
                // Whatever failed may fail again at once; give the system a moment to recover.
                poll(nullptr, 0, 100);
            }
        }
        // Last words: whatever replies are ready go out if the peer takes them now.
        std::lock_guard lock(mutex);
        for (auto& [id, connection] : connections) {
            if (!connection.output.empty()) [[maybe_unused]]
                const ssize_t sent = send(connection.fd, connection.output.data(), connection.output.size(),
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
            close(connection.fd);
        }
        connections.clear();
    }
};

AutomationServer::AutomationServer(std::string path) : AutomationServer(std::move(path), Limits{}) {}

AutomationServer::AutomationServer(std::string path, Limits limits) : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    state_->limits = limits;
    const platform::UnixSocket::Address address = platform::UnixSocket::addressOf(state_->path);
    // A socket file nobody accepts on is left over from an earlier run; anything else at the path is not ours to
    // remove, and the server does not start.
    platform::UnixSocket::removeStaleOrThrow(state_->path);

    // Every way out before the thread runs closes what was opened and removes the socket file made here.
    platform::FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0)
        fail("eventfd");
    platform::FileDescriptor reserve(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (reserve.get() < 0)
        fail("/dev/null");
    platform::FileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        fail("socket");
    if (bind(listener.get(), address.get(), address.length) != 0)
        fail("bind automation socket " + state_->path);
    struct SocketFile {
        const std::string& path;
        bool keep = false;
        ~SocketFile() {
            if (!keep)
                unlink(path.c_str());
        }
    } socketFile{state_->path};
    // Nobody can connect before listen(), so tightening the mode here leaves no window open.
    struct stat info {};
    if (chmod(state_->path.c_str(), 0600) != 0 || lstat(state_->path.c_str(), &info) != 0 ||
        listen(listener.get(), 16) != 0)
        fail("listen on automation socket " + state_->path);
    state_->device = info.st_dev;
    state_->inode = info.st_ino;
    state_->listenFD = listener.get();
    state_->wakeFD = wake.get();
    state_->reserveFD = reserve.get();
    try {
        state_->thread = std::thread([state = state_] { state->run(); });
    } catch (const std::system_error& failure) {
        state_->listenFD = state_->wakeFD = state_->reserveFD = -1;
        fail("automation server thread", failure.code().value());
    }
    listener.release();
    wake.release();
    reserve.release();
    socketFile.keep = true;
}

AutomationServer::~AutomationServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake();
    state_->thread.join();
    close(state_->listenFD);
    close(state_->wakeFD);
    if (state_->reserveFD >= 0)
        close(state_->reserveFD);
    // Remove the socket only if it is still ours: a newer server may have replaced it.
    struct stat info {};
    if (lstat(state_->path.c_str(), &info) == 0 && info.st_dev == state_->device && info.st_ino == state_->inode)
        unlink(state_->path.c_str());
}

const std::string& AutomationServer::path() const {
    return state_->path;
}

} // namespace tessary::toolkit
