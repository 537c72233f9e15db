#pragma once

#include "core/base/JSONDecoding.h"

#include <optional>
#include <string>

namespace tessary {

// The runtime's answer to a grant-all-apps request, carried by a "clients" event.
struct ClientGrantOperation {
    // Why the runtime refused. The host shows its own text chosen by `code`; `message` is never shown.
    struct Failure {
        std::string code;
        std::string message;

        static Failure decode(const json::Json& value, std::string path = "error");
        bool operator==(const Failure&) const = default;
    };

    std::string command;
    std::string requestId;
    std::string clientId;
    bool ok = false;
    std::optional<Failure> error = std::nullopt;

    // Strict decoding: every member but "error" is required; unknown members are ignored. Throws DecodingError.
    static ClientGrantOperation decode(const json::Json& value, std::string path = "operation");

    // Throws HostFailure::invalidEvent unless this answers a grant-all-apps request we could have made: the command
    // is "grant_all_apps", the request identifier is a UUID, the client identifier is not empty, and a success
    // carries no error.
    void validate() const;

    bool operator==(const ClientGrantOperation&) const = default;
};

// Lets any nlohmann-based reader decode the records with `value.get<ClientGrantOperation>()`.
void from_json(const json::Json& value, ClientGrantOperation::Failure& failure);
void from_json(const json::Json& value, ClientGrantOperation& operation);

} // namespace tessary
