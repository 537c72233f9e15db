// Update check and download results from the command-line updater: any bytes decode to a result or are refused
// with a typed error; decoding is deterministic, a check's latest version is always a release version (it names
// folders), and a release page is only ever one of the project's own.
#include "FuzzSupport.h"
#include "core/updates/ReleaseVersion.h"
#include "core/updates/UpdateRecords.h"

TESSARY_FUZZ_TARGET {
    using namespace tessary;
    if (size < 1)
        return 0;
    const std::string_view bytes = fuzz::bytesOf(data + 1, size - 1);
    try {
        if (data[0] & 1) {
            const UpdateDownload download = UpdateDownload::parse(bytes);
            fuzz::require(UpdateDownload::parse(bytes) == download, "decoding is deterministic");
        } else {
            const UpdateCheck check = UpdateCheck::parse(bytes);
            fuzz::require(UpdateCheck::parse(bytes) == check, "decoding is deterministic");
            fuzz::require(ReleaseVersion::parse(check.latest).has_value(), "the latest version is a release version");
            if (const auto page = check.releasePage())
                fuzz::require(page->starts_with(UpdateCheck::releasePagePrefix) && *page == check.url,
                              "a release page is the project's own");
        }
    } catch (const HostError&) {
    }
    return 0;
}
