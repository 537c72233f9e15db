#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::platform {

// Property lists, the format of application packages' Info.plist and of the user defaults: a tree of texts,
// booleans, integers, reals, dates, byte data, arrays and dictionaries, stored as XML or in the binary format.
namespace PropertyList {

struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Date = std::chrono::system_clock::time_point;
// Raw bytes, kept apart from texts.
struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};

struct Value : std::variant<std::string, bool, std::int64_t, double, Date, Data, Array, Dictionary> {
    using variant::variant;
    Value(const char* text) : variant(std::string(text)) {}

    template <typename T> const T* get() const { return std::get_if<T>(this); }
    bool operator==(const Value& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

// The largest property list that is parsed; Info.plist files and user defaults are a few kilobytes.
inline constexpr std::size_t maximumSize = 16 * 1024 * 1024;

// Parses an XML or binary property list (told apart by their first bytes). Nothing when the bytes are not a
// well-formed property list or are larger than maximumSize.
std::optional<Value> parse(std::string_view bytes);

// Serializes `value`. Dates from 1933 to 2069: the binary format keeps their microseconds, XML whole seconds.
std::string toXML(const Value& value);
std::string toBinary(const Value& value);

} // namespace PropertyList
} // namespace tessary::platform
