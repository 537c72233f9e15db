#include "core/events/HostEvent.h"

#include "core/base/HostFailure.h"
#include "core/base/JSONScanner.h"
#include "platform/UUID.h"

#include <array>
#include <limits>
#include <string_view>

namespace tessary {
namespace {

using namespace std::string_view_literals;

constexpr std::array eventKeys{"event"sv,          "clientId"sv,   "name"sv,      "appIds"sv,     "allApps"sv,
                          "browser"sv,        "foreground"sv, "sessionId"sv, "clientName"sv, "targetTitle"sv,
                          "requestedAppId"sv, "message"sv,    "clients"sv,   "pid"sv,        "requestId"sv,
                          "approved"sv,       "operation"sv};

bool nonEmpty(const std::optional<std::string>& value) {
    return value.has_value() && !value->empty();
}

// What "pair_request" and "grant_request" share: a named client and the scope it asks for.
bool hasClientScope(const HostEvent& event) {
    return nonEmpty(event.clientId) && event.name.has_value() && event.appIds.has_value() && event.browser.has_value();
}

bool hasProcessID(const HostEvent& event) {
    // Process identifiers are 32-bit on every system the runtime reports from; 0 and negative values would address
    // process groups rather than one process.
    return event.pid.has_value() && *event.pid >= 1 && *event.pid <= std::numeric_limits<std::int32_t>::max();
}

bool followsRules(const HostEvent& event) {
    const std::string& name = event.event;
    if (name == "ready")
        return true;
    if (name == "status" || name == "fatal")
        return event.message.has_value();
    if (name == "clients") {
        if (!event.clients.has_value())
            return false;
        // A bad operation rejects the whole event, with the operation check's own error.
        if (event.operation.has_value())
            event.operation->validate();
        return true;
    }
    if (name == "pair_request")
        return hasClientScope(event);
    if (name == "grant_request")
        return event.requestId.has_value() && platform::UUID::parse(*event.requestId).has_value() &&
               hasClientScope(event);
    if (name == "foreground_request")
        return nonEmpty(event.sessionId) && event.clientName.has_value() && event.targetTitle.has_value();
    if (name == "decision_finished")
        return nonEmpty(event.requestId) && event.approved.has_value();
    if (name == "control_begin" || name == "control_end")
        return hasProcessID(event);
    return false;
}

std::vector<ClientRecord> readClients(const json::ObjectReader& reader, const json::Json& array,
                                      const std::string& path) {
    std::vector<ClientRecord> clients;
    clients.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        std::string elementPath = path + "[" + std::to_string(i) + "]";
        if (array[i].is_null())
            throw DecodingError(DecodingError::valueNotFound, elementPath + ": null");
        clients.push_back(ClientRecord::decode(reader, array[i], std::move(elementPath)));
    }
    return clients;
}

HostEvent readEvent(const json::ObjectReader& reader) {
    HostEvent result;
    result.event = reader.requiredString("event");
    result.clientId = reader.optionalString("clientId");
    result.name = reader.optionalString("name");
    result.appIds = reader.optionalStringArray("appIds");
    result.allApps = reader.optionalBool("allApps");
    result.browser = reader.optionalBool("browser");
    result.foreground = reader.optionalBool("foreground");
    result.sessionId = reader.optionalString("sessionId");
    result.clientName = reader.optionalString("clientName");
    result.targetTitle = reader.optionalString("targetTitle");
    result.requestedAppId = reader.optionalString("requestedAppId");
    result.message = reader.optionalString("message");
    if (const json::Json* clients = reader.optionalArray("clients"))
        result.clients = readClients(reader, *clients, reader.pathOf("clients"));
    result.pid = reader.optionalInteger<std::int64_t>("pid");
    result.requestId = reader.optionalString("requestId");
    result.approved = reader.optionalBool("approved");
    if (const json::Json* operation = reader.member("operation"))
        result.operation = ClientGrantOperation::decode(*operation, reader.pathOf("operation"));
    return result;
}

// The control events come with every foreground action of an agent, each waited for; their usual form,
// {"event":"control_begin","pid":123} with either member first and any JSON spacing, is read here directly. Anything
// else, including every line that would not decode, is left to the general decoder (nothing is refused here).
class ControlLineReader {
public:
    explicit ControlLineReader(std::string_view line) : scan_(line) {}

    std::optional<HostEvent> read() {
        HostEvent event;
        scan_.skipSpace();
        if (!scan_.take('{'))
            return std::nullopt;
        for (int member = 0; member < 2; ++member) {
            scan_.skipSpace();
            if (member == 1) {
                if (!scan_.take(','))
                    return std::nullopt;
                scan_.skipSpace();
            }
            if (!event.pid && scan_.literal("\"pid\"")) {
                scan_.skipSpace();
                if (!scan_.take(':'))
                    return std::nullopt;
                scan_.skipSpace();
                // Negative numbers take the general path, which refuses them as process numbers.
                std::int64_t pid = 0;
                if (!scan_.atEnd() && scan_.peek() == '-')
                    return std::nullopt;
                if (!scan_.integer(pid))
                    return std::nullopt;
                event.pid = pid;
            } else if (event.event.empty() && scan_.literal("\"event\"")) {
                scan_.skipSpace();
                if (!scan_.take(':'))
                    return std::nullopt;
                scan_.skipSpace();
                if (scan_.literal("\"control_begin\""))
                    event.event = "control_begin";
                else if (scan_.literal("\"control_end\""))
                    event.event = "control_end";
                else
                    return std::nullopt;
            } else {
                return std::nullopt;
            }
        }
        scan_.skipSpace();
        if (!scan_.take('}'))
            return std::nullopt;
        scan_.skipSpace();
        if (!scan_.atEnd())
            return std::nullopt;
        return event;
    }

private:
    json::Scanner scan_;
};

} // namespace

HostEvent HostEvent::decode(const json::Json& value) {
    return readEvent(json::ObjectReader(value, eventKeys));
}

void HostEvent::validate() const {
    if (!followsRules(*this))
        throw HostFailure(HostFailure::invalidEvent);
}

HostEvent HostEvent::parse(std::string_view bytes) {
    if (std::optional<HostEvent> control = ControlLineReader(bytes).read()) {
        control->validate();
        return std::move(*control);
    }
    // The document is only a step on the way to the record, so its strings are moved rather than copied.
    json::Json document = json::parse(bytes);
    HostEvent result = readEvent(json::ObjectReader::consuming(document, eventKeys));
    result.validate();
    return result;
}

void from_json(const json::Json& value, HostEvent& event) {
    event = HostEvent::decode(value);
}

} // namespace tessary
