#pragma once

#include "core/startup/HostProcessIdentity.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// A command-line caller's request that a failed host restart its workers, sent to one host process incarnation.
struct HostFaultRecoveryRequest {
    using UserInfo = std::map<std::string, std::string>;

    // The largest "request" text a receiver decodes, in bytes.
    static constexpr std::size_t maxEncodedBytes = 16'384;

    // A UUID in canonical text, new for each request.
    std::string id;
    // The requesting process.
    HostProcessIdentity sender;
    // The host asked to recover, as its state file records it.
    HostProcessIdentity target;

    // A request with a new identifier.
    static HostFaultRecoveryRequest make(HostProcessIdentity sender, HostProcessIdentity target);

    // Compact JSON with the keys "id", "sender", "target" in that order; nothing when it cannot be encoded (an
    // executable path that is not UTF-8).
    std::optional<std::string> encode() const;
    // Strict decoding of that text; unknown keys are ignored. Throws DecodingError.
    static HostFaultRecoveryRequest decode(std::string_view text);

    // "uid:pid:startTimeMicroseconds" of the target: names the one process incarnation that listens for it.
    std::string targetKey() const { return targetKey(target); }
    static std::string targetKey(const HostProcessIdentity& identity);

    // {"request": JSON text}, or empty when the request cannot be encoded.
    UserInfo payload() const;
    // The request in received user information: "request" must be a text of at most `maxEncodedBytes` bytes that
    // decodes as a request. Anything else gives nothing.
    static std::optional<HostFaultRecoveryRequest> decode(const UserInfo& userInfo);

    // Whether the host `current` may act on this request, given the identity read now for the claimed sender's pid:
    // the request is for this very incarnation, the claimed sender still runs and is who it claims to be, it is
    // another process of the same user running the same executable, and the identifier is a UUID.
    bool isTrusted(const HostProcessIdentity& current, const std::optional<HostProcessIdentity>& actualSender) const;

    bool operator==(const HostFaultRecoveryRequest&) const = default;
};

} // namespace tessary
