/*
 * Decodes UTF-8 one scalar at a time; counting, prefix cutting and validation all loop over that
 * step. nextScalar moves the caller's offset, by a single byte on a fault, so loops over malformed
 * text still end. The case conversions work on bytes alone, without the decoder.
 */
#include "platform/Text.h"

#include <cstdint>

namespace tessary::platform::text {

// `offset` must be below text.size(): the lead byte is read before any length check.
char32_t nextScalar(std::string_view text, std::size_t& offset) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(offset);
    std::size_t length = 0;
    char32_t scalar = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++offset;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, scalar = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, scalar = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, scalar = lead & 0x07, minimum = 0x10000;
    } else {
        ++offset;
        return replacementCharacter;
    }
    // Has to come before the loop below, which reads the continuation bytes without checking the
    // end.
    if (length > text.size() - offset) {
        ++offset;
        return replacementCharacter;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(offset + i) & 0xC0) != 0x80) {
            ++offset;
            return replacementCharacter;
        }
        scalar = (scalar << 6) | (byte(offset + i) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below its
    // minimum 0x80, and so yields two replacement characters, one per byte.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        ++offset;
        return replacementCharacter;
    }
    offset += length;
    return scalar;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count)
        nextScalar(text, offset);
    return count;
}

// Gives the whole size when `text` holds fewer than `count` scalars.
std::size_t prefixBytes(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken)
        nextScalar(text, offset);
    return offset;
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        // A replacement character that was really there takes three bytes; one standing in for a fault takes one.
        if (nextScalar(text, offset) == replacementCharacter && offset - start == 1)
            return false;
    }
    return true;
}

// Bytes of multi-byte sequences fall outside A to Z, so other UTF-8 characters stay intact.
std::string asciiLowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string asciiUppercase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace tessary::platform::text
