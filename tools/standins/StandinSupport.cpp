/*
 * Gives small programs their shared plumbing: settings from a JSON scenario file, Unix stream
 * sockets, line-wise input and output, SIGTERM as a pollable event, identifiers and argument
 * lookup. Bytes travel from a descriptor through readInto into a LineBuffer, whose next hands out
 * finished lines, while writeFully sends replies. Deadlines made by after become poll timeouts
 * through pollTimeout. Setup problems are thrown as StandinError, whereas connectTo, readInto and
 * writeFully report failure through their return value. The signal handler and TerminationSignal
 * share one file-level descriptor, which must be set before the handler is installed.
 */
#include "tools/standins/StandinSupport.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary::standins {
namespace {

std::string systemMessage(int error) {
    return std::strerror(error);
}

bool makeAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the cleared structure already
    // supplies; with a 108-byte sun_path, 107 bytes is the longest accepted.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Kept at file level because a signal handler receives no context beyond the signal number.
int signalWriteEnd = -1;

// Restricted to write, which is async-signal-safe. errno is restored because the signal may land
// between a failed call and the interrupted code's check of errno.
void onTermination(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalWriteEnd, &byte, 1);
    errno = saved;
}

} // namespace

// An unset or empty variable and an absent section both give an empty object, so the scenario
// getters then return their fallbacks. A file that is named but unreadable or malformed throws
// instead.
nlohmann::json loadScenarioSection(const std::string& name) {
    const char* path = std::getenv(scenarioVariable);
    if (path == nullptr || *path == '\0')
        return nlohmann::json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw StandinError(std::string("cannot read the scenario file ") + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // With exceptions off, a syntax error yields a discarded value, which is not an object either,
    // so the next check covers both cases.
    nlohmann::json scenario = nlohmann::json::parse(bytes.str(), nullptr, false);
    if (!scenario.is_object())
        throw StandinError(std::string("the scenario file ") + path + " is not a JSON object");
    if (!scenario.contains(name))
        return nlohmann::json::object();
    if (!scenario[name].is_object())
        throw StandinError("the scenario's \"" + name + "\" member is not an object");
    return scenario[name];
}

bool scenarioBool(const nlohmann::json& section, const char* key, bool fallback) {
    if (!section.contains(key))
        return fallback;
    if (!section[key].is_boolean())
        throw StandinError(std::string("scenario member \"") + key + "\" must be true or false");
    return section[key].get<bool>();
}

// Whole and fractional numbers both pass, so 2 and 2.5 are valid; a negative number or a string
// throws.
double scenarioSeconds(const nlohmann::json& section, const char* key, double fallback) {
    if (!section.contains(key))
        return fallback;
    if (!section[key].is_number() || section[key].get<double>() < 0)
        throw StandinError(std::string("scenario member \"") + key + "\" must be a number of seconds, 0 or more");
    return section[key].get<double>();
}

// A number written as 2.0 is parsed as floating point and therefore refused.
int scenarioInt(const nlohmann::json& section, const char* key, int fallback) {
    if (!section.contains(key))
        return fallback;
    if (!section[key].is_number_integer())
        throw StandinError(std::string("scenario member \"") + key + "\" must be an integer");
    return section[key].get<int>();
}

std::string scenarioString(const nlohmann::json& section, const char* key, const std::string& fallback) {
    if (!section.contains(key))
        return fallback;
    if (!section[key].is_string())
        throw StandinError(std::string("scenario member \"") + key + "\" must be a string");
    return section[key].get<std::string>();
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Without a deadline the result is -1, which makes poll wait indefinitely; a deadline already
// reached gives 0.
int pollTimeout(std::optional<Clock::time_point> deadline) {
    if (!deadline)
        return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounding up matters: 0.4 ms left becomes 1, where truncation would give 0 and make the
    // caller spin until the deadline.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap keeps the count within int. It is about 12 days, so a caller with a later deadline
    // must compute the timeout again after waking.
    return static_cast<int>(std::min<long long>(milliseconds, 1 << 30));
}

// Returns a non-blocking listening descriptor that the caller owns. An existing path is cleared
// first, since bind fails on a name that is already present.
int listenAt(const std::string& path) {
    sockaddr_un address;
    if (!makeAddress(path, address))
        throw StandinError("the socket path is empty or too long for a socket address: " + path);

    struct stat existing {};
    // lstat does not follow a symbolic link, so a link at this path counts as a foreign file and
    // is refused.
    if (lstat(path.c_str(), &existing) == 0) {
        // Only a socket of our own that nobody answers on is a leftover of an earlier run.
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != geteuid())
            throw StandinError("another file occupies the socket path " + path + "; it was left untouched");
        const int probe = connectTo(path);
        if (probe >= 0) {
            ::close(probe);
            throw StandinError("something already listens at " + path);
        }
        // ENOENT is accepted because the name being gone already is the result wanted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw StandinError("cannot remove the stale socket " + path + ": " + systemMessage(errno));
    }

    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        throw StandinError("socket: " + systemMessage(errno));
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because close may overwrite errno before the message is built.
        const int error = errno;
        ::close(descriptor);
        throw StandinError("cannot bind " + path + ": " + systemMessage(error));
    }
    // The mode is narrowed to the owner before listen, and no connection can succeed until listen
    // has run.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(descriptor, 64) != 0) {
        const int error = errno;
        ::close(descriptor);
        ::unlink(path.c_str());
        throw StandinError("cannot listen at " + path + ": " + systemMessage(error));
    }
    return descriptor;
}

// Returns a blocking descriptor owned by the caller, or -1 with errno set. An empty path reports
// ENAMETOOLONG too.
int connectTo(const std::string& path) {
    sockaddr_un address;
    if (!makeAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

// Must run after the socket is bound, since it records the device and inode by which remove later
// recognises the same file.
SocketFile::SocketFile(const std::string& path) : path_(path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
}

void SocketFile::remove() {
    if (path_.empty())
        return;
    struct stat status {};
    // Another process may have put its own socket there since; that one is not ours to remove.
    if (lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == device_ &&
        status.st_ino == inode_)
        ::unlink(path_.c_str());
    // Forgetting the path makes a second call do nothing.
    path_.clear();
}

// One read may bring several lines, so call this until it returns nothing. From "ab\r\ncd" the
// first call returns "ab" and keeps "cd" until its newline arrives.
std::optional<std::string> LineBuffer::next() {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) {
        // Checked without a newline too, so a peer that never ends its line cannot grow the buffer
        // indefinitely.
        if (buffer_.size() > maxBytes_)
            throw StandinError("a line exceeded " + std::to_string(maxBytes_) + " bytes");
        return std::nullopt;
    }
    if (end > maxBytes_)
        throw StandinError("a line exceeded " + std::to_string(maxBytes_) + " bytes");
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Performs at most one successful read per call. True means the descriptor is still open, even if
// nothing was ready; false means end of input or an error.
bool readInto(int descriptor, LineBuffer& lines) {
    char chunk[65536];
    while (true) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count > 0) {
            lines.append(std::string_view(chunk, static_cast<std::size_t>(count)));
            return true;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

bool writeFully(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full non-blocking descriptor is waited on without a time limit. If the peer goes
            // away, poll returns and the next write reports the failure.
            pollfd entry{descriptor, POLLOUT, 0};
            if (::poll(&entry, 1, -1) < 0 && errno != EINTR)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

TerminationSignal::TerminationSignal(bool ignore) {
    int ends[2];
    // Non-blocking at both ends: a full pipe cannot stall the handler, and received can drain
    // until nothing is left.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw StandinError("pipe: " + systemMessage(errno));
    read_ = ends[0];
    signalWriteEnd = ends[1];
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // When ignoring, nothing is written to the pipe, so received stays false.
    action.sa_handler = ignore ? SIG_IGN : onTermination;
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    // The host may have blocked signals around its spawn; a worker must still hear its stop signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Unblocking comes last, so a SIGTERM already pending meets the new disposition rather than
    // the default one, which would end the process.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Drains the pipe, so several signals count as one and the next call returns false unless another
// has arrived.
bool TerminationSignal::received() {
    char bytes[16];
    bool any = false;
    while (::read(read_, bytes, sizeof bytes) > 0)
        any = true;
    return any;
}

std::string newUUID() {
    // The stand-ins depend on nothing of the host's, so that they keep it honest; a version-4 UUID is a few lines.
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop continues
        // from what is filled.
        const ssize_t count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0 && errno != EINTR)
            throw StandinError("no random bytes for an identifier");
        if (count > 0)
            filled += static_cast<std::size_t>(count);
    }
    // Sets the version in the high four bits of byte 6 and the variant in the top two bits of byte
    // 8: 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t index = 0; index < sizeof bytes; ++index) {
        // Dashes before these bytes give the 8-4-4-4-12 grouping of hex digits.
        if (index == 4 || index == 6 || index == 8 || index == 10)
            text += '-';
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0F];
    }
    return text;
}

// The first exact match wins, and the argument after it is taken as the value whatever it looks
// like; "--name=value" does not match "--name".
std::optional<std::string> optionValue(const std::vector<std::string>& arguments, const std::string& name) {
    const auto found = std::find(arguments.begin(), arguments.end(), name);
    if (found == arguments.end())
        return std::nullopt;
    if (found + 1 == arguments.end())
        throw StandinError(name + " needs a value");
    return *(found + 1);
}

bool hasFlag(const std::vector<std::string>& arguments, const std::string& name) {
    return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

} // namespace tessary::standins
