// Property lists (Info.plist, user defaults) in either format: any bytes parse to a value or to nothing; a value
// that parses is written in the binary format, and that parses again to a value written the same way.
#include "FuzzSupport.h"
#include "platform/PropertyList.h"

TESSARY_FUZZ_TARGET {
    using namespace tessary;
    const auto value = platform::PropertyList::parse(fuzz::bytesOf(data, size));
    if (!value)
        return 0;
    const std::string binary = platform::PropertyList::toBinary(*value);
    const auto again = platform::PropertyList::parse(binary);
    fuzz::require(again.has_value(), "what was written parses again");
    fuzz::require(platform::PropertyList::toBinary(*again) == binary, "writing is stable");
    const auto fromXML = platform::PropertyList::parse(platform::PropertyList::toXML(*value));
    fuzz::require(fromXML.has_value(), "the XML form parses too");
    return 0;
}
