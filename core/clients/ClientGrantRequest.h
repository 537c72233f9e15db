#pragma once

#include "platform/UUID.h"

#include <string>

namespace tessary {

// One grant of all apps that the host asked the runtime for.
struct ClientGrantRequest {
    std::string clientID;
    // The upper-case UUID text sent as "requestId"; the runtime echoes it in its answer.
    std::string requestID;
    // The service run the request was made in: an answer or a time-out from another run never applies.
    platform::UUID generation;

    bool operator==(const ClientGrantRequest&) const = default;
};

} // namespace tessary
