/*
 * Pins down the text form of a fault recovery request and the rules for acting on one. encode
 * writes id, sender and target as JSON, payload carries that text in a map under "request", and
 * decode reads either form back, checking shape and size but not whether the claims are true.
 * isTrusted then weighs those claims against the running host's identity and the sender's identity
 * as actually found. The tests start from two sample identities that differ only in pid and start
 * time.
 */
#include "core/startup/HostFaultRecoveryRequest.h"
#include "platform/UUID.h"
#include "tests/support/TestSupport.h"

#include <string>

namespace tessary {
namespace {

const std::string hostExecutable = "/opt/Tessary.app/Contents/MacOS/TessaryHost";

// Shares its uid and executable with requester(), because isTrusted demands that both match; pid
// and start time tell the two processes apart.
HostProcessIdentity host() {
    return HostProcessIdentity{812, 501, 1'700'000'000'123'456ull, hostExecutable};
}

HostProcessIdentity requester() {
    return HostProcessIdentity{4711, 501, 1'700'000'100'000'001ull, hostExecutable};
}

HostFaultRecoveryRequest sampleRequest() {
    return HostFaultRecoveryRequest{"6F1B3C2A-9D4E-4C1B-8A7F-0E2D3C4B5A69", requester(), host()};
}

TEST(HostFaultRecoveryRequest, EncodesCompactlyInKeyOrderAndDecodesBack) {
    const HostFaultRecoveryRequest request = sampleRequest();
    // Spelled out in full so that a changed key order, added whitespace or escaped slashes fail
    // here, even if decode could still read the result.
    const std::string expected =
        R"({"id":"6F1B3C2A-9D4E-4C1B-8A7F-0E2D3C4B5A69",)"
        R"("sender":{"pid":4711,"uid":501,"startTimeMicroseconds":1700000100000001,"executable":")" +
        hostExecutable + R"("},)" +
        R"("target":{"pid":812,"uid":501,"startTimeMicroseconds":1700000000123456,"executable":")" + hostExecutable +
        R"("}})";
    EXPECT_EQ(request.encode(), expected);
    EXPECT_EQ(request.payload(), (HostFaultRecoveryRequest::UserInfo{{"request", expected}}));
    EXPECT_EQ(HostFaultRecoveryRequest::decode(expected), request);
    EXPECT_EQ(HostFaultRecoveryRequest::decode(request.payload()), request);
}

TEST(HostFaultRecoveryRequest, TargetKeyNamesOneIncarnation) {
    // The key is uid, pid and start time joined by colons, without the executable. Pids are
    // reused, so the start time is what separates two processes that had the same number.
    EXPECT_EQ(sampleRequest().targetKey(), "501:812:1700000000123456");
    EXPECT_EQ(HostFaultRecoveryRequest::targetKey(host()), "501:812:1700000000123456");
    // The largest values of a signed 32-bit pid, an unsigned 32-bit uid and an unsigned 64-bit
    // start time. A signed conversion on the way to text would print the last one as -1.
    const HostProcessIdentity maximal{2147483647, 4294967295u, 18446744073709551615ull, "/x"};
    EXPECT_EQ(HostFaultRecoveryRequest::targetKey(maximal), "4294967295:2147483647:18446744073709551615");
}

TEST(HostFaultRecoveryRequest, MakeDrawsAFreshCanonicalIdentifier) {
    const auto first = HostFaultRecoveryRequest::make(requester(), host());
    const auto second = HostFaultRecoveryRequest::make(requester(), host());
    EXPECT_EQ(first.sender, requester());
    EXPECT_EQ(first.target, host());
    const auto parsed = platform::UUID::parse(first.id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->string(), first.id);
    EXPECT_NE(first.id, second.id);
}

TEST(HostFaultRecoveryRequest, UnencodableRequestHasAnEmptyPayload) {
    HostFaultRecoveryRequest request = sampleRequest();
    // The bytes 0xff and 0xfe never occur in UTF-8, so this path has no valid JSON text. encode
    // then returns no value, and payload returns an empty map instead of an entry with damaged
    // text.
    request.sender.executable = "/opt/\xff\xfe/TessaryHost";
    EXPECT_FALSE(request.encode());
    EXPECT_TRUE(request.payload().empty());
}

TEST(HostFaultRecoveryRequest, DecodesOnlyAWellFormedRequestText) {
    const std::string sender = R"({"pid":4711,"uid":501,"startTimeMicroseconds":1700000100000001,"executable":"/h"})";
    const std::string target = R"({"pid":812,"uid":501,"startTimeMicroseconds":1700000000123456,"executable":"/h"})";
    const auto wrap = [](const std::string& text) { return HostFaultRecoveryRequest::UserInfo{{"request", text}}; };
    // The identifier "x" is enough here: decode asks only for a string, and isTrusted judges its
    // form later. Key order and unknown keys do not matter, but one missing or mistyped field
    // refuses the whole request. Numbers must fit their field unchanged: 4294967296 is 2 to the
    // power 32 and would become pid 0 if cut to 32 bits, and -1 would wrap to a huge uid.
    const struct {
        const char* name;
        HostFaultRecoveryRequest::UserInfo userInfo;
        bool decodes;
    } cases[] = {
        {"well formed", wrap(R"({"id":"x","sender":)" + sender + R"(,"target":)" + target + "}"), true},
        {"keys in another order, unknown keys",
         wrap(R"({"target":)" + target + R"(,"extra":[1],"sender":)" + sender + R"(,"id":"x"})"), true},
        {"beside other entries",
         {{"request", R"({"id":"x","sender":)" + sender + R"(,"target":)" + target + "}"}, {"result", "ready"}},
         true},
        {"no request entry", {{"requests", R"({"id":"x","sender":)" + sender + R"(,"target":)" + target + "}"}}, false},
        {"empty", {}, false},
        {"not JSON", wrap("request"), false},
        {"two documents", wrap(R"({"id":"x","sender":)" + sender + R"(,"target":)" + target + "}{}"), false},
        {"not an object", wrap(R"(["x"])"), false},
        {"id missing", wrap(R"({"sender":)" + sender + R"(,"target":)" + target + "}"), false},
        {"id not a string", wrap(R"({"id":7,"sender":)" + sender + R"(,"target":)" + target + "}"), false},
        {"target missing", wrap(R"({"id":"x","sender":)" + sender + "}"), false},
        {"sender null", wrap(R"({"id":"x","sender":null,"target":)" + target + "}"), false},
        {"pid as text",
         wrap(R"({"id":"x","sender":{"pid":"4711","uid":501,"startTimeMicroseconds":1,"executable":"/h"},)"
              R"("target":)" +
              target + "}"),
         false},
        {"pid beyond 32 bits",
         wrap(R"({"id":"x","sender":{"pid":4294967296,"uid":501,"startTimeMicroseconds":1,"executable":"/h"},)"
              R"("target":)" +
              target + "}"),
         false},
        {"negative uid",
         wrap(R"({"id":"x","sender":{"pid":1,"uid":-1,"startTimeMicroseconds":1,"executable":"/h"},"target":)" +
              target + "}"),
         false},
        {"start time with a fraction",
         wrap(R"({"id":"x","sender":{"pid":1,"uid":501,"startTimeMicroseconds":1.5,"executable":"/h"},"target":)" +
              target + "}"),
         false},
        {"not UTF-8", wrap("{\"id\":\"\xff\",\"sender\":" + sender + ",\"target\":" + target + "}"), false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(HostFaultRecoveryRequest::decode(item.userInfo).has_value(), item.decodes);
    }
}

TEST(HostFaultRecoveryRequest, RequestTextIsLimitedTo16384Bytes) {
    // Grow the sender's path until the text has exactly the size wanted.
    const auto textOfSize = [](std::size_t size) {
        HostFaultRecoveryRequest request = sampleRequest();
        // Each 'a' adds one byte, so the padding is the wanted size less the unpadded 308 bytes:
        // 16,076 for 16,384. size must not be below base, or the unsigned subtraction wraps.
        const std::size_t base = request.encode()->size();
        request.sender.executable += std::string(size - base, 'a');
        return *request.encode();
    };
    const std::string largest = textOfSize(16'384);
    ASSERT_EQ(largest.size(), 16'384u);
    EXPECT_TRUE(HostFaultRecoveryRequest::decode({{"request", largest}}));
    // One byte over the limit. encode still returns the text, so it is decode that applies the
    // limit, not the writer.
    const std::string oversize = textOfSize(16'385);
    ASSERT_EQ(oversize.size(), 16'385u);
    EXPECT_FALSE(HostFaultRecoveryRequest::decode({{"request", oversize}}));
    // The limit counts bytes, not characters.
    HostFaultRecoveryRequest wide = sampleRequest();
    // The division rounds down and the added 1 takes the text past the limit: 16,076 / 3 gives
    // 5,358, so 5,359 characters add 16,077 bytes to the 308, making 16,385. That is only 5,667
    // characters, which a limit on characters would let through.
    const std::size_t characters = (16'384 - wide.encode()->size()) / 3 + 1;
    for (std::size_t i = 0; i < characters; ++i)
        wide.sender.executable += "\u4e00"; // three bytes each
    ASSERT_LT(wide.encode()->size(), 16'384u + 3);
    EXPECT_FALSE(HostFaultRecoveryRequest::decode(wide.payload()));
}

TEST(HostFaultRecoveryRequest, TrustsOnlyAnotherLiveProcessOfTheSameHostAndUser) {
    const HostProcessIdentity current = host();
    const auto changed = [](HostProcessIdentity identity, auto change) {
        change(identity);
        return identity;
    };
    const auto request = [](HostProcessIdentity sender, HostProcessIdentity target,
                            std::string id = "6F1B3C2A-9D4E-4C1B-8A7F-0E2D3C4B5A69") {
        return HostFaultRecoveryRequest{std::move(id), std::move(sender), std::move(target)};
    };
    const HostProcessIdentity otherUser = changed(requester(), [](auto& i) { i.uid = 502; });
    const HostProcessIdentity otherProgram = changed(requester(), [](auto& i) { i.executable = "/usr/bin/python3"; });
    const HostProcessIdentity self = changed(current, [](auto&) {});
    const struct {
        const char* name;
        HostFaultRecoveryRequest request;
        // What was found running under the sender's pid, or nullopt if nothing was. It must equal
        // the claimed sender, start time included, so that a reused pid does not inherit the
        // claim. Agreement alone is not enough: otherProgram and otherUser match their claims and
        // are still refused, because their executable or uid differs from the host's.
        std::optional<HostProcessIdentity> actual;
        // The target must equal current in every field; a start time one microsecond off already
        // means another process. The identifier must be a plain UUID, in upper or lower case,
        // without braces.
        bool trusted;
    } cases[] = {
        {"another run of the same executable", request(requester(), current), requester(), true},
        {"identifier in lower case", request(requester(), current, "6f1b3c2a-9d4e-4c1b-8a7f-0e2d3c4b5a69"), requester(),
         true},
        {"for an earlier incarnation",
         request(requester(), changed(current, [](auto& i) { i.startTimeMicroseconds -= 1; })), requester(), false},
        {"for another pid", request(requester(), changed(current, [](auto& i) { i.pid += 1; })), requester(), false},
        {"for another user's host", request(requester(), changed(current, [](auto& i) { i.uid = 0; })), requester(),
         false},
        {"for another executable", request(requester(), changed(current, [](auto& i) { i.executable = "/h"; })),
         requester(), false},
        {"sender gone", request(requester(), current), std::nullopt, false},
        {"sender's pid reused", request(requester(), current),
         changed(requester(), [](auto& i) { i.startTimeMicroseconds += 1; }), false},
        {"sender claims another program's pid", request(requester(), current), otherProgram, false},
        {"sender of another program", request(otherProgram, current), otherProgram, false},
        {"sender of another user", request(otherUser, current), otherUser, false},
        {"the host itself", request(self, current), self, false},
        {"identifier not a UUID", request(requester(), current, "recover"), requester(), false},
        {"identifier with a brace", request(requester(), current, "{6F1B3C2A-9D4E-4C1B-8A7F-0E2D3C4B5A69}"),
         requester(), false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.request.isTrusted(current, item.actual), item.trusted);
    }
}

} // namespace
} // namespace tessary
