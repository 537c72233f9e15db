#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// A release's version: exactly three decimal numbers joined by dots. The strict syntax keeps the installer from
// ever comparing a pre-release or build label as if it were a release.
struct ReleaseVersion {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;

    // Nothing unless `text` is three pieces of 1 to 9 ASCII digits without a leading zero ("0" alone is fine).
    static std::optional<ReleaseVersion> parse(std::string_view text);

    // "major.minor.patch"
    std::string description() const;

    bool operator==(const ReleaseVersion&) const = default;
    auto operator<=>(const ReleaseVersion&) const = default;
};

} // namespace tessary
