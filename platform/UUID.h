#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// A 128-bit universally unique identifier. New ones are random (version 4); text is the canonical
// 8-4-4-4-12 form in upper case, and parsing accepts either case.
class UUID {
public:
    UUID(); // a new random identifier
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    static std::optional<UUID> parse(std::string_view text);

    std::string string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    bool operator==(const UUID&) const = default;
    auto operator<=>(const UUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_;
};

} // namespace tessary::platform

template <> struct std::hash<tessary::platform::UUID> {
    std::size_t operator()(const tessary::platform::UUID& uuid) const noexcept {
        std::size_t value = 0;
        for (std::uint8_t byte : uuid.bytes())
            value = value * 131 + byte;
        return value;
    }
};
