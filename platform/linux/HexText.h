/*
 * Converts between bytes and hexadecimal text, two digits per byte with the high half first. unhex
 * accepts both cases while hex writes lower case, so a round trip normalises upper-case text.
 */
#pragma once

// Bytes as lower-case hexadecimal text and back: the form of keys and digests in trust stores and manifests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

inline std::string hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text;
}

inline int hexDigit(char character) {
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return -1;
}

// The text must have exactly two digits per byte, with no prefix or separators; otherwise the
// result is empty.
template <std::size_t Size> std::optional<std::array<std::uint8_t, Size>> unhex(std::string_view text) {
    if (text.size() != Size * 2)
        return std::nullopt;
    std::array<std::uint8_t, Size> bytes{};
    for (std::size_t i = 0; i < Size; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        // Checked before combining, since -1 would corrupt the byte. For "3c" the halves are 3 and
        // 12, giving 60.
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

} // namespace tessary::platform
