// Control lines: whatever strings and numbers go in, the line written is one compact JSON object ending in a line
// feed whose fields read back exactly as given; only strings that are not UTF-8 are refused, with EncodingError.
#include "FuzzSupport.h"
#include "core/events/HostControl.h"
#include "platform/Text.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

namespace {

// The flag is drawn before the text, so a missing string and an empty one are distinct cases. Once
// the input is used up ConsumeBool gives false, and the remaining optional arguments are left out.
std::optional<std::string> maybeString(FuzzedDataProvider& provider) {
    if (!provider.ConsumeBool())
        return std::nullopt;
    return provider.ConsumeRandomLengthString(64);
}

} // namespace

// The order of the draws decides which bytes become which argument, so moving one changes what
// every saved input means. Strings are taken from the front of the input, flags and integers from
// its end.
TESSARY_FUZZ_TARGET {
    using namespace tessary;
    FuzzedDataProvider provider(data, size);
    const std::string command = provider.ConsumeRandomLengthString(32);
    const auto clientID = maybeString(provider);
    const auto sessionID = maybeString(provider);
    const auto pid = provider.ConsumeBool() ? std::optional(provider.ConsumeIntegral<std::int64_t>()) : std::nullopt;
    const auto allApps = provider.ConsumeBool() ? std::optional(provider.ConsumeBool()) : std::nullopt;
    const auto requestID = maybeString(provider);
    std::optional<std::vector<std::string>> features;
    if (provider.ConsumeBool()) {
        // Engaged before the count is drawn: a count of 0 passes an empty list, which has to read
        // back as [] and not as a missing key.
        features.emplace();
        for (auto count = provider.ConsumeIntegralInRange(0, 4); count > 0; --count)
            features->push_back(provider.ConsumeRandomLengthString(16));
    }

    bool allUTF8 = platform::text::isValidUTF8(command);
    for (const auto* text : {&clientID, &sessionID, &requestID})
        allUTF8 = allUTF8 && (!*text || platform::text::isValidUTF8(**text));
    if (features)
        for (const auto& feature : *features)
            allUTF8 = allUTF8 && platform::text::isValidUTF8(feature);

    std::string line;
    try {
        line = HostControl::encode(command, clientID, sessionID, pid, allApps, requestID, features);
    } catch (const HostControl::EncodingError&) {
        // Validity was worked out before the call, so both directions are checked: a feature
        // "\xff" makes allUTF8 false and has to end here, while valid text ending here breaks the
        // property.
        fuzz::require(!allUTF8, "only text that is not UTF-8 is refused");
        return 0;
    }
    fuzz::require(allUTF8, "text that is not UTF-8 is never written");
    fuzz::require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                  "one line, ended by its only line feed");
    const auto object = nlohmann::json::parse(line);
    fuzz::require(object.is_object() && object.at("command") == command, "the command reads back");
    const auto same = [&](const char* key, const auto& value) {
        // An argument not given must leave no key at all; a key holding null would fail.
        if (!value)
            return !object.contains(key);
        return object.contains(key) && object.at(key) == *value;
    };
    fuzz::require(same("clientId", clientID) && same("sessionId", sessionID) && same("pid", pid) &&
                      same("allApps", allApps) && same("requestId", requestID) && same("features", features),
                  "every argument reads back exactly, and nothing else is written");
    fuzz::require(object.dump() + "\n" == line, "the line is compact JSON with its keys in order");
    return 0;
}
