/*
 * Checks how one line of JSON from the host becomes an event. Parsing has two stages: decoding,
 * which fails with a decoding error on broken JSON, wrong types or missing required members, and
 * then the rules tied to the event name, which fail with an invalid event. Table-driven tests
 * reduce each line to one of these outcomes, while others compare decoded fields or check that
 * parsing agrees with the general JSON decoder followed by validation.
 */
#include "core/base/HostFailure.h"
#include "core/base/JSONDecoding.h"
#include "core/events/HostEvent.h"
#include "tests/support/TestSupport.h"

#include <string>
#include <vector>

namespace tessary {
namespace {

// Separates the two stages of parsing: invalidEvent comes from the rules of the event name, while
// malformed and missing are decoding errors told apart by their code.
enum class Outcome { valid, invalidEvent, malformed, missing };

// Gives words for an outcome, so that a failed comparison prints readable text and not a bare
// enumerator.
const char* describe(Outcome outcome) {
    switch (outcome) {
    case Outcome::valid:
        return "valid";
    case Outcome::invalidEvent:
        return "invalid event";
    case Outcome::malformed:
        return "decoding error 4864";
    case Outcome::missing:
        return "decoding error 4865";
    }
    // Reached only by a value outside the enumerators; it gives the function a result on that path
    // too.
    return "?";
}

// Turns the result of parsing into a value that a table can hold. An exception of another type is
// not caught here and so fails the calling test.
Outcome outcomeOf(const std::string& line) {
    try {
        HostEvent::parse(line);
        return Outcome::valid;
    } catch (const HostFailure& failure) {
        // A nonfatal check, so a different host failure is reported with its line and the function
        // still returns an outcome.
        EXPECT_EQ(failure, HostFailure::invalidEvent) << line;
        return Outcome::invalidEvent;
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
        // Only 4864 is told apart; any other decoding code counts as missing.
        return error.code() == 4864 ? Outcome::malformed : Outcome::missing;
    }
}

struct LineCase {
    std::string line;
    Outcome expected;
};

// Runs through the whole table even after a mismatch, and prints the line concerned with each
// failure.
void expectOutcomes(const std::vector<LineCase>& cases) {
    for (const LineCase& item : cases)
        EXPECT_EQ(describe(outcomeOf(item.line)), describe(item.expected)) << item.line;
}

// Upper case here; the rules table also spells the same identifier in lower case, since both forms
// are accepted.
const std::string requestUuid = "6F1B3C2A-9D4E-4C1B-8A7F-0E2D3C4B5A69";
// Members shared by pair and grant requests, without braces or a leading comma, so they can be
// spliced into a larger object. The name and the app list are empty on purpose: they must be
// present but may be empty, unlike the client identifier.
const std::string scope = R"("clientId":"c1","name":"","appIds":[],"browser":false)";

// Each group starts from an accepted line and then breaks one requirement at a time. Null counts
// as absent, so a null message fails like a missing one. Identifiers must not be empty, and a
// grant request needs a plain UUID without braces, whereas decision_finished takes any nonempty
// text. Control events need a pid from 1 to 2147483647, so 0 and 2147483648 fall just outside.
TEST(HostEvent, EventRulesPerName) {
    expectOutcomes({
        {R"({"event":"ready"})", Outcome::valid},
        {R"({"event":"Ready"})", Outcome::invalidEvent},
        {R"({"event":"restart"})", Outcome::invalidEvent},
        {R"({"event":""})", Outcome::invalidEvent},

        {R"({"event":"status","message":""})", Outcome::valid},
        {R"({"event":"status","message":null})", Outcome::invalidEvent},
        {R"({"event":"fatal","message":"driver gone"})", Outcome::valid},
        {R"({"event":"fatal"})", Outcome::invalidEvent},

        {R"({"event":"clients","clients":[]})", Outcome::valid},
        {R"({"event":"clients"})", Outcome::invalidEvent},
        {R"({"event":"clients","clients":null})", Outcome::invalidEvent},

        {R"({"event":"pair_request",)" + scope + "}", Outcome::valid},
        {R"({"event":"pair_request","clientId":"","name":"n","appIds":[],"browser":false})", Outcome::invalidEvent},
        {R"({"event":"pair_request","clientId":"c1","appIds":[],"browser":false})", Outcome::invalidEvent},
        {R"({"event":"pair_request","clientId":"c1","name":"n","browser":false})", Outcome::invalidEvent},
        {R"({"event":"pair_request","clientId":"c1","name":"n","appIds":["a"]})", Outcome::invalidEvent},

        {R"({"event":"grant_request","requestId":")" + requestUuid + R"(",)" + scope + "}", Outcome::valid},
        {R"({"event":"grant_request","requestId":"6f1b3c2a-9d4e-4c1b-8a7f-0e2d3c4b5a69",)" + scope + "}",
         Outcome::valid},
        {R"({"event":"grant_request","requestId":"r-1",)" + scope + "}", Outcome::invalidEvent},
        {R"({"event":"grant_request","requestId":"{)" + requestUuid + R"(}",)" + scope + "}", Outcome::invalidEvent},
        {R"({"event":"grant_request",)" + scope + "}", Outcome::invalidEvent},
        {R"({"event":"grant_request","requestId":")" + requestUuid + R"(","clientId":"c1","name":"n","appIds":[]})",
         Outcome::invalidEvent},

        {R"({"event":"foreground_request","sessionId":"s1","clientName":"","targetTitle":""})", Outcome::valid},
        {R"({"event":"foreground_request","sessionId":"","clientName":"a","targetTitle":"b"})", Outcome::invalidEvent},
        {R"({"event":"foreground_request","sessionId":"s1","targetTitle":"b"})", Outcome::invalidEvent},
        {R"({"event":"foreground_request","sessionId":"s1","clientName":"a"})", Outcome::invalidEvent},

        {R"({"event":"decision_finished","requestId":"anything","approved":false})", Outcome::valid},
        {R"({"event":"decision_finished","requestId":"","approved":true})", Outcome::invalidEvent},
        {R"({"event":"decision_finished","requestId":"r"})", Outcome::invalidEvent},

        {R"({"event":"control_begin","pid":1})", Outcome::valid},
        {R"({"event":"control_end","pid":2147483647})", Outcome::valid},
        {R"({"event":"control_begin","pid":0})", Outcome::invalidEvent},
        {R"({"event":"control_begin","pid":-5})", Outcome::invalidEvent},
        {R"({"event":"control_end","pid":2147483648})", Outcome::invalidEvent},
        {R"({"event":"control_end"})", Outcome::invalidEvent},
    });
}

// Runs the same lines through parse and through the general decoder, so that control lines cannot
// gain a meaning of their own in spacing, member order, number forms or errors.
TEST(HostEvent, ControlLinesReadDirectlyDecodeAsEveryOtherLine) {
    // What the general decoder makes of a line: the event, or which kind of error.
    const auto general = [](const std::string& line) -> std::string {
        try {
            // Decoding alone does not apply the rules of the event name, so validation is called
            // separately to match what parse does.
            const HostEvent event = HostEvent::decode(json::parse(line));
            event.validate();
            // The dash would stand for an accepted event without a pid; no expected result below
            // has one, because control events require it.
            return event.event + " " + (event.pid ? std::to_string(*event.pid) : "-");
        } catch (const DecodingError&) {
            return "decoding error";
        } catch (const HostFailure&) {
            return "invalid event";
        }
    };
    const auto parsed = [](const std::string& line) -> std::string {
        try {
            const HostEvent event = HostEvent::parse(line);
            // The returned text holds just the name and the pid, so the whole event is compared
            // here to catch a difference in another field.
            EXPECT_EQ(event, HostEvent::decode(json::parse(line))) << line;
            return event.event + " " + (event.pid ? std::to_string(*event.pid) : "-");
        } catch (const DecodingError&) {
            return "decoding error";
        } catch (const HostFailure&) {
            return "invalid event";
        }
    };
    // Whole numbers may be written as 12.0 or 1e2, giving 12 and 100, but 012 is not valid JSON.
    // The pid 2147483648 decodes and then breaks the range rule, while 999999999999999999999 does
    // not fit in 64 bits and already fails in decoding. For a repeated member the last value wins,
    // so pid 1 followed by pid 2 gives 2.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"event":"control_begin","pid":4242})", "control_begin 4242"},
        {R"({"pid":7,"event":"control_end"})", "control_end 7"},
        {" {\t\"event\" : \"control_begin\" ,\r\n \"pid\" : 2147483647 } ", "control_begin 2147483647"},
        {R"({"event": "control_begin", "pid": 12})", "control_begin 12"},
        // Out of range or malformed process numbers.
        {R"({"event":"control_begin","pid":0})", "invalid event"},
        {R"({"event":"control_begin","pid":2147483648})", "invalid event"},
        {R"({"event":"control_begin","pid":-1})", "invalid event"},
        {R"({"event":"control_begin","pid":999999999999999999999})", "decoding error"},
        {R"({"event":"control_begin","pid":12.0})", "control_begin 12"},
        {R"({"event":"control_begin","pid":1e2})", "control_begin 100"},
        {R"({"event":"control_begin","pid":012})", "decoding error"},
        {R"({"event":"control_begin","pid":"12"})", "decoding error"},
        {R"({"event":"control_begin","pid":null})", "invalid event"},
        {R"({"event":"control_begin"})", "invalid event"},
        // Other shapes: repeated or extra members, other events, trailing bytes, broken JSON.
        {R"({"event":"control_begin","pid":1,"pid":2})", "control_begin 2"},
        {R"({"event":"control_end","event":"control_begin","pid":3})", "control_begin 3"},
        {R"({"event":"control_begin","pid":5,"message":"x"})", "control_begin 5"},
        {R"({"event":"control_started","pid":5})", "invalid event"},
        {R"({"event":"control_begin","pid":5} x)", "decoding error"},
        {R"({"event":"control_begin","pid":5,})", "decoding error"},
        {R"({"event":"control_begin","pid":5)", "decoding error"},
        {R"({"event":"control_begin""pid":5})", "decoding error"},
    };
    for (const auto& [line, expected] : cases) {
        // The general path is held to the same expected text, so a wrong table entry shows up
        // apart from a difference in parse.
        EXPECT_EQ(general(line), expected) << line;
        EXPECT_EQ(parsed(line), expected) << line;
    }
}

// Absent or null gives missing where a value is required, such as the event name or an element of
// a list, and a value of the wrong type gives malformed. The pid 9223372036854775808 is one above
// the largest signed 64-bit number, so it is malformed and never reaches the range rule.
TEST(HostEvent, DecodingErrorsPassThroughUnchanged) {
    expectOutcomes({
        {"ready", Outcome::malformed},
        {"", Outcome::malformed},
        {R"({"event":"ready"} {})", Outcome::malformed},
        {R"(["ready"])", Outcome::malformed},
        {R"({"event":5})", Outcome::malformed},
        {R"({})", Outcome::missing},
        {R"({"event":null})", Outcome::missing},
        // Typing is strict, and decoding comes before the rules of the name.
        {R"({"event":"control_begin","pid":1.5})", Outcome::malformed},
        {R"({"event":"control_begin","pid":"42"})", Outcome::malformed},
        {R"({"event":"control_begin","pid":9223372036854775808})", Outcome::malformed},
        {R"({"event":"restart","pid":"42"})", Outcome::malformed},
        {R"({"event":"pair_request","clientId":"c1","name":"n","appIds":[],"browser":0})", Outcome::malformed},
        {R"({"event":"pair_request","clientId":"c1","name":"n","appIds":"a","browser":true})", Outcome::malformed},
        {R"({"event":"pair_request","clientId":"c1","name":"n","appIds":["a",null],"browser":true})", Outcome::missing},
        {R"({"event":"status","message":["text"]})", Outcome::malformed},
        // A bad client record makes the whole event undecodable.
        {R"({"event":"clients","clients":[{"id":"a"}]})", Outcome::missing},
        {R"({"event":"clients","clients":[{"id":7,"name":"n"}]})", Outcome::malformed},
        {R"({"event":"clients","clients":[null]})", Outcome::missing},
        {R"({"event":"clients","clients":[],"operation":{"command":"grant_all_apps"}})", Outcome::missing},
        // Not UTF-8.
        {"{\"event\":\"status\",\"message\":\"\xff\"}", Outcome::malformed},
    });
}

// An operation is accepted only with the command grant_all_apps, a UUID as request and a nonempty
// client. An error may accompany ok false but is not required there, and it contradicts ok true.
TEST(HostEvent, ClientsOperationMustBeAGrantAnswer) {
    // The operation is inserted as raw JSON, so a caller can pass null as well as an object.
    const auto line = [](const std::string& operation) {
        return R"({"event":"clients","clients":[{"id":"c1","name":"n"}],"operation":)" + operation + "}";
    };
    // Holds the two valid identifiers without surrounding braces; the cases that test a bad
    // identifier write their own.
    const std::string id = R"("requestId":")" + requestUuid + R"(","clientId":"c1")";
    expectOutcomes({
        {line(R"({"command":"grant_all_apps",)" + id + R"(,"ok":true})"), Outcome::valid},
        {line(R"({"command":"grant_all_apps",)" + id + R"(,"ok":false})"), Outcome::valid},
        {line(R"({"command":"grant_all_apps",)" + id + R"(,"ok":false,"error":{"code":"not_found","message":""}})"),
         Outcome::valid},
        {line(R"({"command":"grant_all_apps",)" + id + R"(,"ok":true,"error":{"code":"x","message":"y"}})"),
         Outcome::invalidEvent},
        {line(R"({"command":"revoke",)" + id + R"(,"ok":true})"), Outcome::invalidEvent},
        {line(R"({"command":"grant_all_apps","requestId":"r1","clientId":"c1","ok":true})"), Outcome::invalidEvent},
        {line(R"({"command":"grant_all_apps","requestId":")" + requestUuid + R"(","clientId":"","ok":true})"),
         Outcome::invalidEvent},
        {line("null"), Outcome::valid},
    });
}

TEST(HostEvent, DecodesEveryFieldAsSent) {
    // Fills the known members at once, even those a grant request does not need, to show that
    // extra ones are kept and not rejected. The unknown member "future" is ignored, and the
    // closing carriage return counts as JSON whitespace, so a line ending in CR LF still parses
    // after the line feed is cut off.
    const std::string line =
        R"({"event":"grant_request","clientId":"c1","name":"  Agent  ","appIds":["com.a","com.b"],"allApps":false,)"
        R"("browser":true,"foreground":false,"sessionId":"s1","clientName":"Claude","targetTitle":"Notes",)"
        R"("requestedAppId":"com.a","message":"m","clients":[{"id":"c1","name":"Agent","lastUsedAt":-3}],)"
        R"("pid":42,"requestId":")" +
        requestUuid + R"(","approved":true,"operation":{"command":"grant_all_apps","requestId":")" + requestUuid +
        R"(","clientId":"c1","ok":false,"error":{"code":"not_found","message":"gone"}},"future":{"x":[1,2]}})"
        "\r";
    const HostEvent event = HostEvent::parse(line);
    EXPECT_EQ(event.event, "grant_request");
    EXPECT_EQ(event.clientId, "c1");
    // The spaces around the name survive, so decoding does not trim text.
    EXPECT_EQ(event.name, "  Agent  ");
    EXPECT_EQ(event.appIds, (std::vector<std::string>{"com.a", "com.b"}));
    // A false that was sent differs from an absent value: an empty optional would not compare
    // equal to false.
    EXPECT_EQ(event.allApps, false);
    EXPECT_EQ(event.browser, true);
    EXPECT_EQ(event.foreground, false);
    EXPECT_EQ(event.sessionId, "s1");
    EXPECT_EQ(event.clientName, "Claude");
    EXPECT_EQ(event.targetTitle, "Notes");
    EXPECT_EQ(event.requestedAppId, "com.a");
    EXPECT_EQ(event.message, "m");
    // Stops the test if the list is absent, because the next line dereferences it.
    ASSERT_TRUE(event.clients.has_value());
    // The sent record has just id, name and lastUsedAt, so the members between them keep their
    // empty defaults. The negative time is taken as sent.
    EXPECT_EQ(*event.clients, std::vector<ClientRecord>{ClientRecord("c1", "Agent", {}, {}, {}, {}, {}, -3)});
    EXPECT_EQ(event.pid, 42);
    EXPECT_EQ(event.requestId, requestUuid);
    EXPECT_EQ(event.approved, true);
    ASSERT_TRUE(event.operation.has_value());
    EXPECT_EQ(event.operation->error, (ClientGrantOperation::Failure{"not_found", "gone"}));

    // Any nlohmann reader gets the same record, without the event rules.
    EXPECT_EQ(json::parse(line).get<HostEvent>(), event);
    // An unknown name is accepted on this path, though parse would refuse it as an invalid event,
    // so code that reads events this way has to call validate itself if it needs the rules.
    EXPECT_EQ(json::parse(R"({"event":"whatever"})").get<HostEvent>().event, "whatever");
}

TEST(HostEvent, NullMeansAbsent) {
    const HostEvent event = HostEvent::parse(
        R"({"event":"ready","clientId":null,"appIds":null,"allApps":null,"pid":null,"clients":null,"operation":null})");
    // Comparing with an event that has only its name set covers the remaining fields too, so a
    // null string, list, flag, number or object must leave no trace.
    EXPECT_EQ(event, HostEvent{.event = "ready"});
}

} // namespace
} // namespace tessary
