/*
 * Covers the stored startup state from construction through encoding and decoding to validation.
 * Encoding is compared byte for byte, while decoding has to accept reordered and additional keys.
 * The two ways of rejecting a state are kept apart: text that does not fit the format raises a
 * DecodingError with a numeric code, and a state whose values break a rule raises
 * StartupFailure::invalidState from validate. Most cases start from one valid sample and spoil a
 * single detail of it.
 */
#include "core/startup/HostStartupState.h"
#include "core/startup/StartupFailure.h"
#include "tests/core/StartupTestSupport.h"
#include "tests/support/TestSupport.h"

#include <functional>

namespace tessary {
namespace {

using test::sampleIdentity;
using test::sampleState;

TEST(HostStartupState, ConstructorDerivesTheBlockFlag) {
    // Only the reason is passed in; the flag follows from whether there is one, which keeps the
    // two consistent as validate demands. Workers stay absent until someone sets them.
    const HostStartupState paused(sampleIdentity(7, "/bin/host"), 3, StartupPhase::paused, StartupBlock::paused);
    EXPECT_EQ(paused.schemaVersion, 1);
    EXPECT_TRUE(paused.autoStartBlocked);
    EXPECT_FALSE(paused.workers);
    const HostStartupState ready(sampleIdentity(7, "/bin/host"), 3, StartupPhase::ready);
    EXPECT_FALSE(ready.autoStartBlocked);
    EXPECT_FALSE(ready.blockedReason);
}

TEST(HostStartupState, EncodesCompactlyInFieldOrder) {
    HostStartupState state(HostProcessIdentity{512, 501, 1734000000123456, "/A/TessaryHost"}, 100007,
                           StartupPhase::paused, StartupBlock::paused);
    // Without workers the key is missing entirely, and blockedReason appears only because a reason
    // is set.
    EXPECT_EQ(state.encode(), "{\"schemaVersion\":1,\"process\":{\"pid\":512,\"uid\":501,"
                              "\"startTimeMicroseconds\":1734000000123456,\"executable\":\"/A/TessaryHost\"},"
                              "\"sessionID\":100007,\"state\":\"paused\",\"autoStartBlocked\":true,"
                              "\"blockedReason\":\"paused\"}");
    // 4294967295 is the largest 32-bit unsigned value; passing through a signed type on the way
    // would turn it into -1.
    state = HostStartupState(state.process, 4294967295u, StartupPhase::permissionsRequired);
    // An empty list is not the same as no list: it is written as [], and decoding must bring back
    // an empty list for the round trip below to be equal.
    state.workers.emplace();
    EXPECT_EQ(state.encode(), "{\"schemaVersion\":1,\"process\":{\"pid\":512,\"uid\":501,"
                              "\"startTimeMicroseconds\":1734000000123456,\"executable\":\"/A/TessaryHost\"},"
                              "\"sessionID\":4294967295,\"state\":\"permissions_required\","
                              "\"autoStartBlocked\":false,\"workers\":[]}");
    EXPECT_EQ(HostStartupState::decode(state.encode()), state);
}

TEST(HostStartupState, DecodesEveryPhaseAndBlockAndIgnoresUnknownKeys) {
    // Seven phases with no block or either of two blocks give 21 states, and each must survive
    // encoding and decoding unchanged.
    for (auto phase : {StartupPhase::starting, StartupPhase::ready, StartupPhase::paused, StartupPhase::stopped,
                       StartupPhase::failed, StartupPhase::permissionsRequired, StartupPhase::exited}) {
        for (auto reason : {std::optional<StartupBlock>(), std::optional(StartupBlock::paused),
                            std::optional(StartupBlock::stopped)}) {
            auto state = sampleState(phase, reason);
            EXPECT_EQ(HostStartupState::decode(state.encode()), state) << state.encode();
        }
    }
    // Unknown keys are skipped both at the top level and inside process. A null reason reads as no
    // reason, and the escaped slashes in the path become plain ones.
    const auto reordered = HostStartupState::decode(
        R"({"extra":[1,2],"state":"ready","autoStartBlocked":false,"sessionID":9,"schemaVersion":1,
            "blockedReason":null,"process":{"executable":"\/x\/host","startTimeMicroseconds":5,"uid":0,"pid":3,"more":1}})");
    EXPECT_EQ(reordered, HostStartupState(HostProcessIdentity{3, 0, 5, "/x/host"}, 9, StartupPhase::ready));
}

TEST(HostStartupState, DecodingErrorsCarryTheCocoaCodes) {
    const std::string valid = sampleState().encode();
    // The fragment to replace must occur in the sample. If it does not, find returns npos and
    // replace throws, so a changed sample cannot turn a case into a test of valid text unnoticed.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = valid;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Code 4865 stands for a required key that is missing or null, and 4864 for the other errors:
    // broken JSON, unknown names, wrong types and numbers out of range. Numbers are not coerced,
    // so 0 is no boolean and 512.5 no pid, and 4294967296 is one more than a session can hold. In
    // the last row executable is renamed to path, which makes it a missing key.
    const std::vector<std::pair<std::string, long>> cases = {
        {"", 4864},
        {"[]", 4864},
        {valid.substr(0, valid.size() - 1), 4864},
        {replaced("\"ready\"", "\"running\""), 4864},
        {replaced("\"autoStartBlocked\":false", "\"autoStartBlocked\":false,\"blockedReason\":\"halted\""), 4864},
        {replaced("\"autoStartBlocked\":false", "\"autoStartBlocked\":0"), 4864},
        {replaced("\"pid\":512", "\"pid\":512.5"), 4864},
        {replaced("\"pid\":512", "\"pid\":\"512\""), 4864},
        {replaced("\"sessionID\":100007", "\"sessionID\":-1"), 4864},
        {replaced("\"sessionID\":100007", "\"sessionID\":4294967296"), 4864},
        {replaced("\"workers\":[", "\"workers\":[3,"), 4864},
        {replaced("\"sessionID\":100007,", ""), 4865},
        {replaced("\"sessionID\":100007", "\"sessionID\":null"), 4865},
        {replaced("\"executable\":\"/opt/Tessary.app/Contents/MacOS/TessaryHost\"", "\"path\":\"/x\""), 4865},
    };
    for (const auto& [text, code] : cases) {
        try {
            HostStartupState::decode(text);
            // Reached only when decoding succeeded. Exceptions of another type are not caught here
            // and fail the test as well.
            ADD_FAILURE() << "decoded: " << text;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
            EXPECT_EQ(error.code(), code) << text << " " << error.detail();
        }
    }
}

TEST(HostStartupState, ValidateEnforcesEveryRule) {
    // Each entry breaks one rule of an otherwise valid state. Flag and reason must be set
    // together, and the sample's two workers are the most allowed, so a copy of the first makes
    // one too many. Workers must have the host's uid and obey the same rules for pid, start time
    // and absolute path as the host itself.
    const std::vector<std::pair<const char*, std::function<void(HostStartupState&)>>> broken = {
        {"schema 2", [](auto& s) { s.schemaVersion = 2; }},
        {"pid 0", [](auto& s) { s.process.pid = 0; }},
        {"no start time", [](auto& s) { s.process.startTimeMicroseconds = 0; }},
        {"relative executable", [](auto& s) { s.process.executable = "TessaryHost"; }},
        {"empty executable", [](auto& s) { s.process.executable.clear(); }},
        {"reason without flag", [](auto& s) { s.blockedReason = StartupBlock::paused; }},
        {"flag without reason", [](auto& s) { s.autoStartBlocked = true; }},
        {"three workers", [](auto& s) { s.workers->push_back(s.workers->front()); }},
        {"worker of another user", [](auto& s) { s.workers->at(1).uid += 1; }},
        {"worker pid 0", [](auto& s) { s.workers->at(0).pid = 0; }},
        {"worker without start time", [](auto& s) { s.workers->at(0).startTimeMicroseconds = 0; }},
        {"relative worker", [](auto& s) { s.workers->at(0).executable = "node"; }},
    };
    // The valid forms come first, because the failures below mean something only if the unchanged
    // sample passes. Workers may be present, absent or an empty list.
    EXPECT_NO_THROW(sampleState().validate());
    auto noWorkers = sampleState();
    noWorkers.workers.reset();
    EXPECT_NO_THROW(noWorkers.validate());
    noWorkers.workers.emplace();
    EXPECT_NO_THROW(noWorkers.validate());
    for (const auto& [name, breakIt] : broken) {
        // A fresh sample is taken for each entry, so that no earlier damage can cause the failure
        // being checked.
        auto state = sampleState();
        breakIt(state);
        try {
            state.validate();
            ADD_FAILURE() << name << " passed";
        } catch (const StartupFailure& failure) {
            EXPECT_EQ(failure, StartupFailure::invalidState) << name;
        }
    }
}

TEST(StartupFailure, NamesItsCasesForCommandLineResults) {
    // These names end up inside the brackets of a launch failure message, so changing one also
    // changes what the command line prints.
    EXPECT_EQ(StartupFailure::ioError(13).detail(), "errno_13");
    EXPECT_EQ(StartupFailure(StartupFailure::unsafeState).detail(), "unsafe_state");
    EXPECT_EQ(StartupFailure(StartupFailure::invalidState).detail(), "invalid_state");
    EXPECT_EQ(StartupFailure(StartupFailure::timedOut).detail(), "timeout");
    EXPECT_EQ(StartupFailure::ioError(13).domain(), "HostCore.StartupFailure");
    EXPECT_EQ(StartupFailure(StartupFailure::timedOut).code(), 3);
    // Two I/O failures are equal only if their error numbers are, which lets tests and callers
    // tell one errno from another.
    EXPECT_NE(StartupFailure::ioError(13), StartupFailure::ioError(2));
    EXPECT_FALSE(std::string(StartupFailure(StartupFailure::unsafeState).what()).empty());
}

} // namespace
} // namespace tessary
