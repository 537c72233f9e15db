/*
 * Reads the grant state's variant: one accessor visits whichever case is held, the other hands out
 * the request only while a grant is pending.
 */
#include "core/clients/ClientGrantState.h"

namespace tessary {

std::optional<std::string> ClientGrantState::clientID() const {
    struct Visitor {
        std::optional<std::string> operator()(const Idle&) const { return std::nullopt; }
        std::optional<std::string> operator()(const Pending& state) const { return state.request.clientID; }
        std::optional<std::string> operator()(const Succeeded& state) const { return state.clientID; }
        std::optional<std::string> operator()(const Failed& state) const { return state.clientID; }
        std::optional<std::string> operator()(const Unconfirmed& state) const { return state.clientID; }
    };
    return std::visit(Visitor{}, value_);
}

// The pointer leads into the variant itself, so it dangles once the state is assigned anew; copy
// what is needed first.
const ClientGrantRequest* ClientGrantState::pendingRequest() const {
    const Pending* pending = std::get_if<Pending>(&value_);
    return pending == nullptr ? nullptr : &pending->request;
}

} // namespace tessary
