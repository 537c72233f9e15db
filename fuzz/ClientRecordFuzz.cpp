// Client records as the runtime sends them: any JSON value decodes to a record or is refused with DecodingError;
// a record's answers about its grant are consistent, and its short identifier is a whole-character prefix.
#include "FuzzSupport.h"
#include "core/clients/ClientRecord.h"
#include "platform/Text.h"

TESSARY_FUZZ_TARGET {
    using namespace tessary;
    const auto value = json::Json::parse(fuzz::bytesOf(data, size), nullptr, false);
    if (value.is_discarded())
        return 0;
    std::optional<ClientRecord> record;
    try {
        record = ClientRecord::decode(value);
    } catch (const HostError&) {
        return 0;
    }
    fuzz::require(ClientRecord::decode(value) == *record, "decoding is deterministic");
    fuzz::require(!record->hasAllAppsAccess() || record->hasDesktopAccess(), "all apps is desktop access too");
    fuzz::require(record->hasSameGrant(*record), "a grant equals itself");
    const std::string shortID = ClientRecord::shortID(record->id);
    fuzz::require(record->id.starts_with(shortID) && platform::text::scalarCount(shortID) <= 8 &&
                      (shortID.size() == record->id.size() || platform::text::scalarCount(shortID) == 8),
                  "the short identifier is the first eight characters");
    return 0;
}
