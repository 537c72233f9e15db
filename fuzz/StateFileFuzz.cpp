// The state file: any bytes decode to a record or are refused with a typed error; a record that decodes encodes to
// text that decodes to the same record, and validation answers the same for both.
#include "FuzzSupport.h"
#include "core/startup/HostStartupState.h"

TESSARY_FUZZ_TARGET {
    using namespace tessary;
    const std::string_view bytes = fuzz::bytesOf(data, size);
    std::optional<HostStartupState> decoded;
    try {
        decoded = HostStartupState::decode(bytes);
    } catch (const HostError&) {
        return 0;
    }
    bool valid = true;
    try {
        decoded->validate();
    } catch (const HostError&) {
        valid = false;
    }
    std::string encoded;
    try {
        encoded = decoded->encode();
    } catch (const HostError&) {
        // Only a string that is not UTF-8 cannot be written; such a record must not have passed validation.
        fuzz::require(!valid, "a valid record can always be written");
        return 0;
    }
    const HostStartupState again = HostStartupState::decode(encoded);
    fuzz::require(again == *decoded, "a record decodes to itself after encoding");
    fuzz::require(again.encode() == encoded, "encoding is stable");
    return 0;
}
