#pragma once

#include "core/base/JSONDecoding.h"
#include "core/clients/ClientGrantOperation.h"
#include "core/clients/ClientRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// One event line of the runtime, decoded and checked against the rules of its event name. The JSON key of every
// field is the field's name; every field but `event` is optional, and JSON null counts as absent.
// Fields default to absent, so events can be written with designated initializers.
struct HostEvent {
    std::string event = {};
    std::optional<std::string> clientId = std::nullopt;
    std::optional<std::string> name = std::nullopt;
    std::optional<std::vector<std::string>> appIds = std::nullopt;
    std::optional<bool> allApps = std::nullopt;
    std::optional<bool> browser = std::nullopt;
    std::optional<bool> foreground = std::nullopt;
    std::optional<std::string> sessionId = std::nullopt;
    std::optional<std::string> clientName = std::nullopt;
    std::optional<std::string> targetTitle = std::nullopt;
    std::optional<std::string> requestedAppId = std::nullopt;
    std::optional<std::string> message = std::nullopt;
    std::optional<std::vector<ClientRecord>> clients = std::nullopt;
    std::optional<std::int64_t> pid = std::nullopt;
    std::optional<std::string> requestId = std::nullopt;
    std::optional<bool> approved = std::nullopt;
    std::optional<ClientGrantOperation> operation = std::nullopt;

    // Decodes one line and applies the rules of its event name. A line that does not decode throws the
    // DecodingError unchanged; a rule that fails, or an unknown event name, throws HostFailure::invalidEvent.
    // The event is returned exactly as sent: nothing is trimmed or normalised.
    static HostEvent parse(std::string_view bytes);

    // Strict decoding without the event rules: strings, true/false, an integral `pid`, arrays where the record
    // says so. Unknown keys are ignored. Throws DecodingError.
    static HostEvent decode(const json::Json& value);

    // The rules of the event name, as `parse` applies them.
    void validate() const;

    bool operator==(const HostEvent&) const = default;
};

// Lets any nlohmann-based reader decode an event with `value.get<HostEvent>()`; the event rules are not applied.
void from_json(const json::Json& value, HostEvent& event);

} // namespace tessary
