// The runtime's MCP server as an agent meets it: the client of the official MCP TypeScript SDK
// (tests/mcp-client/client.mjs) configured with the JSON the Connect pane copies (stdio), or given the address of the
// local HTTP endpoint (Streamable HTTP), against the host of the development package on an X server of the test's
// own that shows an xmessage window. The person's answers go through the host's automation socket.

#include "core/base/HostPaths.h"
#include "core/connect/ConnectAccess.h"
#include "tests/e2e/host/HostTestSupport.h"
#include "tests/e2e/support/DesktopSession.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path sdkClientFolder = fs::path(TESSARY_SOURCE_DIR) / "tests/mcp-client";
const std::string grantAlertTitle = "Allow this client to access all apps?";
const std::string foregroundAlertTitle = "Allow this session to use foreground actions?";
const std::string windowTitle = "MCP test";
// Reading the window's text runs text recognition on a busy machine; a pairing waits for the person.
constexpr Milliseconds callDeadline = 120s;

// Why the SDK's client cannot run here, or nothing when it can.
std::optional<std::string> sdkClientUnavailable() {
    if (!programOnPath("node"))
        return "node is not installed (bash scripts/install-deps)";
    if (!fs::exists(sdkClientFolder / "node_modules/@modelcontextprotocol/sdk/package.json"))
        return "the MCP SDK is not installed in tests/mcp-client (bash scripts/install-deps)";
    return std::nullopt;
}

// The text of a tool result's text contents, one after the other.
std::string toolText(const Json& result) {
    std::string text;
    if (!result.is_object())
        return text;
    for (const Json& content : result.value("content", Json::array()))
        if (content.value("type", "") == "text")
            text += content.value("text", "");
    return text;
}

// A tool result that the server gave as succeeded, or as a tool error (as opposed to no result at all).
bool toolSucceeded(const Json& result) {
    return result.is_object() && result.contains("content") && !result.value("isError", false);
}
bool toolFailed(const Json& result) {
    return result.is_object() && result.value("isError", false) == true;
}

// One run of client.mjs: steps written as JSON lines, their answers read back by id.
class SdkClient {
public:
    SdkClient(const TestUser& user, std::vector<std::string> arguments, const std::map<std::string, std::string>& env)
        : process_(programOnPath("node").value_or("node").string(), withScript(std::move(arguments)),
                   user.environment(env)) {}

    // Starts a step and gives its id; its answer comes later (`result`).
    int begin(Json step) {
        const int id = ++lastId_;
        step["id"] = id;
        if (!step.contains("timeoutMs"))
            step["timeoutMs"] = callDeadline.count();
        process_.writeJSON(step);
        return id;
    }
    // The answer to step `id`: {"ok":true,…} or {"ok":false,"error":{…}}; nothing when none came in time.
    std::optional<Json> result(int id, Milliseconds timeout = callDeadline) {
        if (const auto early = answers_.find(id); early != answers_.end()) {
            Json answer = std::move(early->second);
            answers_.erase(early);
            return answer;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto line = process_.readJSON(left);
            if (!line)
                break;
            if (!line->is_object())
                continue;
            if ((*line)["id"] == id)
                return line;
            answers_[(*line)["id"].is_number_integer() ? (*line)["id"].get<int>() : 0] = *line;
        }
        return std::nullopt;
    }
    Json run(const Json& step) { return result(begin(step)).value_or(Json{{"ok", false}, {"error", "no answer"}}); }
    // What the client and the server it started wrote on standard error.
    std::string errors() { return process_.errorOutput(); }

private:
    static std::vector<std::string> withScript(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), (sdkClientFolder / "client.mjs").string());
        return arguments;
    }

    Process process_;
    int lastId_ = 0;
    std::map<int, Json> answers_;
};

Json callStep(const std::string& tool, const Json& arguments = Json::object()) {
    return Json{{"op", "call"}, {"name", tool}, {"arguments", arguments}};
}

class McpClient : public HostTest {
protected:
    void SetUp() override {
        if (const auto why = VirtualDisplay::unavailable())
            GTEST_SKIP() << *why;
        for (const char* program : {"/usr/bin/xmessage", "/usr/bin/xlogo"})
            if (::access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is not installed (bash scripts/install-deps)";
        if (const auto why = sdkClientUnavailable())
            GTEST_SKIP() << *why;
        xServer = std::make_unique<VirtualDisplay>();
        startReady({{"DISPLAY", xServer->name()}, {"WAYLAND_DISPLAY", ""}, {"TESSARY_FRONTEND", "headless"}});
        message = desktopProgram("/usr/bin/xmessage", {"-print", "-buttons", "okay,cancel", "-title", windowTitle,
                                                       "-fn", readableXFont, "Hello MCP"});
    }

    std::unique_ptr<Process> desktopProgram(const std::string& program, const std::vector<std::string>& arguments) {
        return std::make_unique<Process>(
            program, arguments, user.environment({{"DISPLAY", xServer->name()}, {"WAYLAND_DISPLAY", ""}}), false);
    }

    // The client as a desktop MCP client runs it from the configuration the Connect pane copies.
    std::unique_ptr<SdkClient> stdioClient(const std::string& name, const std::string& profile = "default") {
        const auto configuration = ConnectAccess::configuration(HostPaths(Package::resources(), user.home()), profile);
        EXPECT_TRUE(configuration);
        const fs::path file = user.root() / ("mcp-" + profile + ".json");
        test::writeFile(file, configuration.value_or("{}"));
        return std::make_unique<SdkClient>(user, std::vector<std::string>{"--config", file.string(), "--name", name},
                                           std::map<std::string, std::string>{});
    }
    std::unique_ptr<SdkClient> httpClient(const std::string& url, const std::string& name,
                                          const std::string& origin = {}) {
        std::vector<std::string> arguments{"--url", url, "--name", name};
        if (!origin.empty())
            arguments.insert(arguments.end(), {"--origin", origin});
        return std::make_unique<SdkClient>(user, arguments, std::map<std::string, std::string>{});
    }

    // Answers the alert titled `title` with the button titled `button`; false when none came up.
    bool answer(const std::string& title, const std::string& button) {
        const auto alert = ui->waitForAlert(title);
        if (!alert) {
            ADD_FAILURE() << "no alert \"" << title << "\"; on screen: " << ui->snapshot()["alert"].dump();
            return false;
        }
        for (std::size_t index = 0; index < (*alert)["buttons"].size(); ++index)
            if ((*alert)["buttons"][index].value("title", "") == button) {
                EXPECT_EQ(ui->respond(int(index))["ok"], true);
                return ui->waitForNoAlert();
            }
        ADD_FAILURE() << "no button " << button << " in " << alert->dump();
        return false;
    }

    // A tool call whose result must come back without the person: a successful result, or a failure recorded.
    Json expectResult(SdkClient& client, const Json& step) {
        const Json answer = client.run(step);
        EXPECT_EQ(answer.value("ok", false), true) << step.dump() << " → " << answer.dump() << "\n" << client.errors();
        return answer.value("result", Json::object());
    }

    // Pairs `client` by its first call, list_windows, answered `button` by the person; gives the call's answer.
    Json pairByListingWindows(SdkClient& client, const std::string& button) {
        const int listing = client.begin(callStep("list_windows"));
        const auto alert = ui->waitForAlert(pairTitle);
        EXPECT_TRUE(alert) << client.errors();
        answer(pairTitle, button);
        return client.result(listing).value_or(Json{{"ok", false}, {"error", "no answer"}});
    }

    // The test's window in a list_windows result, once it is there.
    Json windowIn(SdkClient& client, Json listed, const std::string& title = windowTitle) {
        Json found;
        test::waitUntil([&] {
            for (const Json& window : listed.value("/result/structuredContent/windows"_json_pointer, Json::array()))
                if (window.value("title", "") == title)
                    found = window;
            if (found.is_null())
                listed = client.run(callStep("list_windows"));
            return !found.is_null();
        });
        EXPECT_FALSE(found.is_null()) << "no window titled " << title << " in " << listed.dump();
        return found;
    }

    // The full chain of one allowed client: the window listed, photographed and read, then its first button clicked
    // with the host's control lease held meanwhile, which ends xmessage printing the button's name.
    void operateTheWindow(SdkClient& client) {
        const Json connected = client.run(Json{{"op", "connect"}});
        ASSERT_EQ(connected.value("ok", false), true) << connected.dump() << "\n" << client.errors();
        EXPECT_TRUE(connected["capabilities"].contains("tools")) << connected.dump();

        const Json tools = expectResult(client, Json{{"op", "listTools"}});
        std::set<std::string> names;
        for (const Json& tool : tools.value("tools", Json::array()))
            names.insert(tool.value("name", ""));
        for (const char* tool :
             {"list_windows", "screenshot", "read_text", "click", "scroll", "type_text", "press_key", "focus_window"})
            EXPECT_TRUE(names.contains(tool)) << tool << " in " << tools.dump();

        const Json listed = pairByListingWindows(client, "Allow");
        ASSERT_EQ(listed.value("ok", false), true) << listed.dump() << "\n" << client.errors();
        EXPECT_TRUE(toolSucceeded(listed["result"])) << listed.dump();
        ASSERT_TRUE(ControlLog(user).waitForCommand("pair_allow"));
        const Json window = windowIn(client, listed);
        ASSERT_FALSE(window.is_null());
        EXPECT_EQ(window["app"], "Xmessage");
        EXPECT_EQ(window["pid"], message->pid());
        ASSERT_TRUE(window["id"].is_number_integer()) << window.dump();
        const Json frame = window["frame"];

        // A client is paired with no apps: the first call on the window's app asks for it.
        const int shooting = client.begin(callStep("screenshot", {{"window", window["id"]}}));
        const auto grant = ui->waitForAlert(grantAlertTitle);
        ASSERT_TRUE(grant) << client.errors();
        EXPECT_NE((*grant)["informativeText"].get<std::string>().find("App requested for this task: Xmessage"),
                  std::string::npos)
            << grant->dump();
        ASSERT_TRUE(answer(grantAlertTitle, "Allow"));
        const Json shot = client.result(shooting).value_or(Json::object()).value("result", Json());
        ASSERT_TRUE(toolSucceeded(shot)) << shot.dump().substr(0, 2000);
        Json image;
        for (const Json& content : shot.value("content", Json::array()))
            if (content.value("type", "") == "image")
                image = content;
        ASSERT_TRUE(image.is_object()) << shot.dump().substr(0, 1000);
        EXPECT_EQ(image["mimeType"], "image/png");
        const std::string png = image.value("data", "");
        ASSERT_GT(png.size(), 32u);
        EXPECT_EQ(png.substr(0, 8), "iVBORw0K"); // "\x89PNG\r\n" in base64
        // The width and height of the PNG's header chunk, big-endian from byte 16 on (base64 from character 20 on).
        const auto decodedSize = [&] {
            static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string bytes;
            for (std::size_t at = 0; at + 4 <= 32; at += 4) {
                std::uint32_t quad = 0;
                for (std::size_t i = 0; i < 4; ++i)
                    quad = quad << 6 | std::uint32_t(alphabet.find(png[at + i]));
                bytes += {char(quad >> 16), char(quad >> 8), char(quad)};
            }
            const auto word = [&](std::size_t at) {
                return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
                       std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[at + 3]));
            };
            return std::pair<std::uint32_t, std::uint32_t>{word(16), word(20)};
        }();
        EXPECT_EQ(decodedSize.first, frame[2].get<std::uint32_t>()) << frame.dump();
        EXPECT_EQ(decodedSize.second, frame[3].get<std::uint32_t>()) << frame.dump();

        // A window is listed once it is mapped, which may be before xmessage has drawn its buttons: read until they
        // show.
        Json text;
        Json buttons;
        test::waitUntil(
            [&] {
                text = expectResult(client, callStep("read_text", {{"window", window["id"]}}));
                for (const Json& line : text["structuredContent"].value("lines", Json::array()))
                    if (line.value("text", "").find("okay") != std::string::npos)
                        buttons = line;
                return !toolSucceeded(text) || buttons.is_object();
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(toolSucceeded(text)) << text.dump();
        EXPECT_NE(toolText(text).find("Hello MCP"), std::string::npos) << text.dump();
        ASSERT_TRUE(buttons.is_object()) << text.dump();

        // Foreground control is asked for once per session, by the first input tool.
        const int focusing = client.begin(callStep("focus_window", {{"window", window["id"]}}));
        ASSERT_TRUE(answer(foregroundAlertTitle, "Allow"));
        const auto focused = client.result(focusing);
        ASSERT_TRUE(focused) << client.errors();
        EXPECT_TRUE(toolSucceeded((*focused)["result"])) << focused->dump();

        // The runtime holds back its reading of the host's control lines, so the click waits for control_ready
        // with the lease counted, until the test lets it go on.
        AgentClient agent(user);
        ASSERT_EQ(agent.request(Json{{"op", "stall_input"}, {"seconds", 60}})["stalled"], true);
        const std::size_t before = ControlLog(user).lines().size();
        const int clicking =
            client.begin(callStep("click", {{"window", window["id"]},
                                            {"x", buttons["x"].get<double>() + 12},
                                            {"y", buttons["y"].get<double>() + buttons["height"].get<double>() / 2}}));
        EXPECT_TRUE(ui->waitForToolTip(toolTip("Controlling apps (1)"))) << statusLine();
        EXPECT_TRUE(message->running()); // the click waits for the host
        EXPECT_EQ(agent.request(Json{{"op", "stall_input"}, {"seconds", 0}})["ok"], true);
        const auto clicked = client.result(clicking);
        ASSERT_TRUE(clicked) << client.errors();
        EXPECT_TRUE(toolSucceeded((*clicked)["result"])) << clicked->dump();
        EXPECT_TRUE(ControlLog(user).waitForCommand("control_ready", before));
        EXPECT_EQ(message->waitForExit(), 101); // xmessage's status for its first button
        EXPECT_EQ(message->remainingOutput(), "okay\n");
        EXPECT_TRUE(ui->waitForToolTip(toolTip(readyStatus))) << statusLine();
    }

    // The runtime's paired clients.
    Json clientRecords() { return AgentClient(user).request(Json{{"op", "clients"}})["clients"]; }
    bool hasClientNamed(const std::string& name) {
        for (const Json& record : clientRecords())
            if (record.value("name", "") == name)
                return true;
        return false;
    }

    // Turns the local HTTP endpoint on in the Connect pane, as a person does, and gives its address.
    std::string enableHttp() {
        EXPECT_EQ(ui->chooseMenuItem("Settings…").value("ok", false), true);
        std::optional<int> connectTab;
        ui->waitForSnapshot([&](const Json& snapshot) {
            for (const Json& window : snapshot.value("windows", Json::array()))
                if (window.value("title", "") == "Settings" && window.value("visible", false))
                    if (const Json* tabs = findRole(window["content"], "tabView"))
                        for (std::size_t tab = 0; tab < (*tabs)["tabs"].size(); ++tab)
                            if ((*tabs)["tabs"][tab]["label"] == "Connect")
                                connectTab = int(tab);
            return connectTab.has_value();
        });
        if (!connectTab) {
            ADD_FAILURE() << "no Connect pane";
            return {};
        }
        EXPECT_EQ(ui->request(Json{{"op", "selectTab"}, {"index", *connectTab}}).value("ok", false), true);
        for (const char* control : {"connect-advanced-toggle", "connect-http-toggle"}) {
            ui->waitForSnapshot([&](const Json& snapshot) {
                for (const Json& window : snapshot.value("windows", Json::array()))
                    if (const Json* found = findElement(window["content"], control))
                        return found->value("enabled", false);
                return false;
            });
            EXPECT_EQ(ui->request(Json{{"op", "press"}, {"identifier", control}}).value("ok", false), true) << control;
        }
        std::string address;
        ui->waitForSnapshot([&](const Json& snapshot) {
            for (const Json& window : snapshot.value("windows", Json::array()))
                if (const Json* found = findElement(window["content"], "connect-http-address"))
                    if (const std::string text = found->value("text", ""); text.starts_with("Address: http://"))
                        address = text.substr(std::string("Address: ").size());
            return !address.empty();
        });
        EXPECT_FALSE(address.empty()) << "the endpoint did not come up: " << host->output();
        return address;
    }

    // What the person's refusals look like to a client of `connect` ("Denied agent" and "Allowed agent"): a denied
    // pairing, a refused grant for another app, and paused actions, each a tool error.
    void checkRefusals(const std::function<std::unique_ptr<SdkClient>(const std::string&)>& connect) {
        // Denied pairing: a tool error, and nothing is remembered of the client.
        auto denied = connect("Denied agent");
        ASSERT_EQ(denied->run(Json{{"op", "connect"}}).value("ok", false), true) << denied->errors();
        const Json refused = pairByListingWindows(*denied, "Deny");
        ASSERT_EQ(refused.value("ok", false), true) << refused.dump() << "\n" << denied->errors();
        EXPECT_TRUE(toolFailed(refused["result"])) << refused.dump();
        EXPECT_NE(toolText(refused["result"]).find("denied"), std::string::npos) << refused.dump();
        EXPECT_TRUE(ControlLog(user).waitForCommand("pair_deny"));
        EXPECT_FALSE(hasClientNamed("Denied agent")) << clientRecords().dump();

        // A window of another app than the client was given asks the host for a grant; refused, the call fails.
        auto logo = desktopProgram("/usr/bin/xlogo", {"-title", "Other app"});
        auto allowed = connect("Allowed agent");
        ASSERT_EQ(allowed->run(Json{{"op", "connect"}}).value("ok", false), true) << allowed->errors();
        const Json listed = pairByListingWindows(*allowed, "Allow");
        ASSERT_EQ(listed.value("ok", false), true) << listed.dump();
        const Json other = windowIn(*allowed, listed, "Other app");
        ASSERT_FALSE(other.is_null());
        EXPECT_EQ(other["app"], "XLogo");
        const std::size_t before = ControlLog(user).lines().size();
        const int shooting = allowed->begin(callStep("screenshot", {{"window", other["id"]}}));
        const auto grant = ui->waitForAlert(grantAlertTitle);
        ASSERT_TRUE(grant) << allowed->errors();
        EXPECT_NE((*grant)["informativeText"].get<std::string>().find("Allowed agent"), std::string::npos)
            << grant->dump();
        answer(grantAlertTitle, "Deny");
        const auto shot = allowed->result(shooting);
        ASSERT_TRUE(shot) << allowed->errors();
        EXPECT_TRUE(toolFailed((*shot)["result"])) << shot->dump().substr(0, 1000);
        EXPECT_TRUE(ControlLog(user).waitForCommand("grant_deny", before));

        // Paused, the host's "Pause New Actions" refuses every new action.
        EXPECT_EQ(ui->chooseMenuItem("Pause New Actions").value("ok", false), true);
        ASSERT_TRUE(ControlLog(user).waitForCommand("pause"));
        const Json paused = expectResult(*allowed, callStep("list_windows"));
        EXPECT_TRUE(toolFailed(paused)) << paused.dump();
        EXPECT_NE(toolText(paused).find("paused"), std::string::npos) << paused.dump();
        EXPECT_EQ(ui->chooseMenuItem("Resume Actions").value("ok", false), true);
        ASSERT_TRUE(ControlLog(user).waitForCommand("resume"));
        const Json resumed = expectResult(*allowed, callStep("list_windows"));
        EXPECT_TRUE(toolSucceeded(resumed)) << resumed.dump();
    }

    std::unique_ptr<VirtualDisplay> xServer;
    std::unique_ptr<Process> message;
};

TEST_F(McpClient, AnAllowedStdioClientSeesReadsAndOperatesAWindow) {
    auto client = stdioClient("Stdio agent");
    operateTheWindow(*client);
    EXPECT_TRUE(hasClientNamed("Stdio agent")) << clientRecords().dump();
}

TEST_F(McpClient, RefusalsReachTheStdioClientAsToolErrors) {
    checkRefusals([&](const std::string& name) { return stdioClient(name); });

    // Once Tessary has quit, the client's server stays up and says so in a tool error.
    auto client = stdioClient("Late agent");
    ASSERT_EQ(client->run(Json{{"op", "connect"}}).value("ok", false), true) << client->errors();
    quit();
    const Json stopped = expectResult(*client, callStep("list_windows"));
    EXPECT_TRUE(toolFailed(stopped)) << stopped.dump();
    EXPECT_NE(toolText(stopped).find("not running"), std::string::npos) << stopped.dump();
}

TEST_F(McpClient, RefusalsReachTheHttpClientAsToolErrors) {
    const std::string url = enableHttp();
    ASSERT_FALSE(url.empty());
    checkRefusals([&](const std::string& name) { return httpClient(url, name); });
}

TEST_F(McpClient, TheSameChainWorksOverStreamableHttp) {
    const std::string url = enableHttp();
    ASSERT_FALSE(url.empty());
    ASSERT_TRUE(url.ends_with("/mcp")) << url;
    EXPECT_EQ(AgentClient(user).request(Json{{"op", "state"}})["httpEnabled"], true);

    // A page of another site (its Origin) is kept out before anything else; one of this computer is let in.
    auto foreign = httpClient(url, "Foreign page", "http://attacker.example");
    EXPECT_EQ(foreign->run(Json{{"op", "connect"}}).value("ok", true), false);
    auto local = httpClient(url, "Local page", "http://localhost:3000");
    EXPECT_EQ(local->run(Json{{"op", "connect"}}).value("ok", false), true) << local->errors();

    auto client = httpClient(url, "HTTP agent");
    operateTheWindow(*client);
    EXPECT_TRUE(hasClientNamed("HTTP agent")) << clientRecords().dump();
}

} // namespace
} // namespace tessary::e2e
