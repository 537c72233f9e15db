#pragma once

#include "core/base/HostError.h"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// A JSON document that could not be decoded into a record. Callers report it in the platform's Cocoa error domain:
// 4864 for malformed or mistyped data, 4865 for a missing key or value.
class DecodingError : public HostError {
public:
    enum Kind { dataCorrupted, typeMismatch, keyNotFound, valueNotFound };

    DecodingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    // Where and what went wrong, for tests and diagnostics; never shown to the user.
    const std::string& detail() const { return detail_; }

    std::string domain() const override { return "NSCocoaErrorDomain"; }
    long code() const override { return kind_ == keyNotFound || kind_ == valueNotFound ? 4865 : 4864; }
    std::string description(HostLanguage language) const override;
    using HostError::description;

private:
    Kind kind_;
    std::string detail_;
};

namespace json {

using Json = nlohmann::json;

// Parses one JSON document; anything that is not exactly one JSON value (trailing whitespace allowed) is
// `dataCorrupted`.
Json parse(std::string_view bytes);

// Strict, typed access to the members of one JSON object, the way a record decoder reads it: a member that is
// missing or null is absent, a member of the wrong JSON type is a `typeMismatch`, unknown members are ignored.
class ObjectReader {
public:
    // `path` names the object in error details ("clients[2]"). A value that is not an object is a `typeMismatch`.
    explicit ObjectReader(const Json& value, std::string path = "");
    // For records decoded in bulk (runtime events, client lists): one pass over the object picks out the members
    // named in `keys`, so that reading many optional members costs no tree search each. `keys` must outlive the
    // reader; other keys can still be read.
    ObjectReader(const Json& value, std::span<const std::string_view> keys, std::string path = "");
    // A reader that moves strings out of `value` instead of copying them, for a caller that discards the document
    // after decoding it; read strings are left empty. Readers made with `nested` move too.
    static ObjectReader consuming(Json& value, std::span<const std::string_view> keys, std::string path = "");
    // A reader of `value`, an object inside this reader's object (a member or an array element), that consumes
    // when this one does.
    ObjectReader nested(const Json& value, std::span<const std::string_view> keys, std::string path) const;

    bool has(std::string_view key) const { return member(key) != nullptr; }

    // The optional readers are inline: with a key table, an absent member costs a few instructions, which matters
    // for records with many optional members of which few are present.
    std::string requiredString(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const {
        const Json* value = member(key);
        if (value == nullptr)
            return std::nullopt;
        return stringValue(*value, key);
    }
    bool requiredBool(std::string_view key) const;
    std::optional<bool> optionalBool(std::string_view key) const {
        const Json* value = member(key);
        if (value == nullptr)
            return std::nullopt;
        return boolValue(*value, key);
    }
    std::vector<std::string> requiredStringArray(std::string_view key) const;
    std::optional<std::vector<std::string>> optionalStringArray(std::string_view key) const {
        const Json* value = member(key);
        if (value == nullptr)
            return std::nullopt;
        return stringArrayValue(*value, key);
    }

    // An integral JSON number that fits `Integer`; a fraction, a string or an out-of-range value is a
    // `typeMismatch`. A number written with a fraction part of zero (4.0) counts as integral.
    template <typename Integer> Integer requiredInteger(std::string_view key) const {
        return integerValue<Integer>(required(key), key);
    }
    template <typename Integer> std::optional<Integer> optionalInteger(std::string_view key) const {
        const Json* value = member(key);
        if (value == nullptr)
            return std::nullopt;
        return integerValue<Integer>(*value, key);
    }

    // The member itself, present and non-null, or nullptr / a `keyNotFound` error.
    const Json* member(std::string_view key) const {
        const Json* value = lookup(key);
        return value == nullptr || value->is_null() ? nullptr : value;
    }
    const Json& required(std::string_view key) const;
    // A present member must be an array; its elements are left to the caller.
    const Json* optionalArray(std::string_view key) const {
        const Json* value = member(key);
        return value == nullptr ? nullptr : &arrayValue(*value, key);
    }
    const Json& requiredArray(std::string_view key) const;

    std::string pathOf(std::string_view key) const;

private:
    template <typename Integer> Integer integerValue(const Json& value, std::string_view key) const {
        const std::optional<std::int64_t> number = integral(value, key);
        using Limits = std::numeric_limits<Integer>;
        if constexpr (std::is_unsigned_v<Integer>) {
            if (value.is_number_unsigned() && value.get<std::uint64_t>() <= Limits::max())
                return static_cast<Integer>(value.get<std::uint64_t>());
            if (number && *number >= 0 && static_cast<std::uint64_t>(*number) <= Limits::max())
                return static_cast<Integer>(*number);
        } else {
            if (number && *number >= static_cast<std::int64_t>(Limits::min()) &&
                *number <= static_cast<std::int64_t>(Limits::max()))
                return static_cast<Integer>(*number);
        }
        throw DecodingError(DecodingError::typeMismatch, pathOf(key) + ": number out of range");
    }
    // The value as a signed 64-bit integer when it is one; nothing when it is integral but too large for it.
    std::optional<std::int64_t> integral(const Json& value, std::string_view key) const;
    // The member as stored, null included; nullptr when the key is missing. Decoders read their members in the
    // order of their key table, and the compiler gives equal key literals one address, so the next entry of the
    // table is almost always the one and is recognised without comparing text.
    const Json* lookup(std::string_view key) const {
        if (nextKey_ < keys_.size() && keys_[nextKey_].data() == key.data() && keys_[nextKey_].size() == key.size())
            return members_[nextKey_++];
        return search(key);
    }
    const Json* search(std::string_view key) const;
    std::string stringValue(const Json& value, std::string_view key) const;
    bool boolValue(const Json& value, std::string_view key) const;
    const Json& arrayValue(const Json& value, std::string_view key) const;
    std::vector<std::string> stringArrayValue(const Json& value, std::string_view key) const;

    static constexpr std::size_t maxIndexedKeys = 24;

    const Json& object_;
    std::string path_;
    bool consuming_ = false;
    std::span<const std::string_view> keys_;
    std::array<const Json*, maxIndexedKeys> members_{};
    mutable std::size_t nextKey_ = 0;
};

} // namespace json
} // namespace tessary
