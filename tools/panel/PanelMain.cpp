// tessary-panel: a terminal front end for people. It connects to the automation socket of a running application
// (by default the host's, ui.sock in the current user's data directory), shows the status item, the menu, the open
// windows' controls and any alert as numbered lines, and reads one command per line. It fits an 80 by 24 terminal.
// For scripts it also sends one request and prints the reply (--request), writes a picture of a window
// (--screenshot), or says how the host's approvals are answered in it (--approval-help).

#include "core/events/ApprovalButtons.h"
#include "core/l10n/L10n.h"
#include "platform/FileDescriptor.h"
#include "toolkit/picture/WindowPicture.h"
#include "tools/panel/PanelConnection.h"
#include "tools/panel/PanelScreen.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using nlohmann::json;
using namespace tessary::panel;

namespace {

constexpr std::size_t width = 79;
constexpr std::size_t bodyLines = 18;

const char* const footer[] = {
    "m menu  m N choose  p N press  t N TEXT type  s N I pick  tab N  a N answer",
    "k return|escape  c close window  n/b page  Enter refresh  h help  q quit",
};

const char* const help[] = {
    "Commands (N is a number shown on screen):",
    "  m            open the status item's menu and list its items",
    "  m N          choose menu item N",
    "  p N          press button or checkbox N",
    "  t N TEXT     type TEXT into field N and finish the edit",
    "  e N TEXT     type TEXT into field N without finishing the edit",
    "  s N I        pick item I of the list of combo box N",
    "  tab N        show tab N",
    "  a N          answer the alert with its button N",
    "  k KEY        press return, escape, tab or space in the front window",
    "  c            close the front window",
    "  n, b         next or previous page of a long window",
    "  Enter, r     refresh",
    "  q            quit the panel (the application keeps running)",
};

// The person's command lines, read from standard input as they come.
class InputLines {
public:
    // The next complete line, or at the end of input what is left of the last one.
    std::optional<std::string> take() {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (ended_ && !buffer_.empty())
            return std::exchange(buffer_, {});
        return std::nullopt;
    }
    bool ended() const { return ended_ && buffer_.empty(); }
    // Reads what standard input holds now.
    void fill() {
        char chunk[4096];
        const ssize_t count = read(STDIN_FILENO, chunk, sizeof(chunk));
        if (count > 0)
            buffer_.append(chunk, std::size_t(count));
        else if (count == 0 || errno != EINTR)
            ended_ = true; // the end of input, or a terminal that went away
    }

private:
    std::string buffer_;
    bool ended_ = false;
};

// Waits for the person's next line while watching the connection, so that an application that quits meanwhile (its
// own menu, a signal) is reported at once instead of at the next key. Nothing at the end of input.
std::optional<std::string> nextLine(InputLines& input, PanelConnection& connection) {
    while (true) {
        if (auto line = input.take())
            return line;
        if (input.ended())
            return std::nullopt;
        pollfd watched[] = {{STDIN_FILENO, POLLIN, 0}, {connection.descriptor(), POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("Cannot wait for input: ") + std::strerror(errno));
        }
        if (watched[1].revents != 0)
            connection.takeUnasked();
        if (watched[0].revents != 0)
            input.fill();
    }
}

struct Panel {
    explicit Panel(PanelConnection& socket) : connection(socket) {}

    PanelConnection& connection;
    bool clears = false;
    bool drawn = false;
    Screen screen;
    std::vector<std::string> menuTitles;
    std::vector<std::string> overlay; // the menu or the help, shown instead of the windows once
    std::string message;
    std::size_t page = 0;

    json call(const json& request) {
        const std::string reply = connection.request(request.dump(-1, ' ', false, json::error_handler_t::replace));
        json parsed = json::parse(reply, nullptr, false);
        if (!parsed.is_object())
            throw std::runtime_error("The application sent something that is not a reply.");
        return parsed;
    }

    void report(const json& reply) {
        if (!reply.value("ok", false)) {
            message = "error: " + (reply.contains("error") && reply["error"].is_string()
                                       ? reply["error"].get<std::string>()
                                       : std::string("the application refused"));
            return;
        }
        message = "ok";
        if (reply.value("modal", false))
            message += " (an alert is waiting for an answer)";
        if (reply.contains("handled") && !reply.value("handled", true))
            message += " (nothing took the key)";
        if (reply.contains("closed") && !reply.value("closed", true))
            message += " (the window stayed open)";
    }

    void draw() {
        const json snapshot = call({{"op", "snapshot"}});
        if (!snapshot.value("ok", false))
            throw std::runtime_error("The application refused the snapshot.");
        screen = render(snapshot, width);
        std::vector<std::string> body = overlay.empty() ? screen.body : overlay;
        const std::size_t perPage = bodyLines - 1;
        const std::size_t pages = body.size() <= bodyLines ? 1 : (body.size() + perPage - 1) / perPage;
        if (page >= pages)
            page = pages - 1;
        std::vector<std::string> shown;
        if (pages == 1) {
            shown = body;
        } else {
            for (std::size_t i = page * perPage; i < body.size() && i < (page + 1) * perPage; ++i)
                shown.push_back(body[i]);
            shown.push_back("(page " + std::to_string(page + 1) + " of " + std::to_string(pages) + ": n next, b back)");
        }
        std::ostringstream out;
        // The first screen goes below what the terminal shows, so that the words of whoever started the panel
        // (scripts/run's instructions) stay in view until the person's first command.
        if (clears && drawn)
            out << "\x1b[H\x1b[2J";
        drawn = true;
        out << screen.status << '\n' << fit(message, width) << '\n';
        for (const auto& line : shown)
            out << fit(line, width) << '\n';
        for (const char* line : footer)
            out << line << '\n';
        out << "> ";
        std::cout << out.str() << std::flush;
        overlay.clear();
        message.clear();
    }

    const Target* target(const std::string& argument) {
        std::size_t n = 0;
        try {
            n = std::stoul(argument);
        } catch (const std::exception&) {
            return nullptr;
        }
        return n >= 1 && n <= screen.targets.size() ? &screen.targets[n - 1] : nullptr;
    }

    static void name(json& request, const Target& target) {
        if (!target.identifier.empty())
            request["identifier"] = target.identifier;
        else
            request["path"] = target.path;
    }

    static std::size_t index(const std::string& argument, std::size_t count) {
        try {
            const std::size_t n = std::stoul(argument);
            return n >= 1 && n <= count ? n : 0;
        } catch (const std::exception&) {
            return 0;
        }
    }

    // Carries out one command line; false when the person quits.
    bool perform(const std::string& line) {
        std::istringstream words(line);
        std::string command;
        std::string first;
        words >> command >> first;
        std::string rest;
        if (command == "t" || command == "e") {
            // The text is everything after the number, as typed.
            const std::size_t numberAt = line.find(first, line.find(command) + command.size());
            rest = numberAt == std::string::npos ? "" : line.substr(numberAt + first.size());
            if (!rest.empty() && rest.front() == ' ')
                rest.erase(0, 1);
        }
        if (command.empty() || command == "r")
            return true;
        if (command == "q" || command == "quit")
            return false;
        if (command == "h" || command == "help" || command == "?") {
            overlay.assign(std::begin(help), std::end(help));
            return true;
        }
        if (command == "n") {
            ++page;
            return true;
        }
        if (command == "b") {
            page = page > 0 ? page - 1 : 0;
            return true;
        }
        if (command == "m") {
            if (first.empty() || menuTitles.empty()) {
                const json reply = call({{"op", "openMenu"}});
                if (!reply.value("ok", false)) {
                    report(reply);
                    return true;
                }
                overlay = {"== Menu " + std::string(width - 8, '=')};
                for (auto& entry : renderMenu(reply["menu"], width, menuTitles))
                    overlay.push_back(entry);
                overlay.push_back("Choose with \"m N\".");
                if (first.empty())
                    return true;
                overlay.clear();
            }
            const std::size_t n = index(first, menuTitles.size());
            if (n == 0) {
                message = "error: there is no menu item " + first;
                return true;
            }
            report(call({{"op", "chooseMenuItem"}, {"title", menuTitles[n - 1]}}));
            menuTitles.clear();
            return true;
        }
        menuTitles.clear();
        if (command == "p" || command == "t" || command == "e" || command == "s") {
            const Target* chosen = target(first);
            if (chosen == nullptr) {
                message = "error: there is no control " + first + " on screen";
                return true;
            }
            json request;
            if (command == "p") {
                if (chosen->kind != Target::Kind::button) {
                    message = "error: " + first + " is a text field; type with \"t " + first + " TEXT\"";
                    return true;
                }
                request = {{"op", "press"}};
            } else if (command == "s") {
                std::string item;
                words >> item;
                const std::size_t n = index(item, chosen->items.size());
                if (chosen->kind != Target::Kind::combo || n == 0) {
                    message =
                        "error: pick an item from 1 to " + std::to_string(chosen->items.size()) + " of a combo box";
                    return true;
                }
                request = {{"op", "selectItem"}, {"index", n - 1}};
            } else {
                if (chosen->kind == Target::Kind::button) {
                    message = "error: " + first + " is a button; press it with \"p " + first + "\"";
                    return true;
                }
                request = {{"op", "setText"}, {"text", rest}, {"commit", command == "t"}};
            }
            name(request, *chosen);
            report(call(request));
            return true;
        }
        if (command == "tab") {
            const std::size_t n = index(first, screen.tabs.size());
            if (n == 0) {
                message = "error: there is no tab " + first;
                return true;
            }
            report(call({{"op", "selectTab"}, {"index", n - 1}}));
            return true;
        }
        if (command == "a") {
            const std::size_t n = index(first, screen.alertButtons);
            if (n == 0) {
                message =
                    screen.alertButtons == 0 ? "error: no alert is open" : "error: the alert has no button " + first;
                return true;
            }
            report(call({{"op", "respond"}, {"button", n - 1}}));
            return true;
        }
        if (command == "k") {
            report(call({{"op", "key"}, {"key", first}}));
            return true;
        }
        if (command == "c") {
            report(call({{"op", "closeWindow"}}));
            return true;
        }
        message = "error: unknown command \"" + command + "\" (h shows the commands)";
        return true;
    }
};

const char* const usage = "usage: tessary-panel [--socket PATH]\n"
                          "       tessary-panel [--socket PATH] --request JSON\n"
                          "       tessary-panel [--socket PATH] --screenshot FILE [--window TITLE] [--scale N]\n"
                          "       tessary-panel --approval-help\n";

// How the host's approval alerts are answered here, in the words the panel shows under such an alert, for whoever
// tells a person about it before the alert is up.
std::string approvalHelp() {
    json buttons = json::array();
    for (const tessary::L10nKey button : tessary::approvalButtons)
        buttons.push_back({{"title", tessary::tr(button)}});
    return answerHint(buttons);
}

// Replaces `path` with `bytes` all at once: a reader sees the old file or the whole new one, never a part, and a
// failure leaves the old file as it was.
void writeAtomically(const std::filesystem::path& path, const std::string& bytes) {
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    const tessary::platform::FileDescriptor folder(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        throw std::runtime_error("Cannot write in " + directory.string() + ": " + std::strerror(errno));
    std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    tessary::platform::FileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0)
        throw std::runtime_error("Cannot write in " + directory.string() + ": " + std::strerror(errno));
    const std::string temporaryName = std::filesystem::path(temporary).filename().string();
    // A picture is for reading: the usual permissions of a new file, not the temporary file's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    int error = fchmod(file.get(), 0666 & ~mask) == 0 ? 0 : errno;
    if (error != 0)
        unlink(temporary.c_str());
    else
        error = tessary::platform::replaceThroughTemporary(folder.get(), std::move(file), temporaryName,
                                                           path.filename().string(), bytes);
    if (error != 0)
        throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(error));
}

// Writes a picture of the front window (or the one titled `title`) as the application lays it out now.
int screenshot(PanelConnection& connection, const std::string& file, const std::string& title, double scale) {
    const std::string reply = connection.request(R"({"op":"snapshot"})");
    const json snapshot = json::parse(reply, nullptr, false);
    if (!snapshot.is_object() || !snapshot.value("ok", false))
        throw std::runtime_error("The application refused the snapshot.");
    const json* window = tessary::toolkit::picture::frontWindow(snapshot, title);
    if (window == nullptr)
        throw std::runtime_error(title.empty() ? "No window is on screen." : "No window is titled \"" + title + "\".");
    writeAtomically(file, tessary::toolkit::picture::windowPNG(*window, scale));
    std::cout << file << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // The panel starts no process of its own, but a shell that execs it hands over its children (scripts/run's host
    // in older scripts, anyone's "app & exec tessary-panel"). Nobody else can collect them once they end: take
    // those that already have, and let the system take the rest.
    std::signal(SIGCHLD, SIG_IGN);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::string path = defaultSocketPath();
    std::string request;
    std::string screenshotFile;
    std::string windowTitle;
    double scale = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--socket" && hasValue) {
            path = argv[++i];
        } else if (argument == "--request" && hasValue) {
            request = argv[++i];
        } else if (argument == "--screenshot" && hasValue && argv[i + 1][0] != '\0') {
            screenshotFile = argv[++i];
        } else if (argument == "--window" && hasValue) {
            windowTitle = argv[++i];
        } else if (argument == "--scale" && hasValue) {
            const std::string value = argv[++i];
            if (value != "1" && value != "2" && value != "3" && value != "4") {
                std::cerr << "tessary-panel: the scale is 1, 2, 3 or 4\n";
                return 2;
            }
            scale = std::stod(value);
        } else if (argument == "--approval-help" && argc == 2) {
            std::cout << approvalHelp() << '\n';
            return 0;
        } else if (argument == "-h" || argument == "--help") {
            std::cout << usage << "Drives a running application through its automation socket (default: " << path
                      << ").\n--request sends one request line and prints the reply; --screenshot writes a PNG "
                         "picture of the front window (or the one titled TITLE) at N pixels per point; "
                         "--approval-help says how to answer the host's approval alerts here.\n";
            for (const char* line : help)
                std::cout << line << '\n';
            return 0;
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    if ((!request.empty() && !screenshotFile.empty()) ||
        (screenshotFile.empty() && (!windowTitle.empty() || scale != 1))) {
        std::cerr << usage;
        return 2;
    }
    try {
        PanelConnection connection(path);
        if (!request.empty()) {
            // Re-encoded on one line: a line feed inside the argument would otherwise end the request early.
            const json parsed = json::parse(request, nullptr, false);
            if (!parsed.is_object()) {
                std::cerr << "tessary-panel: --request takes one JSON object\n";
                return 2;
            }
            const std::string reply = connection.request(parsed.dump(-1, ' ', false, json::error_handler_t::replace));
            std::cout << reply << '\n';
            const json answer = json::parse(reply, nullptr, false);
            return answer.is_object() && answer.value("ok", false) ? 0 : 1;
        }
        if (!screenshotFile.empty())
            return screenshot(connection, screenshotFile, windowTitle, scale);
        Panel panel(connection);
        panel.clears = isatty(STDOUT_FILENO) != 0;
        InputLines input;
        while (true) {
            panel.draw();
            const std::optional<std::string> line = nextLine(input, connection);
            if (!line || !panel.perform(*line))
                break;
        }
        std::cout << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cout << '\n' << std::flush;
        std::cerr << "tessary-panel: " << error.what() << '\n';
        return 1;
    }
}
