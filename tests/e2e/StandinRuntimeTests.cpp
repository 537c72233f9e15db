// The stand-in runtime and command-line script, run as the host and a person run them: the test plays the host on
// the runtime's pipes and the agents on its socket.

#include "tests/e2e/support/E2ESupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::e2e {
namespace {

using namespace std::chrono_literals;

// Accepts the 8-4-4-4-12 form, with hex digits in either case:
// "9F1E2D3C-0000-4000-8000-000000000001" passes. The version and variant digits are not looked at.
// The type is tested before the length because reading a string out of a value of another type
// would throw.
bool isUUID(const Json& value) {
    if (!value.is_string() || value.get<std::string>().size() != 36)
        return false;
    const std::string text = value;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        // The cast matters because std::isxdigit is undefined for negative values, which a plain
        // char may hold for bytes above 0x7F.
        if (dash ? text[index] != '-' : !std::isxdigit(static_cast<unsigned char>(text[index])))
            return false;
    }
    return true;
}

// Every test gets a fresh fixture. The test writes control lines to the runtime's input and reads
// events from its output, while AgentClient objects talk to the same runtime over its socket. The
// two channels are not ordered against each other, so a test that sends a control line and then
// asks an agent about its effect has to wait for it. Tests that run several rounds keep one user
// and call start again for each.
class StandinRuntime : public ::testing::Test {
protected:
    // Starts the driver and the runtime as the host does; with `announce` the test sends "host_features" first and
    // reads the runtime's "ready" and its first client list.
    void start(const Json& runtimeScenario = nullptr, bool announce = true) {
        user.createDataDirectory();
        // The scenario has to be on disk before the runtime is launched below. The caller passes
        // only the part that goes under "runtime"; with the null default no scenario is written
        // here.
        if (!runtimeScenario.is_null())
            user.writeScenario(Json{{"runtime", runtimeScenario}});
        driver = startDriver(user);
        // The temporary connection is dropped at once. It only proves that the driver accepts
        // connections before the runtime is launched.
        ASSERT_TRUE(LineClient(user.driverSocket()).connected());
        runtime = startRuntime(user);
        if (!announce)
            return;
        ASSERT_TRUE(runtime->writeJSON(hostFeaturesLine()));
        // The order is fixed: "ready" first, then the client list. Both are consumed here, so
        // after an announced start the next event a test reads is one that came later.
        ASSERT_EQ(nextEvent(), (Json{{"event", "ready"}}));
        const Json clients = nextEvent();
        ASSERT_EQ(clients["event"], "clients");
        initialClients = clients["clients"];
    }

    // Takes exactly one event off the output, so tests also call it just to step over one. If none
    // comes, the failure is recorded with the runtime's error output and a null value is returned,
    // which then fails the caller's comparison too. EXPECT is needed here because ASSERT compiles
    // only in functions that return void.
    Json nextEvent() {
        const auto event = runtime->readJSON();
        EXPECT_TRUE(event.has_value()) << "no event; errors: " << runtime->errorOutput();
        return event.value_or(Json());
    }

    void send(const Json& control) { ASSERT_TRUE(runtime->writeJSON(control)); }

    // Events are written in order, so when the status line of this switch comes next, nothing came before it.
    void expectNoEventBeforeMarker() {
        // The runtime answers this command with a status even when the listener was never enabled,
        // which makes it usable as a marker in any running test. It also leaves the listener off
        // and consumes its own status event.
        send(Json{{"command", "http_disable"}});
        const Json event = nextEvent();
        EXPECT_EQ(event["event"], "status") << event;
        EXPECT_EQ(event["message"], "HTTP listener stopped");
    }

    // Declared first and therefore destroyed last: the runtime goes before the driver, and both go
    // before the user whose directory and sockets they use.
    TestUser user;
    std::unique_ptr<Process> driver;
    std::unique_ptr<Process> runtime;
    // Filled only by an announced start; with `announce` false it keeps its former value.
    Json initialClients;
};

TEST_F(StandinRuntime, IsReadyOnceItsSocketListensAndLogsEveryControlLine) {
    // The announcement is left to the test so that the socket can be examined after "ready" and
    // before the client list is read.
    start(nullptr, false);
    ASSERT_TRUE(runtime->writeJSON(hostFeaturesLine()));
    ASSERT_EQ(nextEvent(), (Json{{"event", "ready"}}));
    struct stat status {};
    // lstat does not follow links, so a symbolic link to a socket would fail the type check. The
    // mode must be exactly 0600: the owner may connect, group and others may not.
    ASSERT_EQ(::lstat(user.runtimeSocket().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(nextEvent(), (Json{{"event", "clients"}, {"clients", Json::array()}}));

    // The lines are chosen to show that the log keeps the raw text. "not a command" is no JSON at
    // all, and parsing and dumping the fourth line would turn "a\/b" into "a/b". The first entry
    // was already written above, so the loop starts at 1.
    const std::vector<std::string> sent{hostFeaturesLine().dump(), R"({"command":"pause"})", "not a command",
                                        R"({"clientId":"a\/b","command":"revoke"})", R"({"command":"resume"})"};
    for (std::size_t index = 1; index < sent.size(); ++index)
        ASSERT_TRUE(runtime->writeLine(sent[index]));
    const ControlLog log(user);
    // "resume" is the last line sent and lines are logged in order, so once it appears the four
    // before it are in the log as well.
    ASSERT_TRUE(log.waitForCommand("resume"));
    EXPECT_EQ(log.lines(), sent);

    AgentClient agent(user);
    EXPECT_EQ(agent.request(Json{{"op", "log"}}), (Json{{"ok", true}, {"lines", sent}}));
    const Json state = agent.request(Json{{"op", "state"}});
    EXPECT_EQ(state["features"], (Json{"grant_request", "grant_request_context"}));
    EXPECT_EQ(state["ready"], true);
    EXPECT_EQ(state["pid"], runtime->pid());

    send(Json{{"command", "stop"}});
    EXPECT_EQ(runtime->waitForExit(), 0);
    EXPECT_FALSE(std::filesystem::exists(user.runtimeSocket()));
}

TEST_F(StandinRuntime, EndsOnEndOfInputAndOnSigterm) {
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "end of input");
        start();
        if (bySignal)
            runtime->signal(SIGTERM);
        else
            runtime->closeInput();
        EXPECT_EQ(runtime->waitForExit(), 0);
        EXPECT_FALSE(std::filesystem::exists(user.runtimeSocket()));
        // Assigning a new process to these pointers would launch it before the old one is
        // destroyed. Resetting them first, runtime before driver, keeps the two rounds from
        // overlapping on the same user's sockets.
        runtime.reset();
        driver.reset();
    }
}

TEST_F(StandinRuntime, FailsWhenTheHostDoesNotAnnounceItsFeaturesFirst) {
    start(nullptr, false);
    send(Json{{"command", "pause"}});
    // Skips whatever else is written before the fatal event. A missing announcement ends the
    // runtime with status 1, while a bad scenario ends it with 2.
    const auto fatal = runtime->readJSONUntil([](const Json& event) { return event["event"] == "fatal"; });
    ASSERT_TRUE(fatal);
    EXPECT_EQ((*fatal)["message"], "The host did not announce its features first.");
    EXPECT_EQ(runtime->waitForExit(), 1);
}

TEST_F(StandinRuntime, PairsAnAgentOnlyWhenTheHostAllows) {
    start();
    AgentClient agent(user);
    // No session is named, so the runtime makes up an id for it; a null "sessionId", as in the
    // second request below, means that there is none. The client id is new as well and doubles as
    // the request id.
    const Json pending = agent.begin(Json{{"op", "pair"},
                                          {"name", "Codex"},
                                          {"appIds", {"com.apple.TextEdit"}},
                                          {"browser", true},
                                          {"foreground", false}});
    ASSERT_EQ(pending["pending"], true) << pending;
    EXPECT_TRUE(isUUID(pending["clientId"]));
    EXPECT_TRUE(isUUID(pending["sessionId"]));
    EXPECT_EQ(pending["requestId"], pending["clientId"]);
    // The whole object is compared, so an extra key would fail too: the event carries no "allApps"
    // when the agent did not state it.
    EXPECT_EQ(nextEvent(), (Json{{"event", "pair_request"},
                                 {"clientId", pending["clientId"]},
                                 {"sessionId", pending["sessionId"]},
                                 {"name", "Codex"},
                                 {"appIds", {"com.apple.TextEdit"}},
                                 {"browser", true},
                                 {"foreground", false}}));

    send(Json{{"command", "pair_allow"},
              {"clientId", pending["clientId"]},
              {"sessionId", pending["sessionId"]},
              {"allApps", true}});
    const auto decided = agent.result();
    ASSERT_TRUE(decided);
    EXPECT_EQ((*decided)["approved"], true);
    EXPECT_EQ((*decided)["command"], "pair_allow");
    const Json clients = nextEvent();
    ASSERT_EQ(clients["event"], "clients");
    ASSERT_EQ(clients["clients"].size(), 1u);
    const Json& record = clients["clients"][0];
    EXPECT_EQ(record["id"], pending["clientId"]);
    EXPECT_EQ(record["name"], "Codex");
    // This comes from the host's answer, not from the agent, which never asked for all apps. The
    // name, browser and foreground values are those of the request.
    EXPECT_EQ(record["allApps"], true);
    EXPECT_EQ(record["browser"], true);
    EXPECT_EQ(record["foreground"], false);
    EXPECT_EQ(record["profiles"], Json::array());
    EXPECT_TRUE(record["lastUsedAt"].is_number_integer());
    EXPECT_EQ((*decided)["client"], record);

    // Denied: the agent hears so and the list stays as it was. Without a session the request carries none.
    const Json second = agent.begin(Json{{"op", "pair"}, {"name", "Other"}, {"sessionId", nullptr}});
    const Json request = nextEvent();
    EXPECT_FALSE(request.contains("sessionId"));
    EXPECT_FALSE(request.contains("allApps"));
    // The request had no session, so the denial is matched by the client id alone.
    send(Json{{"command", "pair_deny"}, {"clientId", second["clientId"]}});
    EXPECT_EQ(agent.result().value_or(Json())["approved"], false);
    // A denial must not send a new client list. The marker proves that none came, and the agent's
    // own query then shows the list equal to the one after the first pairing.
    expectNoEventBeforeMarker();
    EXPECT_EQ(agent.request(Json{{"op", "clients"}})["clients"], clients["clients"]);
}

TEST_F(StandinRuntime, AsksTheHostForGrantsAndAppliesTheAnswer) {
    // The record leaves out "allApps" and "foreground", so both can be seen to appear once the
    // host has granted.
    start(Json{
        {"clients", {{{"id", "c1"}, {"name", "Agent One"}, {"appIds", {"com.apple.TextEdit"}}, {"browser", false}}}}});
    ASSERT_EQ(initialClients.size(), 1u);
    AgentClient agent(user);

    // Without "allApps" the host answers "grant_all_apps", and the echo of the operation follows in the list.
    const Json pending = agent.begin(Json{{"op", "grant"}, {"clientId", "c1"}});
    ASSERT_TRUE(isUUID(pending["requestId"])) << pending;
    EXPECT_EQ(nextEvent(), (Json{{"event", "grant_request"},
                                 {"requestId", pending["requestId"]},
                                 {"clientId", "c1"},
                                 {"name", "Agent One"},
                                 {"appIds", {"com.apple.TextEdit"}},
                                 {"browser", false}}));
    send(Json{{"command", "grant_all_apps"}, {"clientId", "c1"}, {"requestId", pending["requestId"]}});
    EXPECT_EQ(agent.result().value_or(Json())["command"], "grant_all_apps");
    const Json clients = nextEvent();
    // The list event carries an echo of the command with its request id, which lets the host match
    // the outcome to what it asked for.
    EXPECT_EQ(
        clients["operation"],
        (Json{{"command", "grant_all_apps"}, {"requestId", pending["requestId"]}, {"clientId", "c1"}, {"ok", true}}));
    EXPECT_EQ(clients["clients"][0]["allApps"], true);
    // Granting all apps also turns foreground access on, though the request did not mention it.
    EXPECT_EQ(clients["clients"][0]["foreground"], true);

    // With "allApps" false and the app it wants; denied.
    const Json narrow = agent.begin(
        Json{{"op", "grant"}, {"clientId", "c1"}, {"allApps", false}, {"requestedAppId", "com.apple.Notes"}});
    const Json request = nextEvent();
    EXPECT_EQ(request["allApps"], false);
    EXPECT_EQ(request["requestedAppId"], "com.apple.Notes");
    send(Json{{"command", "grant_deny"}, {"clientId", "c1"}, {"requestId", narrow["requestId"]}});
    EXPECT_EQ(agent.result().value_or(Json())["approved"], false);

    // An unknown client gets its error as the first reply; the request never becomes pending and
    // needs no answer from the host.
    EXPECT_EQ(agent.request(Json{{"op", "grant"}, {"clientId", "nobody"}}),
              (Json{{"ok", false}, {"error", "not_found"}}));
}

// Here the host grants on its own, with no agent asking. Each row runs a fresh driver and runtime,
// and the scenario's "grantAnswer" picks how the runtime replies.
TEST_F(StandinRuntime, AnswersTheHostsGrantAsTheScenarioSays) {
    struct Case {
        std::string answer;
        std::string clientId;
        bool revokeFirst;
        Json expectedOperation; // null: no answer at all
        bool granted;
    };
    const Json record{{"id", "c1"}, {"name", "One"}, {"appIds", {"a"}}, {"allApps", false}, {"foreground", false}};
    // Builds the expected echo. The error message is null as a placeholder, because only its being
    // a string is checked, not its wording.
    auto operation = [](const std::string& client, bool ok, const std::string& code = {}) {
        Json result{{"command", "grant_all_apps"},
                    {"requestId", "9F1E2D3C-0000-4000-8000-000000000001"},
                    {"clientId", client},
                    {"ok", ok}};
        if (!code.empty())
            result["error"] = Json{{"code", code}, {"message", nullptr}};
        return result;
    };
    for (const Case& current : {
             // In the rows with "ok" the outcome depends on the client: c1 is granted, c2 was
             // never in the list and gives "not_found", and c1 after a revoke gives
             // "unauthorized", so a removed client is told apart from an unknown one. "unchanged"
             // claims success while the record stays as it was, "no_permission" reports a refusal,
             // and "silence" sends nothing.
             Case{"ok", "c1", false, operation("c1", true), true},
             Case{"ok", "c2", false, operation("c2", false, "not_found"), false},
             Case{"ok", "c1", true, operation("c1", false, "unauthorized"), false},
             Case{"unchanged", "c1", false, operation("c1", true), false},
             Case{"no_permission", "c1", false, operation("c1", false, "no_permission"), false},
             Case{"silence", "c1", false, nullptr, false},
         }) {
        SCOPED_TRACE(current.answer + " " + current.clientId);
        start(Json{{"grantAnswer", current.answer}, {"clients", {record}}});
        if (current.revokeFirst) {
            send(Json{{"command", "revoke"}, {"clientId", "c1"}});
            // The revoke produces a list event of its own. It has to be read here, or it would be
            // taken for the answer to the grant.
            EXPECT_EQ(nextEvent()["clients"], Json::array());
        }
        send(Json{{"command", "grant_all_apps"},
                  {"clientId", current.clientId},
                  {"requestId", "9F1E2D3C-0000-4000-8000-000000000001"}});
        if (current.expectedOperation.is_null()) {
            expectNoEventBeforeMarker();
        } else {
            Json event = nextEvent();
            ASSERT_EQ(event["event"], "clients");
            if (event["operation"].contains("error")) {
                EXPECT_TRUE(event["operation"]["error"]["message"].is_string());
                // Once the message is known to be a string it is blanked, so that the echo can be
                // compared as a whole with the expected one.
                event["operation"]["error"]["message"] = nullptr;
            }
            EXPECT_EQ(event["operation"], current.expectedOperation);
            // Both flags must be on for the grant to count. The emptiness test comes first because
            // after the revoke there is no record 0 to look at.
            const bool granted = !event["clients"].empty() && event["clients"][0]["allApps"] == true &&
                                 event["clients"][0]["foreground"] == true;
            EXPECT_EQ(granted, current.granted);
        }
        runtime.reset();
        driver.reset();
    }
}

TEST_F(StandinRuntime, WithdrawsARequestWithDecisionFinished) {
    start();
    AgentClient waiting(user);
    // No session is given, so the runtime supplies one. Foreground requests have no separate
    // request id: the session id is what the withdrawal and the host's answer refer to.
    const Json pending = waiting.begin(Json{{"op", "foreground"}, {"clientName", "Codex"}, {"targetTitle", "Notes"}});
    ASSERT_EQ(pending["pending"], true);
    EXPECT_EQ(nextEvent(), (Json{{"event", "foreground_request"},
                                 {"sessionId", pending["sessionId"]},
                                 {"clientName", "Codex"},
                                 {"targetTitle", "Notes"}}));

    // A second connection is used because the first is still waiting for its decision.
    AgentClient other(user);
    EXPECT_EQ(other.request(Json{{"op", "withdraw"}, {"requestId", pending["sessionId"]}}),
              (Json{{"ok", true}, {"withdrawn", true}}));
    // The host learns that the question is void, so it can take it down; the waiting agent gets an
    // error along with "approved" false.
    EXPECT_EQ(nextEvent(),
              (Json{{"event", "decision_finished"}, {"requestId", pending["sessionId"]}, {"approved", false}}));
    EXPECT_EQ(waiting.result(), (Json{{"ok", false}, {"error", "withdrawn"}, {"approved", false}}));

    // The agent's connection serves the next request; the host's allow reaches it.
    const Json next = waiting.begin(Json{{"op", "foreground"}, {"sessionId", "s-2"}});
    EXPECT_EQ(nextEvent()["sessionId"], "s-2");
    send(Json{{"command", "foreground_allow"}, {"sessionId", "s-2"}});
    const auto allowed = waiting.result();
    EXPECT_EQ(allowed.value_or(Json())["approved"], true);
    EXPECT_EQ(allowed.value_or(Json())["command"], "foreground_allow");
}

TEST_F(StandinRuntime, HoldsAControlPeriodUntilControlReady) {
    start();
    AgentClient agent(user);
    EXPECT_EQ(agent.begin(Json{{"op", "control"}, {"pid", 4242}}),
              (Json{{"ok", true}, {"pending", true}, {"pid", 4242}}));
    EXPECT_EQ(nextEvent(), (Json{{"event", "control_begin"}, {"pid", 4242}}));
    // An acknowledgement for another process must not release the agent. The period belongs to
    // 4242, and the result names that pid.
    send(Json{{"command", "control_ready"}, {"pid", 999}});
    send(Json{{"command", "control_ready"}, {"pid", 4242}});
    // "ended" is true because a period is closed by default as soon as control is ready, hence the
    // "control_end" that follows. With "end" false, as below, the agent has to send "control_end"
    // itself.
    EXPECT_EQ(agent.result(), (Json{{"ok", true}, {"pid", 4242}, {"controlReady", true}, {"ended", true}}));
    EXPECT_EQ(nextEvent(), (Json{{"event", "control_end"}, {"pid", 4242}}));

    // By default the agent's own process takes control; the period may stay open until the agent ends it.
    const Json own = agent.begin(Json{{"op", "control"}, {"end", false}});
    // The test process holds the agent's end of the socket, so its own pid is the expected
    // default.
    EXPECT_EQ(own["pid"], ::getpid());
    EXPECT_EQ(nextEvent(), (Json{{"event", "control_begin"}, {"pid", ::getpid()}}));
    send(Json{{"command", "control_ready"}, {"pid", ::getpid()}});
    EXPECT_EQ(agent.result().value_or(Json())["ended"], false);
    EXPECT_EQ(agent.request(Json{{"op", "control_end"}, {"pid", ::getpid()}}), (Json{{"ok", true}}));
    EXPECT_EQ(nextEvent(), (Json{{"event", "control_end"}, {"pid", ::getpid()}}));
}

TEST_F(StandinRuntime, RunsATimedSeriesOfControlPeriods) {
    start();
    AgentClient agent(user);
    EXPECT_EQ(agent.begin(Json{{"op", "control_series"}, {"count", 3}, {"pid", 4242}}),
              (Json{{"ok", true}, {"pending", true}, {"pid", 4242}, {"count", 3}}));
    AgentClient other(user);
    // Only one series runs at a time, across all connections: the refusal reaches a different
    // agent from the one that started it.
    EXPECT_EQ(other.request(Json{{"op", "control_series"}, {"count", 1}, {"pid", 7}}),
              (Json{{"ok", false}, {"error", "a control series is already running"}}));
    for (int period = 0; period < 3; ++period) {
        // The runtime begins the next period only after the previous one has ended, so with a
        // count of 3 the host sees three strictly alternating begin and end pairs.
        EXPECT_EQ(nextEvent(), (Json{{"event", "control_begin"}, {"pid", 4242}}));
        // Only the acknowledgement for the series' process ends a period.
        send(Json{{"command", "control_ready"}, {"pid", 999}});
        send(Json{{"command", "control_ready"}, {"pid", 4242}});
        EXPECT_EQ(nextEvent(), (Json{{"event", "control_end"}, {"pid", 4242}}));
    }
    const Json result = agent.result().value_or(Json());
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["pid"], 4242);
    ASSERT_TRUE(result["nanoseconds"].is_array()) << result;
    // One duration is reported per period. Only type and sign are checked, since the actual times
    // depend on the machine.
    ASSERT_EQ(result["nanoseconds"].size(), 3u);
    for (const auto& sample : result["nanoseconds"])
        EXPECT_TRUE(sample.is_number_integer() && sample.get<std::int64_t>() >= 0) << sample;
    // The connection serves requests again, and a new series may begin.
    EXPECT_EQ(agent.request(Json{{"op", "state"}})["waiting"], 0);
    // This is the connection that was refused before, so a refusal leaves it usable. The pid falls
    // back to the agent's own, as for a single period.
    EXPECT_EQ(other.begin(Json{{"op", "control_series"}, {"count", 1}})["pid"], ::getpid());
    EXPECT_EQ(nextEvent(), (Json{{"event", "control_begin"}, {"pid", ::getpid()}}));
}

TEST_F(StandinRuntime, RefusesAControlSeriesItCannotRun) {
    start();
    AgentClient agent(user);
    // The cases cover a count that is missing, zero, too large or a string, a pid given as a
    // string, and a pause that is negative or too long.
    for (const Json& request :
         {Json{{"op", "control_series"}}, Json{{"op", "control_series"}, {"count", 0}},
          Json{{"op", "control_series"}, {"count", 100001}}, Json{{"op", "control_series"}, {"count", "3"}},
          Json{{"op", "control_series"}, {"count", 1}, {"pid", "4242"}},
          Json{{"op", "control_series"}, {"count", 1}, {"pauseSeconds", -1}},
          Json{{"op", "control_series"}, {"count", 1}, {"pauseSeconds", 11}}}) {
        const Json reply = agent.request(request);
        EXPECT_EQ(reply["ok"], false) << request;
        EXPECT_TRUE(reply["error"].is_string()) << request;
    }
    send(Json{{"command", "pause"}});
    // The pause travels through the control pipe and the query through the socket, so a query may
    // overtake it. Polling the state waits until the pause has been applied.
    ASSERT_TRUE(test::waitUntil([&] { return agent.request(Json{{"op", "state"}})["paused"] == true; }));
    // The request itself is valid, so the reply shows that the pause alone is enough to refuse a
    // series.
    EXPECT_EQ(agent.request(Json{{"op", "control_series"}, {"count", 1}}), (Json{{"ok", false}, {"error", "paused"}}));
    // Nothing was begun for any of them.
    expectNoEventBeforeMarker();
}

TEST_F(StandinRuntime, PauseRefusesNewActionsUntilResume) {
    start();
    send(Json{{"command", "pause"}});
    AgentClient agent(user);
    ASSERT_TRUE(test::waitUntil([&] { return agent.request(Json{{"op", "state"}})["paused"] == true; }));
    EXPECT_EQ(agent.request(Json{{"op", "control"}, {"pid", 5}}), (Json{{"ok", false}, {"error", "paused"}}));
    EXPECT_EQ(agent.request(Json{{"op", "foreground"}}), (Json{{"ok", false}, {"error", "paused"}}));
    send(Json{{"command", "resume"}});
    ASSERT_TRUE(test::waitUntil([&] { return agent.request(Json{{"op", "state"}})["paused"] == false; }));
    // "pending" shows that the same request is accepted again. The period is left open, as the
    // test needs nothing more from it.
    EXPECT_EQ(agent.begin(Json{{"op", "control"}, {"pid", 5}})["pending"], true);
}

TEST_F(StandinRuntime, ReportsItsHTTPEndpoint) {
    start();
    send(Json{{"command", "http_enable"}});
    const Json enabled = nextEvent();
    ASSERT_EQ(enabled["event"], "status");
    const std::string message = enabled["message"];
    const std::string prefix = "Local MCP: http://127.0.0.1:";
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    ASSERT_TRUE(message.ends_with("/mcp")) << message;
    // std::stoi stops at the first character that is no digit: from "49152/mcp" it reads 49152.
    const int port = std::stoi(message.substr(prefix.size()));
    EXPECT_GT(port, 0);
    // Something really listens there.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed connection is enough to show that the port is open; no HTTP is exchanged.
    EXPECT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(descriptor);

    send(Json{{"command", "http_disable"}});
    const Json disabled = nextEvent();
    EXPECT_TRUE(disabled["message"].get<std::string>().starts_with("HTTP listener")) << disabled;
}

TEST_F(StandinRuntime, EmitsGivenLinesVerbatim) {
    start();
    AgentClient agent(user);
    // Neither line is a proper event: the first is not JSON and the second spells the event name
    // with a capital. Both must pass through unchanged.
    EXPECT_EQ(agent.request(Json{{"op", "emit"}, {"lines", {"not json", R"({"event":"Ready"})"}}})["ok"], true);
    EXPECT_EQ(runtime->readLine(), "not json");
    EXPECT_EQ(runtime->readLine(), R"({"event":"Ready"})");

    // A line one byte over the host's limit (read while it is written: the runtime blocks on a full pipe, as it
    // does with a host that stops reading), and a line written in two parts.
    ASSERT_TRUE(agent.send(Json{{"op", "emit"}, {"text", "a"}, {"repeat", (1 << 20) + 1}}));
    EXPECT_EQ(runtime->readLine(), std::string((1 << 20) + 1, 'a'));
    // The text has 1,048,577 bytes, and the newline makes it 1,048,578.
    EXPECT_EQ(agent.receive().value_or(Json())["bytes"], (1 << 20) + 2);
    // Without the newline the line stays open, and the next emit completes it. The reader gets one
    // line although there were two writes.
    EXPECT_EQ(agent.request(Json{{"op", "emit"}, {"text", "{\"event\":"}, {"newline", false}})["ok"], true);
    EXPECT_EQ(agent.request(Json{{"op", "emit"}, {"line", "\"ready\"}"}})["ok"], true);
    EXPECT_EQ(runtime->readLine(), R"({"event":"ready"})");
}

TEST_F(StandinRuntime, StallsItsControlInputForAWhileWhenAnAgentAsks) {
    start();
    AgentClient agent(user);
    const ControlLog log(user);
    // Far longer than the test takes, so the stall cannot run out by itself. The explicit zero
    // below is what ends it.
    EXPECT_EQ(agent.request(Json{{"op", "stall_input"}, {"seconds", 600}}), (Json{{"ok", true}, {"stalled", true}}));
    EXPECT_EQ(agent.request(Json{{"op", "state"}})["inputStalled"], true);
    send(Json{{"command", "pause"}});
    // Agents are still served, and the line written meanwhile waits in the pipe.
    EXPECT_EQ(agent.request(Json{{"op", "state"}})["paused"], false);
    EXPECT_EQ(log.count("pause"), 0u);

    EXPECT_EQ(agent.request(Json{{"op", "stall_input"}, {"seconds", 0}}), (Json{{"ok", true}, {"stalled", false}}));
    // The pause held back in the pipe is not lost; it is read and logged once the stall is over.
    ASSERT_TRUE(log.waitForCommand("pause"));
    EXPECT_EQ(agent.request(Json{{"op", "state"}})["inputStalled"], false);

    // A short stall ends on its own.
    EXPECT_EQ(agent.request(Json{{"op", "stall_input"}, {"seconds", 0.2}})["ok"], true);
    send(Json{{"command", "resume"}});
    ASSERT_TRUE(log.waitForCommand("resume"));

    // Just outside the range on both sides, since 0 and 600 were accepted above, then a string and
    // a null.
    for (const Json& seconds : {Json(-1), Json(601), Json("5"), Json()}) {
        SCOPED_TRACE(seconds.dump());
        const Json reply = agent.request(Json{{"op", "stall_input"}, {"seconds", seconds}});
        EXPECT_EQ(reply["ok"], false);
        EXPECT_TRUE(reply["error"].is_string());
    }
}

TEST_F(StandinRuntime, AnswersMalformedAgentRequestsWithAnError) {
    start();
    AgentClient agent(user);
    // In turn: text that is no JSON, an unknown operation, an array in place of an object, a name
    // of the wrong type, a withdrawal without a request id, and a repeat count with nothing to
    // repeat.
    for (const std::string& line : {std::string("not json"), std::string(R"({"op":"dance"})"),
                                    std::string(R"(["op","pair"])"), std::string(R"({"op":"pair","name":7})"),
                                    std::string(R"({"op":"withdraw"})"), std::string(R"({"op":"emit","repeat":2})")}) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(agent.sendRaw(line + "\n"));
        const auto reply = agent.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["ok"], false);
        EXPECT_TRUE((*reply)["error"].is_string());
    }
    // The same connection is still served after all the errors.
    EXPECT_EQ(agent.request(Json{{"op", "clients"}})["ok"], true);
}

TEST_F(StandinRuntime, ScenarioDecidesWhenItIsReadyOrExits) {
    {
        SCOPED_TRACE("never ready");
        start(Json{{"ready", false}}, false);
        ASSERT_TRUE(runtime->writeJSON(hostFeaturesLine()));
        // The socket takes agents even though the runtime never reports itself ready.
        AgentClient agent(user);
        ASSERT_TRUE(agent.connected());
        agent.request(Json{{"op", "emit"}, {"line", "marker"}});
        // Output is in order, so the marker being the first line read proves that no "ready" was
        // written before it.
        EXPECT_EQ(runtime->readLine(), "marker");
        EXPECT_EQ(agent.request(Json{{"op", "state"}})["ready"], false);
        runtime.reset();
        driver.reset();
    }
    {
        SCOPED_TRACE("late");
        // The checks inside start are the test here: "ready" must still come, only later.
        start(Json{{"readyDelaySeconds", 0.3}});
        runtime.reset();
        driver.reset();
    }
    {
        SCOPED_TRACE("exits before ready");
        // No features are announced, as the process is to end by itself. The status of 3 shows
        // that the exit came from the scenario and not from the missing announcement, which gives
        // 1.
        start(Json{{"exitBeforeReady", {{"afterSeconds", 0.1}, {"status", 3}}}}, false);
        EXPECT_EQ(runtime->waitForExit(), 3);
        EXPECT_EQ(runtime->remainingOutput().find("ready"), std::string::npos);
        runtime.reset();
        driver.reset();
    }
    {
        SCOPED_TRACE("exits after ready");
        start(Json{{"exitAfterReady", {{"afterSeconds", 0.1}, {"status", 4}}}});
        EXPECT_EQ(runtime->waitForExit(), 4);
    }
}

TEST_F(StandinRuntime, ScenarioEmitsLinesAtStartAndAfterReady) {
    // "emitAtStart" comes out before the host has announced anything, while "emitAfterReady" waits
    // until both "ready" and the client list are out. An entry may be a plain line or a text with
    // a repeat count: "b" three times gives "bbb".
    start(Json{{"emitAtStart", {"early"}},
               {"emitAfterReady",
                Json::array({R"({"event":"status","message":"hello"})", Json{{"text", "b"}, {"repeat", 3}}})}},
          false);
    EXPECT_EQ(runtime->readLine(), "early");
    ASSERT_TRUE(runtime->writeJSON(hostFeaturesLine()));
    EXPECT_EQ(runtime->readLine(), R"({"event":"ready"})");
    EXPECT_EQ(runtime->readLine(), R"({"clients":[],"event":"clients"})");
    EXPECT_EQ(runtime->readLine(), R"({"event":"status","message":"hello"})");
    EXPECT_EQ(runtime->readLine(), "bbb");
}

TEST_F(StandinRuntime, ScenarioIgnoringSigtermStillStopsOnStop) {
    start(Json{{"ignoreSigterm", true}});
    runtime->signal(SIGTERM);
    AgentClient agent(user);
    // The reply comes after the signal was sent, so the runtime is seen to outlive it; "stop"
    // still ends it with status 0.
    EXPECT_EQ(agent.request(Json{{"op", "state"}})["ok"], true);
    EXPECT_TRUE(runtime->running());
    send(Json{{"command", "stop"}});
    EXPECT_EQ(runtime->waitForExit(), 0);
}

TEST_F(StandinRuntime, ScenarioLastWordsComeOnlyAsItEnds) {
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "end of input");
        start(Json{{"emitAtEnd", {R"({"event":"status","message":"last words"})"}}});
        send(Json{{"command", "stop"}});
        // "stop" alone does not end it: it still answers, and the marker is the next event.
        expectNoEventBeforeMarker();
        EXPECT_TRUE(runtime->running());
        if (bySignal)
            runtime->signal(SIGTERM);
        else
            runtime->closeInput();
        // The last words come only once the input has closed or the signal has arrived, and they
        // are written before the process exits with status 0.
        EXPECT_EQ(nextEvent(), (Json{{"event", "status"}, {"message", "last words"}}));
        EXPECT_EQ(runtime->waitForExit(), 0);
        runtime.reset();
        driver.reset();
    }
}

TEST_F(StandinRuntime, ScenarioChildEndsWithTheProcessGroup) {
    for (const bool childIgnoresSigterm : {false, true}) {
        SCOPED_TRACE(childIgnoresSigterm ? "stubborn child" : "child");
        const auto pidFile = user.root() / "child.pid";
        // The second round uses the same path. Without the removal the wait below could be
        // satisfied by the pid left from the first round.
        std::filesystem::remove(pidFile);
        start(Json{{"child", {{"ignoreSigterm", childIgnoresSigterm}, {"pidFile", pidFile.string()}}}});
        // The newline ends the number, so waiting for it keeps a half-written pid from being
        // parsed.
        ASSERT_TRUE(test::waitUntil([&] { return test::readFile(pidFile).ends_with("\n"); }));
        const pid_t child = std::stoi(test::readFile(pidFile));
        EXPECT_EQ(::getpgid(child), runtime->pid()) << "the child shares the runtime's process group";
        EXPECT_EQ(AgentClient(user).request(Json{{"op", "state"}})["childPid"], child);
        if (childIgnoresSigterm) {
            // Only a signal to the whole group reaches what the runtime started itself.
            runtime->signalGroup(SIGKILL);
            // Death by a signal is reported as 128 plus its number, so SIGKILL, which is 9, gives
            // 137.
            EXPECT_EQ(runtime->waitForExit(), 128 + SIGKILL);
        } else {
            send(Json{{"command", "stop"}});
            EXPECT_EQ(runtime->waitForExit(), 0);
        }
        // Polled because the child may vanish a moment after the runtime's own exit has been seen.
        EXPECT_TRUE(test::waitUntil([&] { return processGone(child); }));
        runtime.reset();
        driver.reset();
    }
}

TEST_F(StandinRuntime, ScenarioLogFileAndClientsReplaceTheDefaults) {
    const auto logFile = user.root() / "control.log";
    start(Json{{"logFile", logFile.string()}, {"clients", {{{"id", "c9"}, {"name", "Nine"}}}}});
    // The records are announced as the scenario wrote them, with no fields filled in.
    EXPECT_EQ(initialClients, (Json{{{"id", "c9"}, {"name", "Nine"}}}));
    send(Json{{"command", "pause"}});
    ASSERT_TRUE(ControlLog(logFile).waitForCommand("pause"));
    EXPECT_EQ(ControlLog(logFile).lines().front(), hostFeaturesLine().dump());
    // The scenario's log file is used in place of the usual one, not in addition to it.
    EXPECT_FALSE(std::filesystem::exists(user.controlLog()));
}

TEST_F(StandinRuntime, RefusesABadScenarioLoudly) {
    // Set up by hand, since start would wait for a "ready" that never comes. No driver is needed
    // either: the scenario is rejected with status 2 and an error that names the offending key.
    user.createDataDirectory();
    user.writeScenario(Json{{"runtime", {{"emitAtStart", "not a list"}}}});
    auto process = startRuntime(user);
    EXPECT_EQ(process->waitForExit(), 2);
    EXPECT_NE(process->errorOutput().find("emitAtStart"), std::string::npos) << process->errorOutput();
}

TEST_F(StandinRuntime, PairingsOfTheDemonstrationOutliveARun) {
    start();
    AgentClient agent(user);
    const Json pending = agent.begin(Json{{"op", "pair"}, {"name", "Kept"}});
    nextEvent();
    send(Json{{"command", "pair_allow"}, {"clientId", pending["clientId"]}, {"sessionId", pending["sessionId"]}});
    // The agent's result shows that the pairing was handled before the runtime is told to stop.
    ASSERT_TRUE(agent.result());
    send(Json{{"command", "stop"}});
    ASSERT_EQ(runtime->waitForExit(), 0);
    runtime.reset();
    driver.reset();

    // The second run has the same user and no scenario, so the one client it announces must have
    // been kept from the first.
    start();
    ASSERT_EQ(initialClients.size(), 1u);
    EXPECT_EQ(initialClients[0]["name"], "Kept");
}

TEST_F(StandinRuntime, CommandLineAgentPairsAndPrintsTheHostsAnswer) {
    start();
    // The script is the agent here and the test still plays the host. A repeated "--app" adds to
    // the list in the order given.
    Process cli(Package::cli().string(),
                {"agent", "pair", "--name", "Demo", "--app", "com.apple.TextEdit", "--app", "com.apple.Notes"},
                user.environment(), false);
    const Json request = nextEvent();
    ASSERT_EQ(request["event"], "pair_request");
    EXPECT_EQ(request["name"], "Demo");
    EXPECT_EQ(request["appIds"], (Json{"com.apple.TextEdit", "com.apple.Notes"}));
    EXPECT_EQ(cli.readLine(), "Waiting for you to allow or deny “Demo” in Tessary…");
    send(Json{{"command", "pair_allow"}, {"clientId", request["clientId"]}, {"sessionId", request["sessionId"]}});
    // The line lists what the host granted. Foreground access appears in it although no option
    // asked for it.
    EXPECT_EQ(cli.readLine(), "Allowed: paired “Demo” " + request["clientId"].get<std::string>() +
                                  " · com.apple.TextEdit, com.apple.Notes · foreground");
    EXPECT_EQ(cli.waitForExit(), 0);

    Process denied(Package::cli().string(), {"agent", "grant", "--client", request["clientId"], "--all-apps"},
                   user.environment(), false);
    nextEvent(); // clients, after the pairing
    const Json grant = nextEvent();
    ASSERT_EQ(grant["event"], "grant_request");
    EXPECT_EQ(grant["allApps"], true);
    send(Json{{"command", "grant_deny"}, {"clientId", grant["clientId"]}, {"requestId", grant["requestId"]}});
    // The script's exit status carries the decision: 0 for allowed above, 1 for denied here.
    EXPECT_EQ(denied.waitForExit(), 1);
    EXPECT_NE(denied.remainingOutput().find("Denied"), std::string::npos);
}

} // namespace
} // namespace tessary::e2e
