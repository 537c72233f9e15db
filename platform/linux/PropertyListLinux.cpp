#include "platform/PropertyList.h"
#include "platform/Text.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <plist/plist.h>

// Property lists through libplist, which reads and writes both the XML and the binary format. Linking it costs
// nothing measurable at process start (it needs only the C library), so it is linked like any other library.

namespace tessary::platform::PropertyList {
namespace {

// libplist keeps dates as seconds and microseconds since 2001-01-01 00:00:00 UTC.
constexpr std::int64_t referenceEpoch = 978307200;
// How deep arrays and dictionaries may nest before a file is taken for hostile; real lists nest a few levels.
constexpr int maximumDepth = 64;

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, PlistDeleter>;

std::string takeText(char* text) {
    std::string value = text != nullptr ? text : "";
    std::free(text);
    return value;
}

std::optional<Value> convert(plist_t node, int depth) {
    if (node == nullptr || depth > maximumDepth)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        // The library keeps strings NUL-terminated and cannot hold a NUL inside one; its copying accessor answers
        // such a string with a failed assertion that ends the process. No well-formed property list has one.
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (text == nullptr || std::strlen(text) != length)
            return std::nullopt;
        // Texts are Unicode; bytes that are not UTF-8 could not be written back as they were read.
        if (!text::isValidUTF8(std::string_view(text, static_cast<std::size_t>(length))))
            return std::nullopt;
        return Value(std::string(text, static_cast<std::size_t>(length)));
    }
    case PLIST_BOOLEAN: {
        std::uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return Value(flag != 0);
    }
    case PLIST_UINT: {
        std::uint64_t number = 0;
        plist_get_uint_val(node, &number);
        // Negative integers arrive as their two's complement.
        return Value(static_cast<std::int64_t>(number));
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return Value(number);
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // libplist cuts a date toward its reference moment and hands out the size of the fraction: 1.25 s before
        // 2001 comes out as -1 s and 250000 µs, which would read as 0.75 s before it. (The second right before
        // 2001, whose sign it loses, is refused when the list is read, and never written.)
        const std::int64_t fraction = seconds < 0 ? -std::int64_t{microseconds} : std::int64_t{microseconds};
        return Value(Date(std::chrono::microseconds((referenceEpoch + seconds) * 1000000LL + fraction)));
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        Data data{std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0)};
        std::free(bytes);
        return Value(std::move(data));
    }
    case PLIST_ARRAY: {
        Array array;
        const std::uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            auto item = convert(plist_array_get_item(node, i), depth + 1);
            if (!item)
                return std::nullopt;
            array.push_back(std::move(*item));
        }
        return Value(std::move(array));
    }
    case PLIST_DICT: {
        Dictionary dictionary;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            if (item == nullptr) {
                std::free(key);
                break;
            }
            std::string name = takeText(key);
            if (!text::isValidUTF8(name)) {
                std::free(iterator);
                return std::nullopt;
            }
            auto converted = convert(item, depth + 1);
            if (!converted) {
                std::free(iterator);
                return std::nullopt;
            }
            dictionary.insert_or_assign(std::move(name), std::move(*converted));
        }
        std::free(iterator);
        return Value(std::move(dictionary));
    }
    default:
        // Keys appear only inside dictionaries; archiver UIDs have no place in the files read here.
        return std::nullopt;
    }
}

plist_t build(const Value& value) {
    return std::visit(
        [](const auto& item) -> plist_t {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return plist_new_string(item.c_str());
            } else if constexpr (std::is_same_v<T, bool>) {
                return plist_new_bool(item ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return plist_new_uint(static_cast<std::uint64_t>(item));
            } else if constexpr (std::is_same_v<T, double>) {
                return plist_new_real(item);
            } else if constexpr (std::is_same_v<T, Date>) {
                auto since = std::chrono::floor<std::chrono::microseconds>(item).time_since_epoch().count() -
                             referenceEpoch * 1000000LL;
                // Within the second before 2001 libplist would read the date back after 2001 (see the reader):
                // there the date keeps its whole second only, as in XML.
                if (since > -1000000LL && since < 0)
                    since = -1000000LL;
                const auto seconds = static_cast<std::int64_t>(std::floor(static_cast<double>(since) / 1e6));
                return plist_new_date(static_cast<std::int32_t>(seconds),
                                      static_cast<std::int32_t>(since - seconds * 1000000LL));
            } else if constexpr (std::is_same_v<T, Data>) {
                return plist_new_data(item.bytes.data(), item.bytes.size());
            } else if constexpr (std::is_same_v<T, Array>) {
                plist_t array = plist_new_array();
                for (const Value& element : item)
                    plist_array_append_item(array, build(element));
                return array;
            } else {
                plist_t dictionary = plist_new_dict();
                for (const auto& [key, element] : item)
                    plist_dict_set_item(dictionary, key.c_str(), build(element));
                return dictionary;
            }
        },
        static_cast<const Value::variant&>(value));
}

// libplist parses and frees nested containers recursively, so a file nested deeply enough would overflow the stack
// before any check of ours ran. These scans bound the nesting before libplist sees the bytes.

// The deepest nesting of <array> and <dict> elements in an XML property list.
bool xmlNestingWithinLimit(std::string_view text) {
    int depth = 0;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at + 1);
        if (rest.starts_with("!--") || rest.starts_with("![CDATA[")) {
            const std::size_t end = text.find(rest.starts_with("!--") ? "-->" : "]]>", at);
            if (end == std::string_view::npos)
                return true; // unterminated: libplist refuses it without nesting further
            at = end + 3;
            continue;
        }
        const bool closing = rest.starts_with('/');
        const std::string_view name = closing ? rest.substr(1) : rest;
        const std::size_t nameLength = name.starts_with("array") ? 5 : name.starts_with("dict") ? 4 : 0;
        const std::size_t end = text.find('>', at);
        if (end == std::string_view::npos)
            return true;
        if (nameLength > 0 && name.size() > nameLength &&
            (name[nameLength] == '>' || name[nameLength] == '/' ||
             std::isspace(static_cast<unsigned char>(name[nameLength])))) {
            if (closing)
                --depth;
            else if (text[end - 1] != '/' && ++depth > maximumDepth)
                return false;
        }
        at = end + 1;
    }
    return true;
}

// A bound on the nesting of a binary property list: no path from the top object can pass through more containers
// (arrays, sets, dictionaries) than the file holds, and libplist refuses a path that comes back to one.
bool textHoldsNul(std::string_view bytes, std::size_t offset, std::size_t end);

// libplist hands a date out as 32-bit seconds from 2001, silently wrapping any other: such a date (before 1933 or
// after 2069, or not a number) would come back as another one, so the list is refused instead. So is a date within
// the second before 2001, which it hands out as a date after 2001.
bool dateRepresentable(std::uint64_t bits) {
    double seconds = 0;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds >= -2147483648.0 && seconds < 2147483648.0 && !(seconds > -1.0 && seconds < 0.0);
}

bool binaryContainersWithinLimit(std::string_view bytes) {
    constexpr std::size_t trailerSize = 32;
    constexpr std::size_t maximumContainers = 4096;
    if (bytes.size() < 8 + trailerSize)
        return true; // too short to be valid; libplist refuses it
    const auto byteAt = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const auto integerAt = [&](std::size_t index, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = (value << 8) | byteAt(index + i);
        return value;
    };
    const std::size_t trailer = bytes.size() - trailerSize;
    const std::size_t offsetSize = byteAt(trailer + 6);
    const std::uint64_t objects = integerAt(trailer + 8, 8);
    const std::uint64_t table = integerAt(trailer + 24, 8);
    if (offsetSize == 0 || offsetSize > 8 || table >= trailer || objects > (trailer - table) / offsetSize)
        return true; // malformed; libplist refuses it
    std::size_t containers = 0;
    for (std::uint64_t i = 0; i < objects; ++i) {
        const std::uint64_t offset = integerAt(static_cast<std::size_t>(table + i * offsetSize), offsetSize);
        if (offset >= trailer)
            continue;
        const unsigned kind = byteAt(static_cast<std::size_t>(offset)) >> 4;
        if ((kind == 0xA || kind == 0xC || kind == 0xD) && ++containers > maximumContainers)
            return false;
        if ((kind == 0x5 || kind == 0x6) && textHoldsNul(bytes, static_cast<std::size_t>(offset), trailer))
            return false;
        if (byteAt(static_cast<std::size_t>(offset)) == 0x33 && offset + 9 <= trailer &&
            !dateRepresentable(integerAt(static_cast<std::size_t>(offset) + 1, 8)))
            return false;
    }
    return true;
}

// Whether the ASCII or UTF-16 text object at `offset` holds a NUL character. libplist keeps texts NUL-terminated
// and ends the process with a failed assertion when it hands out a key or string that holds one.
bool textHoldsNul(std::string_view bytes, std::size_t offset, std::size_t end) {
    const auto byteAt = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const std::size_t unit = (byteAt(offset) >> 4) == 0x6 ? 2 : 1;
    std::uint64_t count = byteAt(offset) & 0xF;
    std::size_t position = offset + 1;
    if (count == 0xF) {
        // The length follows as an integer object.
        if (position >= end || (byteAt(position) >> 4) != 0x1 || (byteAt(position) & 0xF) > 3)
            return false; // malformed; libplist refuses it
        const std::size_t size = std::size_t(1) << (byteAt(position) & 0xF);
        if (size > end - position - 1)
            return false;
        count = 0;
        for (std::size_t i = 0; i < size; ++i)
            count = (count << 8) | byteAt(position + 1 + i);
        position += 1 + size;
    }
    if (count > (end - position) / unit)
        return false; // malformed; libplist refuses it
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = position + static_cast<std::size_t>(i) * unit;
        if (byteAt(at) == 0 && (unit == 1 || byteAt(at + 1) == 0))
            return true;
    }
    return false;
}

// Whether XML text holds a NUL character, as a byte or as a character reference ("&#0;", "&#x00;").
bool xmlHoldsNul(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos)
        return true;
    for (std::size_t at = bytes.find("&#"); at != std::string_view::npos; at = bytes.find("&#", at + 2)) {
        std::size_t digits = at + 2;
        if (digits < bytes.size() && (bytes[digits] == 'x' || bytes[digits] == 'X'))
            ++digits;
        std::size_t end = digits;
        while (end < bytes.size() && bytes[end] == '0')
            ++end;
        if (end > digits && end < bytes.size() && bytes[end] == ';')
            return true;
    }
    return false;
}

} // namespace

std::optional<Value> parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > maximumSize)
        return std::nullopt;
    plist_t root = nullptr;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    if (plist_is_binary(bytes.data(), length)) {
        if (!binaryContainersWithinLimit(bytes))
            return std::nullopt;
        plist_from_bin(bytes.data(), length, &root);
    } else {
        if (!xmlNestingWithinLimit(bytes) || xmlHoldsNul(bytes))
            return std::nullopt;
        plist_from_xml(bytes.data(), length, &root);
    }
    const Node owner(root);
    return convert(root, 0);
}

std::string toXML(const Value& value) {
    const Node root(build(value));
    char* text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(root.get()), &text, &length);
    std::string out(text != nullptr ? text : "", text != nullptr ? length : 0);
    plist_to_xml_free(text);
    return out;
}

std::string toBinary(const Value& value) {
    const Node root(build(value));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(root.get()), &bytes, &length);
    std::string out(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    plist_to_bin_free(bytes);
    return out;
}

} // namespace tessary::platform::PropertyList
