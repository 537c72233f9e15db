// Release versions from update results: any text parses to a version or to nothing; a version describes itself as
// the text it came from (the syntax has one spelling per version), and that text parses back to it.
#include "FuzzSupport.h"
#include "core/updates/ReleaseVersion.h"

TESSARY_FUZZ_TARGET {
    using namespace tessary;
    const std::string_view text = fuzz::bytesOf(data, size);
    const auto version = ReleaseVersion::parse(text);
    if (!version)
        return 0;
    fuzz::require(version->major >= 0 && version->minor >= 0 && version->patch >= 0, "parts are not negative");
    fuzz::require(version->description() == text, "a version is spelt one way");
    fuzz::require(ReleaseVersion::parse(version->description()) == version, "the description parses back");
    return 0;
}
