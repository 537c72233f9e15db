#pragma once

// What both stand-in workers share: the scenario file, the uptime clock, a listening socket of the user's own,
// line framing on descriptors and a descriptor that turns SIGTERM into something poll can wait for.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::standins {

// The environment variable naming a scenario file. Its name must not begin with CUA_, NODE_ or DYLD_: the host
// drops such variables before it starts a worker.
inline constexpr const char* scenarioVariable = "TESSARY_STANDIN_SCENARIO";

// A fault of the stand-in's own set-up (bad scenario, socket path in use…): printed on standard error, status 2.
class StandinError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The section `name` ("driver" or "runtime") of the scenario file named by the environment, or an empty object
// when no scenario is set. Throws StandinError for a file that cannot be read, is not JSON or is not an object.
nlohmann::json loadScenarioSection(const std::string& name);

// Typed members of a scenario section; each throws StandinError naming the member when it has the wrong type.
bool scenarioBool(const nlohmann::json& section, const char* key, bool fallback);
double scenarioSeconds(const nlohmann::json& section, const char* key, double fallback);
int scenarioInt(const nlohmann::json& section, const char* key, int fallback);
std::string scenarioString(const nlohmann::json& section, const char* key, const std::string& fallback);

// Seconds on the uptime clock, which no change of the wall clock moves.
using Clock = std::chrono::steady_clock;
Clock::time_point after(double seconds);
// Milliseconds until `deadline` for poll, rounded up, 0 when it has passed; -1 without a deadline.
int pollTimeout(std::optional<Clock::time_point> deadline);

// A Unix-domain socket listening at `path` with mode 0600: bound, restricted, and only then listened on, so nobody
// else can connect through looser permissions. A socket file left by a dead process is replaced; anything else at
// the path (a live socket, another kind of file) is left alone and refused. Non-blocking, close-on-exec.
int listenAt(const std::string& path);
// Connects to the socket at `path`; -1 with errno set when it cannot.
int connectTo(const std::string& path);
// Removes `path` if it is still the socket this process bound (same device and inode).
class SocketFile {
public:
    SocketFile() = default;
    explicit SocketFile(const std::string& path);
    void remove();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    unsigned long device_ = 0;
    unsigned long inode_ = 0;
};

// Splits bytes into lines at line feeds; a carriage return before the feed is dropped.
class LineBuffer {
public:
    explicit LineBuffer(std::size_t maxBytes = 1 << 20) : maxBytes_(maxBytes) {}
    void append(std::string_view bytes) { buffer_.append(bytes); }
    // The next complete line; nothing when none is complete yet. Throws StandinError for a line over the limit.
    std::optional<std::string> next();
    // What is buffered and not yet a line, leaving the buffer empty.
    std::string take() { return std::exchange(buffer_, std::string()); }

private:
    std::string buffer_;
    std::size_t maxBytes_;
};

// Reads what is available on `descriptor` into `lines`. Returns false at end of stream or on an error.
bool readInto(int descriptor, LineBuffer& lines);
// Writes all of `bytes`, retrying interrupted and partial writes (blocking descriptors wait, non-blocking ones are
// polled). Returns false when the peer is gone.
bool writeFully(int descriptor, std::string_view bytes);

// SIGTERM as a readable descriptor: the handler writes one byte to a pipe. With `ignore` the signal is ignored
// instead and the descriptor never becomes readable.
class TerminationSignal {
public:
    explicit TerminationSignal(bool ignore);
    int descriptor() const { return read_; }
    bool received();

private:
    int read_ = -1;
};

// A fresh random identifier in the canonical upper-case text form.
std::string newUUID();

// The value after `--name` in `arguments`; nothing when the option is absent. Throws StandinError when the value
// is missing.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments, const std::string& name);
bool hasFlag(const std::vector<std::string>& arguments, const std::string& name);

} // namespace tessary::standins
