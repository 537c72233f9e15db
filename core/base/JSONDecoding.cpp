/*
 * Parses JSON and reads typed members out of objects, reporting every mismatch as a DecodingError
 * that names the path of the offending value. A reader wraps one object and may index the expected
 * keys up front; the required… methods find a member, reject a missing or null one, and pass it to
 * the matching …Value method for the type check. In consuming mode, strings are moved out of the
 * document instead of copied.
 */
#include "core/base/JSONDecoding.h"

#include "core/l10n/HostLanguage.h"

#include <cmath>

namespace tessary {

// Code 4865 selects the "missing" wording, and every other code the "incorrect format" one.
std::string DecodingError::description(HostLanguage language) const {
    // The platform's own wording for the two Cocoa codes.
    const bool missing = code() == 4865;
    if (language == HostLanguage::chinese)
        return missing ? "未能读取数据，因为数据缺失。" : "未能读取数据，因为它的格式不正确。";
    return missing ? "The data couldn\u2019t be read because it is missing."
                   : "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}

namespace json {

// Library exceptions are converted here, so callers see malformed input as dataCorrupted with the
// parser's message.
Json parse(std::string_view bytes) {
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception& error) {
        throw DecodingError(DecodingError::dataCorrupted, error.what());
    }
}

ObjectReader::ObjectReader(const Json& value, std::string path) : object_(value), path_(std::move(path)) {
    if (!value.is_object())
        throw DecodingError(DecodingError::typeMismatch, (path_.empty() ? "value" : path_) + ": expected an object");
}

// Walks the object once and stores a pointer to each expected member in the slot of its key. The
// pointers and the key span are not owned, so the document and the key list must outlive the
// reader.
ObjectReader::ObjectReader(const Json& value, std::span<const std::string_view> keys, std::string path)
    : ObjectReader(value, std::move(path)) {
    if (keys.size() > maxIndexedKeys)
        return; // too many to index; every read searches the object instead
    keys_ = keys;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == key) {
                members_[i] = &member;
                break;
            }
        }
    }
}

// Takes a mutable reference because reading strings through this reader empties them in the
// document.
ObjectReader ObjectReader::consuming(Json& value, std::span<const std::string_view> keys, std::string path) {
    ObjectReader reader(value, keys, std::move(path));
    reader.consuming_ = true;
    return reader;
}

// Passes the consuming mode on, so strings deeper in the same document are moved or copied like
// those of the parent.
ObjectReader ObjectReader::nested(const Json& value, std::span<const std::string_view> keys, std::string path) const {
    ObjectReader reader(value, keys, std::move(path));
    reader.consuming_ = consuming_;
    return reader;
}

// Key "name" under path "client" gives "client.name"; at the top level the key stands alone.
std::string ObjectReader::pathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// An indexed key is answered from its slot without searching the object, and nextKey_ is left just
// past the match. Other keys, and all keys of a reader without an index, go through find.
const Json* ObjectReader::search(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            nextKey_ = i + 1;
            return members_[i];
        }
    }
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
}

// Absent and null are told apart: the first throws keyNotFound, the second valueNotFound.
const Json& ObjectReader::required(std::string_view key) const {
    const Json* value = lookup(key);
    if (value == nullptr)
        throw DecodingError(DecodingError::keyNotFound, pathOf(key) + ": missing");
    if (value->is_null())
        throw DecodingError(DecodingError::valueNotFound, pathOf(key) + ": null");
    return *value;
}

std::string ObjectReader::stringValue(const Json& value, std::string_view key) const {
    if (!value.is_string())
        throw DecodingError(DecodingError::typeMismatch, pathOf(key) + ": expected a string");
    // The move leaves the member without its text, so in consuming mode each string should be read
    // only once.
    if (consuming_) // the whole document was handed over as mutable, so this value is too
        return std::move(const_cast<Json&>(value).get_ref<std::string&>());
    return value.get_ref<const std::string&>();
}

bool ObjectReader::boolValue(const Json& value, std::string_view key) const {
    if (!value.is_boolean())
        throw DecodingError(DecodingError::typeMismatch, pathOf(key) + ": expected true or false");
    return value.get<bool>();
}

const Json& ObjectReader::arrayValue(const Json& value, std::string_view key) const {
    if (!value.is_array())
        throw DecodingError(DecodingError::typeMismatch, pathOf(key) + ": expected an array");
    return value;
}

// Errors name the element, as in "args[2]: null". Elements go through stringValue, so a consuming
// reader moves them out too.
std::vector<std::string> ObjectReader::stringArrayValue(const Json& value, std::string_view key) const {
    const Json& array = arrayValue(value, key);
    std::vector<std::string> result;
    result.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const Json& element = array[i];
        if (element.is_null())
            throw DecodingError(DecodingError::valueNotFound, pathOf(key) + "[" + std::to_string(i) + "]: null");
        if (!element.is_string())
            throw DecodingError(DecodingError::typeMismatch,
                                pathOf(key) + "[" + std::to_string(i) + "]: expected a string");
        result.push_back(stringValue(element, key));
    }
    return result;
}

std::string ObjectReader::requiredString(std::string_view key) const {
    return stringValue(required(key), key);
}

bool ObjectReader::requiredBool(std::string_view key) const {
    return boolValue(required(key), key);
}

const Json& ObjectReader::requiredArray(std::string_view key) const {
    return arrayValue(required(key), key);
}

std::vector<std::string> ObjectReader::requiredStringArray(std::string_view key) const {
    return stringArrayValue(required(key), key);
}

// Accepts whole numbers in either notation: 3 and 3.0 both give 3, while 3.5 throws typeMismatch.
// An empty result has one meaning, an integer literal above the signed range such as
// 9223372036854775808; a float outside the range throws instead.
std::optional<std::int64_t> ObjectReader::integral(const Json& value, std::string_view key) const {
    if (value.is_number_integer()) {
        // The size test applies to unsigned storage only, since a signed value already fits.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is the first double above the signed 64-bit range.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0)
            return static_cast<std::int64_t>(number);
    }
    throw DecodingError(DecodingError::typeMismatch, pathOf(key) + ": expected an integer");
}

} // namespace json
} // namespace tessary
