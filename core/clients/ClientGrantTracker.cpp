/*
 * Moves one grant from pending to an outcome and keeps a set of revoked client ids beside it. A
 * request starts in begin, and then an answer, a time-out or a revocation settles it, whichever
 * comes first. Later arrivals find nothing pending and change nothing, except that a revocation
 * also overwrites an outcome already shown for that client.
 */
#include "core/clients/ClientGrantTracker.h"

#include <algorithm>

namespace tessary {

std::optional<ClientGrantRequest> ClientGrantTracker::begin(const ClientRecord& client,
                                                            const platform::UUID& generation) {
    // Only a pending grant blocks; a settled outcome is simply replaced by the new request.
    if (state_.isPending())
        return std::nullopt;
    if (revokedClientIDs_.contains(client.id) || !client.canGrantAllApps())
        return std::nullopt;
    ClientGrantRequest request{client.id, platform::UUID().string(), generation};
    state_ = ClientGrantState::pending(request);
    return request;
}

bool ClientGrantTracker::receive(const ClientGrantOperation& operation, const std::vector<ClientRecord>& clients,
                                 const platform::UUID& generation) {
    const ClientGrantRequest* pending = state_.pendingRequest();
    if (pending == nullptr)
        return false;
    if (pending->generation != generation || pending->requestID != operation.requestId ||
        pending->clientID != operation.clientId)
        return false;

    // Copied because assigning the state below destroys the request that `pending` points to.
    std::string clientID = pending->clientID;
    if (operation.ok) {
        // Success is believed only when the list shows the grant itself; a record with the same id but without both
        // flags is no proof, and a later one may still be.
        const bool shown = std::any_of(clients.begin(), clients.end(), [&](const ClientRecord& client) {
            return client.id == clientID && client.allApps.value_or(false) && client.foreground.value_or(false);
        });
        state_ = shown ? ClientGrantState::succeeded(std::move(clientID))
                       : ClientGrantState::unconfirmed(std::move(clientID));
    } else {
        // A refusal without error details still needs a code: ok false and no error gives
        // "unavailable".
        std::string code = operation.error ? operation.error->code : "unavailable";
        state_ = ClientGrantState::failed(std::move(clientID), std::move(code));
    }
    return true;
}

bool ClientGrantTracker::timeout(const ClientGrantRequest& request) {
    const ClientGrantRequest* pending = state_.pendingRequest();
    // All three fields must match, so a late timer for an earlier request to the same client
    // leaves a newer one pending.
    if (pending == nullptr || *pending != request)
        return false;
    state_ = ClientGrantState::unconfirmed(request.clientID);
    return true;
}

bool ClientGrantTracker::revoke(const std::string& clientID) {
    revokedClientIDs_.insert(clientID);
    const ClientGrantRequest* pending = state_.pendingRequest();
    // Worked out before the state is replaced, since `pending` dangles afterwards.
    const bool cancelled = pending != nullptr && pending->clientID == clientID;
    if (state_.clientID() == clientID)
        state_ = ClientGrantState::failed(clientID, "unauthorized");
    return cancelled;
}

std::vector<ClientRecord> ClientGrantTracker::visibleClients(std::vector<ClientRecord> clients) const {
    if (!revokedClientIDs_.empty())
        std::erase_if(clients, [&](const ClientRecord& client) { return revokedClientIDs_.contains(client.id); });
    return clients;
}

void ClientGrantTracker::reset() {
    // An answer or time-out arriving after this finds no pending request and returns false.
    state_ = ClientGrantState::idle();
    revokedClientIDs_.clear();
}

} // namespace tessary
