#pragma once

#include "core/clients/ClientGrantRequest.h"

#include <optional>
#include <string>
#include <variant>

namespace tessary {

// Where the one grant the host tracks stands, as the Clients pane shows it.
class ClientGrantState {
public:
    // Nothing to show.
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // A grant is being sent or awaits its answer.
    struct Pending {
        ClientGrantRequest request;
        bool operator==(const Pending&) const = default;
    };
    // The runtime confirmed and its list shows all apps with foreground.
    struct Succeeded {
        std::string clientID;
        bool operator==(const Succeeded&) const = default;
    };
    // The runtime refused (`code` is its failure code, or "unavailable"), or the client was revoked
    // ("unauthorized").
    struct Failed {
        std::string clientID;
        std::string code;
        bool operator==(const Failed&) const = default;
    };
    // No usable confirmation: a time-out, a line that could not be written, or a list that does not show the grant.
    struct Unconfirmed {
        std::string clientID;
        bool operator==(const Unconfirmed&) const = default;
    };
    using Value = std::variant<Idle, Pending, Succeeded, Failed, Unconfirmed>;

    ClientGrantState() = default;
    static ClientGrantState idle() { return ClientGrantState(Idle{}); }
    static ClientGrantState pending(ClientGrantRequest request) {
        return ClientGrantState(Pending{std::move(request)});
    }
    static ClientGrantState succeeded(std::string clientID) { return ClientGrantState(Succeeded{std::move(clientID)}); }
    static ClientGrantState failed(std::string clientID, std::string code) {
        return ClientGrantState(Failed{std::move(clientID), std::move(code)});
    }
    static ClientGrantState unconfirmed(std::string clientID) {
        return ClientGrantState(Unconfirmed{std::move(clientID)});
    }

    // The case and its payload, for a `std::visit` or a `std::get_if`.
    const Value& value() const { return value_; }

    // The client of every case but `idle`.
    std::optional<std::string> clientID() const;
    bool isPending() const { return std::holds_alternative<Pending>(value_); }
    // The request of a `pending` state, else nullptr.
    const ClientGrantRequest* pendingRequest() const;

    bool operator==(const ClientGrantState&) const = default;

private:
    explicit ClientGrantState(Value value) : value_(std::move(value)) {}

    Value value_;
};

} // namespace tessary
