#pragma once

#include "core/clients/ClientGrantOperation.h"
#include "core/clients/ClientGrantRequest.h"
#include "core/clients/ClientGrantState.h"
#include "core/clients/ClientRecord.h"
#include "platform/UUID.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tessary {

// Tracks the one grant of all apps the host has asked for (one at a time, for all clients together) and the
// clients revoked during the current service run. The supervisor resets it at every start and stop, so that an
// answer or a time-out from an earlier run can never change what it shows.
class ClientGrantTracker {
public:
    ClientGrantTracker() = default;

    const ClientGrantState& state() const { return state_; }

    // Starts tracking a grant for `client`, made in the service run `generation`, and returns the request to send.
    // Refuses (nothing) while another grant is pending, for a client revoked in this run, and for a client that
    // has nothing to gain from the grant.
    std::optional<ClientGrantRequest> begin(const ClientRecord& client, const platform::UUID& generation);

    // Applies the runtime's answer carried by a "clients" event, given the visible client list of that event and
    // the current service run. An answer that is not for the pending request (another run, request or client) is
    // ignored. Returns whether the state changed.
    bool receive(const ClientGrantOperation& operation, const std::vector<ClientRecord>& clients,
                 const platform::UUID& generation);

    // The confirmation time of `request` ran out: unconfirmed if it is still the pending one. Also used when the
    // grant line could not be written. Returns whether the state changed.
    bool timeout(const ClientGrantRequest& request);

    // The user revoked `clientID`: it stays hidden and cannot be granted until `reset`, and an outcome shown for it
    // becomes a failure "unauthorized". Returns whether a pending request for it was cancelled.
    bool revoke(const std::string& clientID);

    // `clients` without the revoked ones, in the same order.
    std::vector<ClientRecord> visibleClients(std::vector<ClientRecord> clients) const;

    // Back to idle, with every revocation forgotten.
    void reset();

private:
    ClientGrantState state_;
    std::unordered_set<std::string> revokedClientIDs_;
};

} // namespace tessary
