/*
 * Turns one JSON request line into one JSON answer, acting on the X desktop for it, and separately
 * produces event lines for clients that watch the windows. answer() handles pings and watching
 * itself and passes the rest to perform(); a refusal travels as a RequestError and becomes an
 * answer with "ok" false. desktop() connects on first need and replaces a broken connection. Each
 * watcher is kept with the listing it last heard. The caller's loop has to call watchedChanges()
 * every turn, and forget() when a client goes.
 */
#include "tools/standins/DriverRequests.h"

#include "tools/standins/StandinSupport.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessary::standins {
namespace {

using nlohmann::json;

// Used both as the error of a failed listing and in the event that tells watchers their watch is
// over.
constexpr const char* lostServer = "the X server closed the connection";

// A request the driver cannot take: its message goes back to the caller as the error.
class RequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The fallback covers only a missing member. One of the wrong type is refused even then, and so is
// 3.0, which the JSON library holds as a floating-point number.
std::int64_t integer(const json& request, const char* key, std::optional<std::int64_t> fallback = std::nullopt) {
    const auto found = request.find(key);
    if (found == request.end()) {
        if (fallback)
            return *fallback;
        throw RequestError(std::string("bad request: \"") + key + "\" is missing");
    }
    if (!found->is_number_integer())
        throw RequestError(std::string("bad request: \"") + key + "\" must be an integer");
    return found->get<std::int64_t>();
}

// A position may come as any number (an agent computes it from a picture); it lands on the pixel it falls in.
std::int64_t coordinate(const json& request, const char* key) {
    const auto found = request.find(key);
    if (found == request.end())
        throw RequestError(std::string("bad request: \"") + key + "\" is missing");
    if (!found->is_number())
        throw RequestError(std::string("bad request: \"") + key + "\" must be a number");
    const double value = found->get<double>();
    // Written as a negated range so that a NaN is refused too. The bound also keeps the conversion
    // to an integer below well defined.
    if (!(value > -1e6 && value < 1e6))
        throw RequestError("the point is outside the screen");
    // Rounds down, not towards zero: -0.5 becomes -1 and is refused as outside a window, where
    // truncation would make it 0 and hit the edge pixel.
    return std::int64_t(std::floor(value));
}

std::string text(const json& request, const char* key) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string())
        throw RequestError(std::string("bad request: \"") + key + "\" must be a string");
    return found->get<std::string>();
}

// An absent window gives nullopt, which callers treat as the whole screen or as an error. X window
// ids have 32 bits and 0 names no window, so other values are refused before the narrowing cast.
std::optional<std::uint32_t> windowOf(const json& request) {
    if (!request.contains("window"))
        return std::nullopt;
    const std::int64_t id = integer(request, "window");
    if (id <= 0 || id > 0xffffffffLL)
        throw RequestError("bad request: \"window\" is not a window id");
    return std::uint32_t(id);
}

// watchedChanges compares these objects whole, so each field added here is one more reason to send
// watchers an event.
json describe(const X11Desktop::Window& window) {
    return json{{"id", window.id},
                {"title", window.title},
                {"app", window.application},
                {"pid", window.pid ? json(*window.pid) : json(nullptr)},
                {"frame", {window.x, window.y, window.width, window.height}},
                {"focused", window.focused}};
}

// The point of a pointer action: screen coordinates, or coordinates inside "window" when one is named.
std::pair<int, int> pointOf(const json& request, X11Desktop& desktop) {
    std::int64_t x = coordinate(request, "x");
    std::int64_t y = coordinate(request, "y");
    if (const auto id = windowOf(request)) {
        const auto window = desktop.window(*id);
        if (!window)
            throw RequestError("no such window on the screen");
        // The far edges are exclusive: a window 800 wide takes x from 0 to 799. For a window at
        // (100, 50), the point (10, 20) becomes (110, 70) on the screen.
        if (x < 0 || y < 0 || x >= window->width || y >= window->height)
            throw RequestError("the point is outside the window");
        x += window->x;
        y += window->y;
    }
    // X carries pointer positions as signed 16-bit numbers, so a larger value could not be passed
    // on unchanged. The check comes after the window's offset is added, as the sum is what counts.
    if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX)
        throw RequestError("the point is outside the screen");
    return {int(x), int(y)};
}

// Runs `executable --recognize-text` with the picture on its standard input and gives its one output line.
std::string recognize(const std::filesystem::path& executable, const std::string& png) {
    int input[2];
    int output[2];
    // Close-on-exec keeps the helper from inheriting the pipes' original descriptors. Were it to
    // hold the write end of its own input, it would never see the end of the picture.
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw RequestError("text recognition cannot start");
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        throw RequestError("text recognition cannot start");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 survive
    // into the helper.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string program = executable.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--recognize-text"), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // The child's ends are closed by now in either case. Keeping output[1] open here would stop
    // the read loop below from ever meeting end of file.
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        throw RequestError("text recognition cannot start: " + program);
    }
    // The picture is written whole before the reply is read: the helper reads all of its input first.
    const bool written = writeFully(input[1], png);
    ::close(input[1]);
    std::string reply;
    // One deadline for the whole reply, not for each read, so a helper that trickles output cannot
    // extend it.
    const Clock::time_point deadline = after(60);
    char buffer[65536];
    // Runs until end of file, an error or the deadline. After a failed write it is skipped, and
    // the helper is just killed and collected.
    while (written) {
        pollfd entry{output[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, pollTimeout(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t count = ::read(output[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        reply.append(buffer, std::size_t(count));
    }
    ::close(output[0]);
    ::kill(pid, SIGKILL); // a helper that is still running after the deadline or a failed write
    // Waiting collects the child so that no zombie is left. Its exit status is not looked at; the
    // reply alone decides.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The final line break proves that the reply came whole; output cut short by the deadline or a
    // crash is refused instead of being parsed.
    if (!written || reply.empty() || reply.back() != '\n')
        throw RequestError("text recognition failed");
    reply.pop_back();
    return reply;
}

} // namespace

// Gives the live connection, opening one when there is none. It may replace the object, so a
// reference from an earlier call must not be kept across another call. A failed connect leaves
// desktop_ empty, and the next request tries again.
X11Desktop& DriverRequests::desktop() {
    // A server that ended leaves the connection dead for good; one started again on the display is connected anew.
    if (desktop_ && desktop_->broken()) {
        desktop_.reset();
        // Its watchers hear that it is gone on the loop's next turn; a new server is watched only when asked.
        for (auto& [client, windows] : watchers_)
            lostWatchers_.push_back(client);
        watchers_.clear();
    }
    if (!desktop_) {
        std::string problem;
        desktop_ = X11Desktop::connect(problem);
        if (!desktop_)
            throw RequestError(problem);
    }
    return *desktop_;
}

json DriverRequests::listing() {
    // Held as a reference on purpose: asking desktop() again for the check below would replace a
    // broken connection and hide that this listing came from it.
    X11Desktop& shown = desktop();
    json windows = json::array();
    for (const auto& window : shown.windows())
        windows.push_back(describe(window));
    // A lost connection answers nothing, which would look like an empty screen.
    if (shown.broken())
        throw RequestError(lostServer);
    return windows;
}

// Carries out one operation and returns its success answer; every refusal leaves as an exception.
// Arguments are checked before the input is sent, so a bad request moves or types nothing.
json DriverRequests::perform(const json& request) {
    const std::string op = text(request, "op");
    std::string problem;
    if (op == "windows")
        return json{{"ok", true}, {"windows", listing()}};
    // Both operations take the same picture; "text" hands the PNG to the helper instead of
    // returning it.
    if (op == "screenshot" || op == "text") {
        const auto image = desktop().capture(windowOf(request), problem);
        if (!image)
            throw RequestError(problem);
        const std::string png = encodePng(*image);
        if (png.empty())
            throw RequestError("the picture cannot be encoded");
        if (op == "screenshot")
            return json{{"ok", true}, {"width", image->width}, {"height", image->height}, {"png", base64(png)}};
        // With exceptions turned off, unreadable JSON gives a discarded value, which is not an
        // object and so fails the next check.
        const json lines = json::parse(recognize(recognizer_, png), nullptr, false);
        if (!lines.is_object() || !lines.contains("lines"))
            throw RequestError("text recognition failed");
        return json{{"ok", true}, {"lines", lines["lines"]}};
    }
    if (op == "click") {
        const auto [x, y] = pointOf(request, desktop());
        const std::string name = request.contains("button") ? text(request, "button") : "left";
        // The throw as last operand has no type of its own, so the whole expression remains a
        // Button.
        const auto button = name == "left"     ? X11Desktop::Button::left
                            : name == "middle" ? X11Desktop::Button::middle
                            : name == "right"  ? X11Desktop::Button::right
                                               : throw RequestError("bad request: \"button\" is left, middle or right");
        const std::int64_t count = integer(request, "count", 1);
        if (count < 1 || count > 3)
            throw RequestError("bad request: \"count\" is 1, 2 or 3");
        if (!desktop().click(x, y, button, int(count), problem))
            throw RequestError(problem);
        return json{{"ok", true}};
    }
    if (op == "scroll") {
        const auto [x, y] = pointOf(request, desktop());
        const std::int64_t dx = integer(request, "dx", 0);
        const std::int64_t dy = integer(request, "dy", 0);
        if (dx < -100 || dx > 100 || dy < -100 || dy > 100)
            throw RequestError("bad request: scroll at most 100 steps at a time");
        if (!desktop().scroll(x, y, int(dx), int(dy), problem))
            throw RequestError(problem);
        return json{{"ok", true}};
    }
    if (op == "type") {
        const std::string typed = text(request, "text");
        // The limit is in bytes, so text outside ASCII reaches it with fewer characters.
        if (typed.size() > 10000)
            throw RequestError("bad request: type at most 10,000 bytes at a time");
        if (!desktop().typeText(typed, problem))
            throw RequestError(problem);
        return json{{"ok", true}};
    }
    if (op == "key") {
        std::vector<std::string> modifiers;
        if (request.contains("modifiers")) {
            if (!request["modifiers"].is_array())
                throw RequestError("bad request: \"modifiers\" must be an array of strings");
            for (const json& modifier : request["modifiers"]) {
                if (!modifier.is_string())
                    throw RequestError("bad request: \"modifiers\" must be an array of strings");
                modifiers.push_back(modifier.get<std::string>());
            }
        }
        if (!desktop().pressKey(text(request, "key"), modifiers, problem))
            throw RequestError(problem);
        return json{{"ok", true}};
    }
    if (op == "focus") {
        const auto window = windowOf(request);
        if (!window)
            throw RequestError("bad request: \"window\" is missing");
        if (!desktop().focus(*window, problem))
            throw RequestError(problem);
        return json{{"ok", true}};
    }
    throw RequestError("unknown request \"" + op + "\"");
}

// Gives an answer object for every line it can parse or not, and keeps the connection open after a
// refusal. `client` is the connection's descriptor, needed only to register a watcher.
json DriverRequests::answer(const std::string& line, int client) {
    const json request = json::parse(line, nullptr, false);
    if (!request.is_object())
        return json{{"ok", false}, {"error", "bad request: not a JSON object"}};
    // A ping, or an object that asks nothing, is a liveness check, answered as it always was.
    if (!request.contains("op") || request["op"] == "ping")
        return json{{"ok", true}, {"driver", "stand-in"}, {"pid", ::getpid()}};
    try {
        // Handled here because perform() does not know the client. An "op" that is not a string
        // matches neither comparison and is refused by perform().
        if (request["op"] == "watch_windows") {
            // Watched before listed, so that whatever changes after this listing raises an event.
            desktop().watch();
            json windows = listing();
            // Reached only when the listing succeeded. The stored copy is what later listings are
            // compared with, so the client hears nothing until something differs from its answer.
            watchers_[client] = windows;
            return json{{"ok", true}, {"windows", std::move(windows)}};
        }
        return perform(request);
    } catch (const RequestError& error) {
        return json{{"ok", false}, {"error", error.what()}};
    } catch (const std::exception& error) {
        return json{{"ok", false}, {"error", std::string("the driver failed: ") + error.what()}};
    }
}

// Both lists are cleared, as a client may be waiting for the news of a lost server instead of
// watching.
void DriverRequests::forget(int client) {
    watchers_.erase(client);
    std::erase(lostWatchers_, client);
}

// Gives -1 when there is nothing to wake for, and poll ignores such an entry.
int DriverRequests::eventDescriptor() const {
    return !watchers_.empty() && desktop_ && !desktop_->broken() ? desktop_->descriptor() : -1;
}

std::vector<std::pair<int, std::string>> DriverRequests::watchedChanges() {
    std::vector<std::pair<int, std::string>> lines;
    // Ends every watch with one last event. Clients have to send "watch_windows" again to hear
    // more.
    const auto lost = [&] {
        const std::string line = json{{"event", "windows"}, {"ok", false}, {"error", lostServer}}.dump() + "\n";
        for (const auto& [client, windows] : watchers_)
            lostWatchers_.push_back(client);
        watchers_.clear();
        for (const int client : lostWatchers_)
            lines.emplace_back(client, line);
        lostWatchers_.clear();
    };
    // Read even while nobody watches: nothing then is asked for, but nothing should pile up either. Reading is also
    // how the end of the server's connection is found.
    const bool again = std::exchange(changesPending_, false);
    const bool changed = desktop_ && !desktop_->broken() && desktop_->takeChanges();
    if (!lostWatchers_.empty() || (desktop_ && desktop_->broken())) {
        lost();
        return lines;
    }
    if (!(again || changed) || watchers_.empty())
        return lines;
    json windows;
    // A few listings in a row while changes keep coming (each may bring events read while it waited for its
    // replies); beyond that the loop turns first, so that requests are not starved by a busy desktop.
    for (int round = 0;; ++round) {
        try {
            windows = listing();
        } catch (const RequestError&) {
            // The connection broke during the listing, so the watchers get the error, not an empty
            // list of windows.
            lost();
            return lines;
        }
        if (!desktop_->takeChanges())
            break;
        // Rounds count from 0, so this is the third listing in a row. Its result is still sent
        // below, and the pending flag makes serve poll without waiting and come back here.
        if (round == 2) {
            changesPending_ = true;
            break;
        }
    }
    // Each watcher is compared with what it last heard itself, since they may have begun at
    // different times. Changes that cancel out, or that do not show in the listing, send nothing.
    for (auto& [client, heard] : watchers_)
        if (heard != windows) {
            heard = windows;
            lines.emplace_back(client, json{{"event", "windows"}, {"windows", windows}}.dump() + "\n");
        }
    return lines;
}

std::filesystem::path packagedHost() {
    std::error_code error;
    // The error code form does not throw; on failure the path is empty and the result is the
    // relative path MacOS/TessaryHost.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    // Contents/Resources/bin/cua-driver → Contents/MacOS/TessaryHost
    return self.parent_path().parent_path().parent_path() / "MacOS" / "TessaryHost";
}

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    // Written as index + 2 < size because size - 2 would wrap round for input shorter than two
    // bytes.
    for (; index + 2 < bytes.size(); index += 3) {
        // The cast to an unsigned byte comes first, as a negative char would otherwise spread ones
        // over the higher bits of the group.
        const std::uint32_t group = std::uint32_t(std::uint8_t(bytes[index])) << 16 |
                                    std::uint32_t(std::uint8_t(bytes[index + 1])) << 8 |
                                    std::uint8_t(bytes[index + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            encoded += alphabet[(group >> shift) & 0x3f];
    }
    // One or two bytes are left over, padded with zero bits: "M" gives "TQ==" and "Ma" gives
    // "TWE=". Empty input and multiples of three skip this.
    if (index < bytes.size()) {
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[index])) << 16;
        if (index + 1 < bytes.size())
            group |= std::uint32_t(std::uint8_t(bytes[index + 1])) << 8;
        encoded += alphabet[(group >> 18) & 0x3f];
        encoded += alphabet[(group >> 12) & 0x3f];
        encoded += index + 1 < bytes.size() ? alphabet[(group >> 6) & 0x3f] : '=';
        encoded += '=';
    }
    return encoded;
}

} // namespace tessary::standins
