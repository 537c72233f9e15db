/*
 * Makes random version 4 UUIDs and converts between their sixteen bytes and the 36-character text
 * form. Parsing takes digits of either case but dashes only at their fixed places, and writing
 * gives upper case, so a parsed text may come back in another case.
 */
#include "platform/UUID.h"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace tessary::platform {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isDashPosition(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

} // namespace

UUID::UUID() : bytes_{} {
    std::size_t filled = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the remainder until all are filled.
    while (filled < bytes_.size()) {
        const ssize_t count = getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("no random bytes for a UUID");
        }
        filled += static_cast<std::size_t>(count);
    }
    // The upper bits are overwritten and the rest stay random: 0xAB becomes 0x4B here.
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40); // version 4
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80); // RFC 4122 variant
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t byte = 0;
    // With 36 characters and the dashes in place, the last pair starts at 34, so i + 1 stays
    // inside the text and exactly 16 bytes are stored.
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0 || isDashPosition(i + 1))
            return std::nullopt;
        bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes_[i] >> 4];
        text += digits[bytes_[i] & 0x0F];
    }
    return text;
}

} // namespace tessary::platform
