/*
 * Carries a fault recovery request from one process to another as JSON text inside a string map.
 * The sending side goes through `make` and `payload`; the receiving side decodes the map and then
 * asks `isTrusted`. Decoding checks only the form of the text, so a decoded request is no more
 * than a claim until `isTrusted` has compared it with identities the receiver obtained itself.
 */
#include "core/startup/HostFaultRecoveryRequest.h"

#include "core/base/JSONDecoding.h"
#include "platform/UUID.h"

#include <nlohmann/json.hpp>

namespace tessary {

HostFaultRecoveryRequest HostFaultRecoveryRequest::make(HostProcessIdentity sender, HostProcessIdentity target) {
    return HostFaultRecoveryRequest{platform::UUID().string(), std::move(sender), std::move(target)};
}

std::optional<std::string> HostFaultRecoveryRequest::encode() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["id"] = id;
    object["sender"] = sender.toJSON();
    object["target"] = target.toJSON();
    // `dump` throws type_error when a string is not valid UTF-8.
    try {
        return object.dump();
    } catch (const nlohmann::ordered_json::type_error&) {
        return std::nullopt;
    }
}

HostFaultRecoveryRequest HostFaultRecoveryRequest::decode(std::string_view text) {
    const json::Json document = json::parse(text);
    const json::ObjectReader reader(document);
    HostFaultRecoveryRequest request;
    request.id = reader.requiredString("id");
    request.sender = HostProcessIdentity::fromJSON(reader.required("sender"), "sender");
    request.target = HostProcessIdentity::fromJSON(reader.required("target"), "target");
    return request;
}

// The start time keeps a reused pid apart: "501:42:1000" and "501:42:2000" are two different
// processes.
std::string HostFaultRecoveryRequest::targetKey(const HostProcessIdentity& identity) {
    return std::to_string(identity.uid) + ":" + std::to_string(identity.pid) + ":" +
           std::to_string(identity.startTimeMicroseconds);
}

HostFaultRecoveryRequest::UserInfo HostFaultRecoveryRequest::payload() const {
    auto text = encode();
    if (!text)
        return {};
    return {{"request", std::move(*text)}};
}

std::optional<HostFaultRecoveryRequest> HostFaultRecoveryRequest::decode(const UserInfo& userInfo) {
    const auto found = userInfo.find("request");
    // The size is checked before parsing, so an oversized text never reaches the JSON parser.
    // Exactly 16384 bytes still pass.
    if (found == userInfo.end() || found->second.size() > maxEncodedBytes)
        return std::nullopt;
    try {
        return decode(std::string_view(found->second));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// An empty `actualSender` never equals `sender`, so a request whose sender has already exited is
// refused. The comparison with `target` covers the start time too, which refuses a request meant
// for an earlier host under the same pid.
bool HostFaultRecoveryRequest::isTrusted(const HostProcessIdentity& current,
                                         const std::optional<HostProcessIdentity>& actualSender) const {
    return target == current && actualSender == sender && sender.pid != current.pid && sender.uid == current.uid &&
           sender.executable == current.executable && platform::UUID::parse(id).has_value();
}

} // namespace tessary
