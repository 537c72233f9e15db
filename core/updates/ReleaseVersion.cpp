/*
 * Parses a strict three-part version and prints it back. Since signs, spaces, leading zeros and
 * extra parts are refused, printing a parsed version gives exactly the text it came from.
 */
#include "core/updates/ReleaseVersion.h"

#include <array>

namespace tessary {

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
    std::array<std::int32_t, 3> numbers{};
    std::size_t index = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // For "1.20.3" the pieces are "1", "20" and "3". A trailing dot leaves an empty last
        // piece, which is refused, and a fourth piece is stopped before it could be stored past
        // the array.
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Nine digits at most, so every piece fits a signed 32-bit number.
        if (index == numbers.size() || piece.empty() || piece.size() > 9)
            return std::nullopt;
        if (piece.size() > 1 && piece.front() == '0')
            return std::nullopt;
        std::int32_t value = 0;
        for (char character : piece) {
            if (character < '0' || character > '9')
                return std::nullopt;
            value = value * 10 + (character - '0');
        }
        numbers[index++] = value;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // Catches too few parts: "1.2" ends with index 2.
    if (index != numbers.size())
        return std::nullopt;
    return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

std::string ReleaseVersion::description() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

} // namespace tessary
