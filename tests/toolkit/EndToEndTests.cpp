#include "platform/CStringArray.h"
#include "tests/toolkit/PictureTestSupport.h"
#include "tests/toolkit/ToolkitTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace tessary::toolkit::test {
namespace {

using nlohmann::json;
using tessary::test::TempDir;
using tessary::test::waitUntil;

// Starts `argv` with its standard input from `input` (when given) and its output and errors into `output`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& input, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const tessary::platform::CStringArray arguments(argv);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, arguments.data()[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// The exit status, or -1 when the process did not end in time.
int waitForExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    int status = 0;
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string run(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    const pid_t pid = spawn(argv, "", output.string());
    EXPECT_EQ(waitForExit(pid), 0) << argv[0] << ": " << tessary::test::readFile(output);
    return tessary::test::readFile(output);
}

// The demonstration application, started on a socket of its own.
class DemoProcess {
public:
    DemoProcess() : socket_((dir_ / "ui.sock").string()) {
        pid_ = spawn({TOOLKIT_DEMO_EXECUTABLE, "--socket", socket_}, "", (dir_ / "demo.out").string());
        EXPECT_GT(pid_, 0);
        EXPECT_TRUE(waitUntil([&] { return Client(socket_).connected(); }));
    }
    ~DemoProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitForExit(pid_);
        }
    }
    const std::string& socket() const { return socket_; }
    const TempDir& dir() const { return dir_; }
    int waitForExitStatus() {
        exited_ = true;
        return waitForExit(pid_);
    }
    void signal(int number) { kill(pid_, number); }

private:
    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// A copy of the element named `identifier` in the snapshot's first window.
json element(Client& client, const std::string& identifier) {
    const json snapshot = client.request({{"op", "snapshot"}});
    const json& content = snapshot["windows"][0]["content"];
    std::function<json(const json&)> search = [&](const json& node) -> json {
        if (node.value("identifier", "") == identifier)
            return node;
        for (const auto& child : node.value("children", json::array()))
            if (json found = search(child); !found.is_null())
                return found;
        return nullptr;
    };
    return search(content);
}

std::string statusLine(Client& client) {
    return client.request({{"op", "openMenu"}})["menu"][0]["title"];
}

double topEdge(Client& client) {
    const json frame = client.request({{"op", "snapshot"}})["windows"][0]["frame"];
    return frame[1].get<double>() + frame[3].get<double>();
}

TEST(ToolkitDemo, IsDrivenCompletelyThroughItsSocket) {
    DemoProcess demo;
    Client client(demo.socket());
    const json first = client.request({{"op", "snapshot"}});
    EXPECT_EQ(first["statusItem"]["image"], "cursorarrow.rays");
    ASSERT_EQ(first["windows"].size(), 1u);
    EXPECT_EQ(first["windows"][0]["title"], "Toolkit Demo");
    EXPECT_EQ(first["windows"][0]["key"], true);

    EXPECT_EQ(client.request({{"op", "chooseMenuItem"}, {"title", "Ask a Question…"}}),
              (json{{"ok", true}, {"modal", true}}));
    EXPECT_EQ(client.request({{"op", "snapshot"}})["alert"]["messageText"], "Do you like the toolkit?");
    EXPECT_EQ(client.request({{"op", "respond"}, {"button", 0}})["ok"], true);
    EXPECT_EQ(statusLine(client), "You like it. · Greetings: 0");

    EXPECT_EQ(client.request({{"op", "setText"}, {"identifier", "demo-name"}, {"text", "Ada"}, {"commit", true}})["ok"],
              true);
    EXPECT_EQ(client.request({{"op", "selectItem"}, {"identifier", "demo-greeting"}, {"index", 1}})["ok"], true);
    EXPECT_EQ(client.request({{"op", "press"}, {"identifier", "demo-shout"}})["ok"], true);
    EXPECT_EQ(client.request({{"op", "press"}, {"title", "Greet"}})["ok"], true);
    EXPECT_EQ(element(client, "demo-result")["text"], "BONJOUR, ADA!");
    EXPECT_EQ(element(client, "demo-shout")["state"], "on");

    // The confirmation: Escape cancels through its key monitor, the destructive button clears.
    EXPECT_EQ(client.request({{"op", "press"}, {"identifier", "demo-clear"}})["modal"], true);
    EXPECT_EQ(client.request({{"op", "key"}, {"key", "escape"}})["handled"], true);
    EXPECT_EQ(element(client, "demo-result")["hidden"], false);
    EXPECT_EQ(client.request({{"op", "press"}, {"identifier", "demo-clear"}})["modal"], true);
    EXPECT_EQ(client.request({{"op", "respond"}, {"button", 0}})["ok"], true);
    EXPECT_EQ(element(client, "demo-result")["hidden"], true);

    // Switching tabs fits the window to the pane and keeps its top edge.
    const double top = topEdge(client);
    const json before = client.request({{"op", "snapshot"}})["windows"][0]["frame"];
    EXPECT_EQ(client.request({{"op", "selectTab"}, {"index", 1}})["ok"], true);
    const json after = client.request({{"op", "snapshot"}})["windows"][0]["frame"];
    EXPECT_NE(before[3], after[3]);
    EXPECT_EQ(topEdge(client), top);

    EXPECT_EQ(client.request({{"op", "closeWindow"}})["closed"], true);
    EXPECT_EQ(client.request({{"op", "snapshot"}})["windows"][0]["visible"], false);
    EXPECT_EQ(client.request({{"op", "reopen"}}), (json{{"ok", true}, {"handled", false}}));
    const json reopened = client.request({{"op", "snapshot"}})["windows"][0];
    EXPECT_EQ(reopened["visible"], true);
    EXPECT_EQ(reopened["content"]["selectedIndex"], 1) << "the window keeps its tab";

    EXPECT_EQ(client.request({{"op", "chooseMenuItem"}, {"title", "Quit Toolkit Demo"}})["ok"], true);
    EXPECT_EQ(demo.waitForExitStatus(), 0);
    EXPECT_FALSE(std::filesystem::exists(demo.socket())) << "the socket goes with the application";
}

// Splits the panel's output into the screens it drew (each ends with the prompt).
std::vector<std::vector<std::string>> screens(const std::string& output) {
    std::vector<std::vector<std::string>> result(1);
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        while (line.rfind("> ", 0) == 0) {
            result.emplace_back();
            line.erase(0, 2);
        }
        result.back().push_back(line);
    }
    return result;
}

std::size_t columns(const std::string& line) {
    return std::size_t(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(TessaryPanel, DrivesTheDemoThroughItsInputAndOutputWithinEightyByTwentyFour) {
    DemoProcess demo;
    const auto commands = demo.dir() / "commands";
    // Type a name, greet, answer the menu's question with "No", try a bad number, open the menu, quit the panel.
    tessary::test::writeFile(commands, "t 1 Ada\np 4\nm\nm 3\na 2\np 99\nh\ntab 2\nq\n");
    const auto output = demo.dir() / "panel.out";
    const pid_t panel =
        spawn({TESSARY_PANEL_EXECUTABLE, "--socket", demo.socket()}, commands.string(), output.string());
    ASSERT_EQ(waitForExit(panel), 0) << tessary::test::readFile(output);
    const std::string text = tessary::test::readFile(output);

    const auto drawn = screens(text);
    ASSERT_GE(drawn.size(), 9u) << text;
    for (const auto& screen : drawn) {
        EXPECT_LE(screen.size(), 24u);
        for (const auto& line : screen)
            EXPECT_LE(columns(line), 80u) << line;
    }
    auto screenHas = [&](std::size_t index, const std::string& fragment) {
        std::string joined;
        for (const auto& line : drawn.at(index))
            joined += line + "\n";
        return joined.find(fragment) != std::string::npos ? testing::AssertionSuccess()
                                                          : testing::AssertionFailure() << joined;
    };
    EXPECT_TRUE(screenHas(0, "Name:  <1 (Your name)>"));
    EXPECT_TRUE(screenHas(0, "[4 Greet]  [5 Clear…]"));
    EXPECT_TRUE(screenHas(1, "Name:  <1 Ada>"));
    EXPECT_TRUE(screenHas(2, "Result:  Hello, Ada."));
    EXPECT_TRUE(screenHas(3, " 3 Ask a Question…"));
    EXPECT_TRUE(screenHas(4, "a1 [Yes] (Return)  a2 [No]  a3 [Cancel] (Esc)"));
    EXPECT_TRUE(screenHas(4, "Type \"a 1\" for Yes, \"a 2\" for No, \"a 3\" for Cancel."));
    EXPECT_TRUE(screenHas(5, "Status: Toolkit Demo: You do not like it. · Greetings: 1"));
    EXPECT_TRUE(screenHas(6, "error: there is no control 99 on screen"));
    EXPECT_TRUE(screenHas(7, "t N TEXT     type TEXT into field N and finish the edit"));
    EXPECT_TRUE(screenHas(8, "Tabs: 1 Greeting  *2 About"));

    // The panel is gone; the application keeps running until it is told to end, and then cleans up.
    EXPECT_TRUE(Client(demo.socket()).connected());
    demo.signal(SIGTERM);
    EXPECT_EQ(demo.waitForExitStatus(), 0);
    EXPECT_FALSE(std::filesystem::exists(demo.socket()));
}

TEST(TessaryPanel, WritesAPictureOfTheFrontWindowAndAnswersSingleRequests) {
    DemoProcess demo;
    const auto output = demo.dir() / "panel.out";
    // A single request prints its reply.
    const std::string reply = run({TESSARY_PANEL_EXECUTABLE, "--socket", demo.socket(), "--request",
                                   R"({"op":"setText","identifier":"demo-name","text":"Ada","commit":true})"},
                                  output);
    EXPECT_EQ(json::parse(reply), (json{{"ok", true}}));

    const json window = Client(demo.socket()).request({{"op", "snapshot"}})["windows"][0];
    const auto file = demo.dir() / "pictures" / "demo.png";
    std::filesystem::create_directories(file.parent_path());
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(scale);
        run({TESSARY_PANEL_EXECUTABLE, "--socket", demo.socket(), "--screenshot", file.string(), "--scale", scale},
            output);
        const auto decoded = decodePNG(tessary::test::readFile(file));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, window["frame"][2].get<int>() * std::stoi(scale));
        EXPECT_EQ(decoded->height, window["frame"][3].get<int>() * std::stoi(scale));
    }
    // Only the picture is left in its folder: it was written aside and renamed into place.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

    // A window that is not there, or a folder that is not there, is an error and writes nothing.
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> failures{
        {{"--screenshot", (demo.dir() / "other.png").string(), "--window", "No Such Window"}, "No window is titled"},
        {{"--screenshot", (demo.dir() / "missing" / "x.png").string()}, "Cannot write in"},
    };
    for (const auto& failure : failures) {
        std::vector<std::string> argv{TESSARY_PANEL_EXECUTABLE, "--socket", demo.socket()};
        argv.insert(argv.end(), failure.arguments.begin(), failure.arguments.end());
        const pid_t panel = spawn(argv, "", output.string());
        EXPECT_EQ(waitForExit(panel), 1) << failure.message;
        EXPECT_NE(tessary::test::readFile(output).find(failure.message), std::string::npos)
            << tessary::test::readFile(output);
    }
    EXPECT_FALSE(std::filesystem::exists(demo.dir() / "other.png"));
    const pid_t badScale =
        spawn({TESSARY_PANEL_EXECUTABLE, "--socket", demo.socket(), "--screenshot", file.string(), "--scale", "9"}, "",
              output.string());
    EXPECT_EQ(waitForExit(badScale), 2);
}

TEST(TessaryPanel, ReportsAnApplicationThatIsNotRunning) {
    TempDir dir;
    const auto output = dir / "panel.out";
    const pid_t panel = spawn({TESSARY_PANEL_EXECUTABLE, "--socket", (dir / "ui.sock").string()}, "", output.string());
    EXPECT_EQ(waitForExit(panel), 1);
    EXPECT_NE(tessary::test::readFile(output).find("Is the application running?"), std::string::npos);

    // Without --socket it looks for the host's socket in the data directory of this (test) home.
    const auto defaultOutput = dir / "default.out";
    const pid_t byDefault = spawn({TESSARY_PANEL_EXECUTABLE}, "", defaultOutput.string());
    EXPECT_EQ(waitForExit(byDefault), 1);
    EXPECT_NE(tessary::test::readFile(defaultOutput)
                  .find((tessary::test::testHome() / "Library/Application Support/Tessary/ui.sock").string()),
              std::string::npos);
}

// An 80 by 24 terminal of a private tmux server, running one shell command line.
class Terminal {
public:
    Terminal(const TempDir& dir, const std::string& commandLine) : dir_(dir), server_((dir / "tmux.sock").string()) {
        tmux({"new-session", "-d", "-x", "80", "-y", "24", commandLine});
    }
    ~Terminal() {
        // The server normally ends with its last session; make sure of it.
        waitForExit(spawn({"tmux", "-S", server_, "kill-server"}, "", (dir_ / "kill.out").string()));
    }
    std::string tmux(std::vector<std::string> arguments) {
        // The pane's command runs through the shell; a system user's login shell may refuse to run anything.
        arguments.insert(arguments.begin(),
                         {"env", "SHELL=/bin/sh", "TERM=xterm", "tmux", "-S", server_, "-f", "/dev/null"});
        return run(arguments, dir_ / "tmux.out");
    }
    std::string pane() { return tmux({"capture-pane", "-p"}); }
    testing::AssertionResult waitFor(const std::string& fragment) {
        const bool found = waitUntil([&] { return pane().find(fragment) != std::string::npos; });
        return found ? testing::AssertionSuccess() : testing::AssertionFailure() << fragment << " not in:\n" << pane();
    }
    bool sessionEnded() {
        return waitForExit(spawn({"tmux", "-S", server_, "has-session"}, "", (dir_ / "has.out").string())) != 0;
    }

private:
    const TempDir& dir_;
    std::string server_;
};

TEST(TessaryPanel, WorksInARealTerminal) {
    DemoProcess demo;
    Terminal terminal(demo.dir(), std::string(TESSARY_PANEL_EXECUTABLE) + " --socket '" + demo.socket() + "'");
    auto tmux = [&](const std::vector<std::string>& arguments) { return terminal.tmux(arguments); };
    auto pane = [&] { return terminal.pane(); };
    auto waitFor = [&](const std::string& fragment) { return terminal.waitFor(fragment); };
    ASSERT_TRUE(waitFor("[4 Greet]"));
    tmux({"send-keys", "t 1 Grace Hopper", "Enter"});
    ASSERT_TRUE(waitFor("<1 Grace Hopper>"));
    tmux({"send-keys", "k return", "Enter"});
    ASSERT_TRUE(waitFor("Result:  Hello, Grace Hopper."));
    tmux({"send-keys", "m 3", "Enter"});
    ASSERT_TRUE(waitFor("== Alert"));
    tmux({"send-keys", "k escape", "Enter"});
    ASSERT_TRUE(waitFor("No answer. · Greetings: 1"));
    // The screen is cleared before each drawing: one status line at the top, nothing scrolled off.
    const std::string shown = pane();
    EXPECT_EQ(shown.rfind("Status:", 0), 0u) << shown;
    tmux({"send-keys", "q", "Enter"});
    EXPECT_TRUE(waitUntil([&] { return terminal.sessionEnded(); })) << "the panel ended and its session with it";
}

// The shape scripts/run used to have: a shell starts a program in the background and becomes the panel, which
// inherits the program as its child. Then the application quits while the panel waits for a key.
TEST(TessaryPanel, SaysAtOnceThatTheApplicationQuitAndLeavesNoChildBehind) {
    DemoProcess demo;
    const auto childFile = demo.dir() / "child.pid";
    Terminal terminal(demo.dir(), "sleep 1 & echo $! > '" + childFile.string() + "'; exec " +
                                      TESSARY_PANEL_EXECUTABLE + " --socket '" + demo.socket() + "'");
    // The panel's last words stay on screen after it ends.
    terminal.tmux({"set-option", "-g", "remain-on-exit", "on"});
    ASSERT_TRUE(terminal.waitFor("[4 Greet]"));

    // The child ends while the panel runs; nobody but the panel can collect it.
    ASSERT_TRUE(waitUntil([&] { return !tessary::test::readFile(childFile).empty(); }));
    const std::string child = "/proc/" + std::to_string(std::stoi(tessary::test::readFile(childFile)));
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(child); }))
        << "still there: " << tessary::test::readFile(child + "/stat");

    // The application quits from its own menu, as the host does; no key is pressed in the panel.
    EXPECT_EQ(Client(demo.socket()).request({{"op", "chooseMenuItem"}, {"title", "Quit Toolkit Demo"}})["ok"], true);
    EXPECT_EQ(demo.waitForExitStatus(), 0);
    EXPECT_TRUE(terminal.waitFor("The application closed the connection: it has quit."));
    EXPECT_TRUE(waitUntil([&] { return terminal.tmux({"display-message", "-p", "#{pane_dead}"}) == "1\n"; }))
        << "the panel ended";
}

} // namespace
} // namespace tessary::toolkit::test
