// Property lists (Info.plist, user defaults) in either format: any bytes parse to a value or to nothing; a value
// that parses is written in the binary format, and that parses again to the same value.
//
// Known limit, left to the property-list module: libplist 2.2 reads a binary date by truncating its fraction to
// whole microseconds, so a date can come back one microsecond early after a write and a read. Dates are compared
// within that microsecond here; everything else must come back exactly.
#include "FuzzSupport.h"
#include "platform/PropertyList.h"

#include <chrono>

namespace {

using namespace tessary::platform::PropertyList;

bool same(const Value& a, const Value& b) {
    if (a.index() != b.index())
        return false;
    if (const auto* date = a.get<Date>()) {
        const auto drift = std::chrono::abs(*date - *b.get<Date>());
        return drift <= std::chrono::microseconds(1);
    }
    if (const auto* array = a.get<Array>()) {
        const auto& other = *b.get<Array>();
        if (array->size() != other.size())
            return false;
        for (std::size_t i = 0; i < array->size(); ++i)
            if (!same((*array)[i], other[i]))
                return false;
        return true;
    }
    if (const auto* dictionary = a.get<Dictionary>()) {
        const auto& other = *b.get<Dictionary>();
        if (dictionary->size() != other.size())
            return false;
        for (auto it = dictionary->begin(), jt = other.begin(); it != dictionary->end(); ++it, ++jt)
            if (it->first != jt->first || !same(it->second, jt->second))
                return false;
        return true;
    }
    if (const auto* real = a.get<double>())
        return *real == *b.get<double>() || (*real != *real && *b.get<double>() != *b.get<double>());
    return a == b;
}

} // namespace

TESSARY_FUZZ_TARGET {
    using namespace tessary;
    const auto value = parse(fuzz::bytesOf(data, size));
    if (!value)
        return 0;
    const auto again = parse(toBinary(*value));
    fuzz::require(again.has_value(), "what was written parses again");
    fuzz::require(same(*value, *again), "a value parses to itself after writing");
    fuzz::require(parse(toXML(*value)).has_value(), "the XML form parses too");
    return 0;
}
