// The desktop driver of the package on a real X server (Xvfb) of the test's own: what it lists, photographs and
// reads of a window, and input that reaches the window as a person's would.

#include "tests/e2e/support/DesktopSession.h"
#include "tests/e2e/support/E2ESupport.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;

class DesktopDriver : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = VirtualDisplay::unavailable())
            GTEST_SKIP() << *why;
        for (const char* program : {"/usr/bin/xmessage", "/usr/bin/xev"})
            if (::access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is not installed (bash scripts/install-deps)";
        xServer = std::make_unique<VirtualDisplay>();
        display = xServer->name();
        user.createDataDirectory();
        driver = startDriver(user, {{"DISPLAY", display}});
        client = std::make_unique<LineClient>(user.driverSocket());
        ASSERT_TRUE(client->connected());
    }

    std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& arguments) {
        return std::make_unique<Process>(program, arguments, user.environment({{"DISPLAY", display}}), false);
    }

    // The window titled `title` once it is on the screen.
    std::optional<Json> waitForWindow(const std::string& title) {
        std::optional<Json> found;
        Json last;
        test::waitUntil([&] {
            last = client->request(Json{{"op", "windows"}});
            for (const Json& window : last["windows"])
                if (window["title"] == title)
                    found = window;
            return found.has_value();
        });
        if (!found)
            ADD_FAILURE() << "no window titled \"" << title << "\": " << last.dump();
        return found;
    }

    static Json find(const Json& windows, const std::string& title) {
        for (const Json& window : windows)
            if (window["title"] == title)
                return window;
        return Json();
    }

    // A connection that watches the windows, and the listing it heard last.
    struct Watcher {
        explicit Watcher(DesktopDriver& test) : connection(test.user.driverSocket()) {
            const Json answer = connection.request(Json{{"op", "watch_windows"}});
            EXPECT_EQ(answer["ok"], true) << answer.dump();
            heard = answer["windows"];
        }
        // Events until one shows what `shows` looks for; a change the driver misses fails here.
        void hear(const std::string& what, const std::function<bool(const Json&)>& shows) {
            while (!shows(heard)) {
                const auto event = connection.receive();
                if (!event) {
                    ADD_FAILURE() << "never heard: " << what << "; last heard " << heard.dump();
                    return;
                }
                ASSERT_EQ((*event)["event"], "windows") << event->dump();
                heard = (*event)["windows"];
            }
        }
        LineClient connection;
        Json heard;
    };

    TestUser user;
    std::unique_ptr<VirtualDisplay> xServer;
    std::string display;
    std::unique_ptr<Process> driver;
    std::unique_ptr<LineClient> client;
};

TEST_F(DesktopDriver, ListsPhotographsReadsAndClicksAWindow) {
    auto message = start("/usr/bin/xmessage", {"-print", "-buttons", "okay,cancel", "-title", "Driver test", "-fn",
                                               readableXFont, "Hello driver"});
    const auto window = waitForWindow("Driver test");
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)["app"], "Xmessage");
    EXPECT_EQ((*window)["pid"], message->pid());
    const Json frame = (*window)["frame"];
    ASSERT_GT(frame[2].get<int>(), 0);

    const Json shot = client->request(Json{{"op", "screenshot"}, {"window", (*window)["id"]}});
    ASSERT_EQ(shot["ok"], true) << shot.dump();
    EXPECT_EQ(shot["width"], frame[2]);
    EXPECT_EQ(shot["height"], frame[3]);
    EXPECT_EQ(shot["png"].get<std::string>().substr(0, 8), "iVBORw0K"); // "\x89PNG\r\n" in base64
    const Json screen = client->request(Json{{"op", "screenshot"}});
    EXPECT_EQ(screen["width"], 1280);
    EXPECT_EQ(screen["height"], 800);

    // Read with the package's own text recognition, then clicked where the text says the button is. A window is
    // listed once it is mapped, which may be before xmessage has drawn its buttons: read until they show.
    Json text;
    std::optional<Json> buttons;
    test::waitUntil(
        [&] {
            text = client->request(Json{{"op", "text"}, {"window", (*window)["id"]}}, std::chrono::seconds(60));
            for (const Json& line : text["lines"])
                if (line["text"].get<std::string>().find("okay") != std::string::npos)
                    buttons = line;
            return text["ok"] != true || buttons.has_value();
        },
        std::chrono::seconds(60));
    ASSERT_EQ(text["ok"], true) << text.dump();
    ASSERT_TRUE(buttons) << text.dump();
    EXPECT_NE(text.dump().find("Hello driver"), std::string::npos) << text.dump();
    const Json click = client->request(Json{{"op", "click"},
                                            {"window", (*window)["id"]},
                                            {"x", (*buttons)["x"].get<double>() + 12},
                                            {"y", (*buttons)["y"].get<double>() + (*buttons)["height"].get<double>() / 2}});
    EXPECT_EQ(click["ok"], true) << click.dump();
    EXPECT_EQ(message->waitForExit(), 101); // xmessage's status for its first button
    EXPECT_EQ(message->remainingOutput(), "okay\n");
}

TEST_F(DesktopDriver, ListsWhatAWindowSaysOfItselfOnceItSaysIt) {
    auto message = start("/usr/bin/xmessage", {"-title", "Plain name", "Named twice"});
    const auto window = waitForWindow("Plain name");
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)["pid"], message->pid()); // xmessage sets no _NET_WM_PID: the server knows its process
    const std::string id = std::to_string((*window)["id"].get<std::uint32_t>());

    // The UTF-8 name and the process a window states itself take precedence; they are read on every listing.
    const auto setProperty = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> command{"-id", id};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto xprop = start("/usr/bin/xprop", command);
        ASSERT_EQ(xprop->waitForExit(), 0) << xprop->errorOutput();
    };
    setProperty({"-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME", "Größe ✓"});
    setProperty({"-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", "4242"});
    const auto renamed = waitForWindow("Größe ✓");
    ASSERT_TRUE(renamed);
    EXPECT_EQ((*renamed)["id"], (*window)["id"]);
    EXPECT_EQ((*renamed)["pid"], 4242);
    EXPECT_EQ((*renamed)["app"], "Xmessage");

    // Without its UTF-8 name again, the window is listed by its plain one.
    auto removal = start("/usr/bin/xprop", {"-id", id, "-remove", "_NET_WM_NAME"});
    ASSERT_EQ(removal->waitForExit(), 0);
    EXPECT_TRUE(waitForWindow("Plain name"));
}

// Windows that close while the driver lists them are left out of that listing, which still succeeds: each listing
// asks about all windows at once, so a window may be gone by the time its details are asked for.
TEST_F(DesktopDriver, WindowsThatCloseDuringListingsAreLeftOut) {
    auto kept = start("/usr/bin/xmessage", {"-title", "Stays", "Stays open"});
    ASSERT_TRUE(waitForWindow("Stays"));
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<Process>> passing;
        for (int index = 0; index < 12; ++index)
            passing.push_back(start("/usr/bin/xmessage", {"-title", "Passing", "Going soon"}));
        EXPECT_TRUE(test::waitUntil([&] {
            const Json listed = client->request(Json{{"op", "windows"}});
            return std::count_if(listed["windows"].begin(), listed["windows"].end(),
                                 [](const Json& window) { return window["title"] == "Passing"; }) == 12;
        }));
        // Listed while the server takes the windows down one after another, and until they are all gone.
        const auto listing = [&] {
            const Json listed = client->request(Json{{"op", "windows"}});
            EXPECT_EQ(listed["ok"], true) << listed.dump();
            bool stays = false;
            bool gone = true;
            for (const Json& window : listed["windows"]) {
                stays = stays || window["title"] == "Stays";
                gone = gone && window["title"] != "Passing";
                EXPECT_GT(window["frame"][2].get<int>(), 0) << window.dump();
            }
            EXPECT_TRUE(stays) << listed.dump();
            return gone;
        };
        for (auto& process : passing) {
            process->signal(SIGKILL);
            for (int again = 0; again < 20; ++again)
                listing();
        }
        EXPECT_TRUE(test::waitUntil(listing));
        for (auto& process : passing)
            process->waitForExit();
    }
}

// A listing after the X server ended is an error, not an empty screen.
TEST_F(DesktopDriver, ListingFailsOnceTheXServerIsGone) {
    auto message = start("/usr/bin/xmessage", {"-title", "Before the end", "Soon gone"});
    ASSERT_TRUE(waitForWindow("Before the end"));
    xServer.reset();
    for (int again = 0; again < 2; ++again) {
        const Json listed = client->request(Json{{"op", "windows"}});
        EXPECT_EQ(listed["ok"], false) << listed.dump();
        EXPECT_TRUE(listed["error"].is_string()) << listed.dump();
    }
    EXPECT_EQ(client->request(Json{{"op", "ping"}})["pid"], driver->pid());
}

// A watcher is told the listing again whenever the desktop changes it, from the server's events and without asking:
// windows coming and going, renamed, moved, resized, unmapped and mapped again, and the focus moving between them.
// Each step waits for the first event that shows it, so a change the driver misses fails here.
TEST_F(DesktopDriver, WatchersHearOfEveryChangeOfTheListing) {
    if (::access("/usr/bin/xdotool", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/xdotool is not installed (bash scripts/install-deps)";
    auto first = start("/usr/bin/xmessage", {"-title", "Watched", "First"});
    ASSERT_TRUE(waitForWindow("Watched"));
    Watcher watcher(*this);
    const Json& heard = watcher.heard;
    ASSERT_TRUE(find(heard, "Watched").is_object()) << heard.dump();
    const std::string id = std::to_string(find(heard, "Watched")["id"].get<std::uint32_t>());
    const auto hear = [&](const std::string& what, const std::function<bool(const Json&)>& shows) {
        watcher.hear(what, shows);
    };
    const auto run = [&](const std::string& program, const std::vector<std::string>& arguments) {
        auto process = start(program, arguments);
        ASSERT_EQ(process->waitForExit(), 0) << program << ": " << process->errorOutput();
    };
    // A frame is the window's inside: where it was put, plus its border.
    const auto frameNear = [&](const std::string& title, int index, int value) {
        return [=](const Json& windows) {
            const Json window = find(windows, title);
            return window.is_object() && window["frame"][index] >= value && window["frame"][index] < value + 10;
        };
    };

    run("/usr/bin/xdotool", {"set_window", "--name", "Renamed", id});
    hear("the new WM_NAME", [&](const Json& windows) { return find(windows, "Renamed").is_object(); });
    run("/usr/bin/xprop", {"-id", id, "-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME", "Größe ✓"});
    hear("the new _NET_WM_NAME", [&](const Json& windows) { return find(windows, "Größe ✓").is_object(); });
    run("/usr/bin/xdotool", {"windowmove", id, "200", "150"});
    hear("the move", frameNear("Größe ✓", 0, 200));
    EXPECT_TRUE(frameNear("Größe ✓", 1, 150)(heard)) << heard.dump();
    const Json moved = find(heard, "Größe ✓")["frame"];
    run("/usr/bin/xdotool", {"windowsize", id, "333", "111"});
    hear("the new size", [&](const Json& windows) {
        return find(windows, "Größe ✓").value("frame", Json()) == Json{moved[0], moved[1], 333, 111};
    });
    run("/usr/bin/xdotool", {"windowunmap", id});
    hear("the unmapping", [&](const Json& windows) { return find(windows, "Größe ✓").is_null(); });
    run("/usr/bin/xdotool", {"windowmap", id});
    hear("the mapping", [&](const Json& windows) { return find(windows, "Größe ✓").is_object(); });

    auto second = start("/usr/bin/xmessage", {"-title", "Second", "Second"});
    hear("a new window", [&](const Json& windows) { return find(windows, "Second").is_object(); });
    run("/usr/bin/xdotool", {"windowfocus", id});
    hear("the focus", [&](const Json& windows) { return find(windows, "Größe ✓")["focused"] == true; });
    const std::string secondId = std::to_string(find(heard, "Second")["id"].get<std::uint32_t>());
    run("/usr/bin/xdotool", {"windowfocus", secondId});
    hear("the focus moving", [&](const Json& windows) {
        return find(windows, "Second")["focused"] == true && find(windows, "Größe ✓")["focused"] == false;
    });
    second->signal(SIGKILL);
    hear("a window going", [&](const Json& windows) { return find(windows, "Second").is_null(); });
    // What was heard is what a listing says.
    EXPECT_EQ(client->request(Json{{"op", "windows"}})["windows"], heard);

    // The server's end is told, not left looking like the last listing; the driver itself serves on.
    xServer.reset();
    const auto end = watcher.connection.receive();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (Json{{"event", "windows"}, {"ok", false}, {"error", "the X server closed the connection"}}));
    EXPECT_EQ(watcher.connection.request(Json{{"op", "ping"}})["pid"], driver->pid());
}

// Under a reparenting window manager that keeps the EWMH hints (openbox): the windows are its clients, bottom to top
// in its stacking order, each with the place of its own inside within the frame; a focus goes through the manager,
// which raises the window; and a watcher hears of frames moving and clients going.
TEST_F(DesktopDriver, ListsAndFocusesThroughAWindowManager) {
    for (const char* program : {"/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xprop"})
        if (::access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed (bash scripts/install-deps)";
    auto manager = start("/usr/bin/openbox", {"--sm-disable"});
    ASSERT_TRUE(test::waitUntil([&] {
        auto probe = start("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
        return probe->waitForExit() == 0 && probe->remainingOutput().find("window id") != std::string::npos;
    })) << "openbox did not start";
    auto first = start("/usr/bin/xmessage", {"-title", "Managed one", "One"});
    auto second = start("/usr/bin/xmessage", {"-title", "Managed two", "Two"});
    ASSERT_TRUE(waitForWindow("Managed one"));
    ASSERT_TRUE(waitForWindow("Managed two"));
    Watcher watcher(*this);
    const Json& heard = watcher.heard;
    const Json one = find(heard, "Managed one");
    ASSERT_TRUE(one.is_object()) << heard.dump();
    EXPECT_EQ(one["pid"], first->pid());
    // The frame's decorations are outside what is listed: the client's inside, which a picture shows.
    const Json shot = client->request(Json{{"op", "screenshot"}, {"window", one["id"]}});
    EXPECT_EQ(shot["width"], one["frame"][2]);
    EXPECT_EQ(shot["height"], one["frame"][3]);

    ASSERT_EQ(client->request(Json{{"op", "focus"}, {"window", one["id"]}})["ok"], true);
    watcher.hear("the focus, through the manager, raising the window", [&](const Json& windows) {
        return windows.size() == 2 && windows[1]["title"] == "Managed one" && windows[1]["focused"] == true &&
               windows[0]["focused"] == false;
    });
    const Json before = find(heard, "Managed one")["frame"];
    const std::string id = std::to_string(one["id"].get<std::uint32_t>());
    auto move = start("/usr/bin/xdotool", {"windowmove", id, "400", "300"});
    ASSERT_EQ(move->waitForExit(), 0) << move->errorOutput();
    watcher.hear("the frame moving", [&](const Json& windows) {
        const Json frame = find(windows, "Managed one").value("frame", Json());
        return frame.is_array() && frame != before && frame[2] == before[2] && frame[3] == before[3];
    });
    second->signal(SIGKILL);
    watcher.hear("a client going", [&](const Json& windows) { return find(windows, "Managed two").is_null(); });
    EXPECT_EQ(client->request(Json{{"op", "windows"}})["windows"], heard);
}

TEST_F(DesktopDriver, TypesTextAndKeysIntoTheFocusedWindow) {
    // xev reports every key as the window received it; into a file, so that it never waits for the test to read.
    const fs::path log = user.root() / "xev.log";
    auto events = std::make_unique<Process>("/usr/bin/xev",
                                            std::vector<std::string>{"-name", "Key events", "-event", "keyboard"},
                                            user.environment({{"DISPLAY", display}}), false, log);
    const auto window = waitForWindow("Key events");
    ASSERT_TRUE(window);
    ASSERT_EQ(client->request(Json{{"op", "focus"}, {"window", (*window)["id"]}})["ok"], true);
    EXPECT_TRUE(test::waitUntil([&] { return waitForWindow("Key events").value()["focused"] == true; }));
    const auto seenUpTo = [&](const std::string& last) {
        std::string seen;
        test::waitUntil([&] { return (seen = test::readFile(log)).find(last) != std::string::npos; });
        return seen;
    };

    // Shifted, Latin-1 and a character no key has (given a spare key for the moment).
    EXPECT_EQ(client->request(Json{{"op", "type"}, {"text", "aZé你"}})["ok"], true);
    EXPECT_EQ(client->request(Json{{"op", "key"}, {"key", "Return"}, {"modifiers", {"control"}}})["ok"], true);
    std::string seen = seenUpTo("keysym 0xff0d, Return)");
    for (const char* keysym : {"keysym 0x61, a)", "keysym 0x5a, Z)", "keysym 0xe9, eacute)", "keysym 0x1004f60",
                               "keysym 0xffe3, Control_L)", "keysym 0xff0d, Return)"})
        EXPECT_NE(seen.find(keysym), std::string::npos) << keysym << " in\n" << seen;

    // More characters the keyboard lacks than it has free keys go in stretches, lending keys again. A client may
    // still be reading the keys of a stretch when the next one changes them, so only the last stretch is certain to
    // arrive as typed: the request completes and the last characters are there.
    std::string many;
    for (char32_t character = 0x4e00; character < 0x4e00 + 300; ++character)
        many += std::string{char(0xe0 | (character >> 12)), char(0x80 | ((character >> 6) & 0x3f)),
                            char(0x80 | (character & 0x3f))};
    EXPECT_EQ(client->request(Json{{"op", "type"}, {"text", many + "!"}})["ok"], true);
    seen = seenUpTo("keysym 0x21, exclam)");
    for (const char* keysym : {"keysym 0x1004f2a", "keysym 0x1004f2b"})
        EXPECT_NE(seen.find(keysym), std::string::npos) << keysym;
}

TEST_F(DesktopDriver, RefusesBadRequestsWithAReasonAndKeepsServing) {
    const std::vector<std::pair<Json, std::string>> cases{
        {Json{{"op", "screenshot"}, {"window", 12345}}, "no such window on the screen"},
        {Json{{"op", "click"}, {"x", 1280}, {"y", 10}}, "the point is outside the screen"},
        {Json{{"op", "click"}, {"x", "1"}, {"y", 10}}, "bad request: \"x\" must be a number"},
        {Json{{"op", "click"}, {"x", 1}, {"y", 1}, {"count", 4}}, "bad request: \"count\" is 1, 2 or 3"},
        {Json{{"op", "click"}, {"x", 1}, {"y", 1}, {"button", "fourth"}}, "bad request: \"button\" is left, middle or right"},
        {Json{{"op", "key"}, {"key", "NoSuchKey"}}, "unknown key \"NoSuchKey\""},
        {Json{{"op", "focus"}}, "bad request: \"window\" is missing"},
        {Json{{"op", "teleport"}}, "unknown request \"teleport\""},
    };
    for (const auto& [request, error] : cases) {
        const Json reply = client->request(request);
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", error}})) << request.dump();
    }
    ASSERT_TRUE(client->sendRaw("not json\n"));
    EXPECT_EQ(client->receive(), (Json{{"ok", false}, {"error", "bad request: not a JSON object"}}));
    EXPECT_EQ(client->request(Json{{"op", "ping"}})["pid"], driver->pid());
}

TEST(DesktopDriverWithoutX, AnswersEveryRequestThatThisDisplayIsNotSupported) {
    TestUser user;
    user.createDataDirectory();
    auto driver = startDriver(user, {{"DISPLAY", ""}});
    LineClient client(user.driverSocket());
    ASSERT_TRUE(client.connected());
    for (const char* op : {"windows", "watch_windows", "screenshot"}) {
        const Json reply = client.request(Json{{"op", op}});
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"].get<std::string>().rfind("not supported on this display", 0), 0u) << reply.dump();
    }
    EXPECT_EQ(client.request(Json{{"op", "ping"}})["ok"], true);
}

} // namespace
} // namespace tessary::e2e
