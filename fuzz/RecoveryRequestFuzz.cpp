// Fault-recovery payloads as another process sends them: any text decodes to a request or is refused with a typed
// error; a request that decodes encodes to text that decodes to the same request.
#include "FuzzSupport.h"
#include "core/startup/HostFaultRecoveryRequest.h"

TESSARY_FUZZ_TARGET {
    using namespace tessary;
    const std::string text(fuzz::bytesOf(data, size));
    const auto received = HostFaultRecoveryRequest::decode(HostFaultRecoveryRequest::UserInfo{{"request", text}});
    std::optional<HostFaultRecoveryRequest> decoded;
    try {
        decoded = HostFaultRecoveryRequest::decode(std::string_view(text));
    } catch (const HostError&) {
        fuzz::require(!received, "received information decodes only when its text does");
        return 0;
    }
    fuzz::require(received.has_value() == (text.size() <= HostFaultRecoveryRequest::maxEncodedBytes),
                  "received information decodes when its text does and is within the bound");
    const auto encoded = decoded->encode();
    if (!encoded)
        return 0; // an executable path that is not UTF-8
    const auto again = HostFaultRecoveryRequest::decode(std::string_view(*encoded));
    fuzz::require(again.id == decoded->id && again.sender == decoded->sender && again.target == decoded->target,
                  "a request decodes to itself after encoding");
    fuzz::require(again.encode() == encoded, "encoding is stable");
    return 0;
}
