/*
 * Translates between colours and their platform names through one table. The enumeration value is
 * the index into it, which a compile-time check of order and length protects, so colorName() needs
 * no search; namedColor() goes through the entries and compares names exactly.
 */
#include "toolkit/NamedColor.h"

#include <array>
#include <utility>

namespace tessary::toolkit {
namespace {

// Every colour with its name, in the order of the enumeration.
constexpr std::array<std::pair<NamedColor, std::string_view>, 16> names{{
    {NamedColor::label, "labelColor"},
    {NamedColor::secondaryLabel, "secondaryLabelColor"},
    {NamedColor::tertiaryLabel, "tertiaryLabelColor"},
    {NamedColor::quaternaryLabel, "quaternaryLabelColor"},
    {NamedColor::placeholderText, "placeholderTextColor"},
    {NamedColor::controlText, "controlTextColor"},
    {NamedColor::controlBackground, "controlBackgroundColor"},
    {NamedColor::separator, "separatorColor"},
    {NamedColor::clear, "clearColor"},
    {NamedColor::systemRed, "systemRed"},
    {NamedColor::systemGreen, "systemGreen"},
    {NamedColor::systemOrange, "systemOrange"},
    {NamedColor::systemYellow, "systemYellow"},
    {NamedColor::systemBlue, "systemBlue"},
    {NamedColor::link, "linkColor"},
    {NamedColor::controlAccent, "controlAccentColor"},
}};

constexpr bool inEnumerationOrder() {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (std::size_t(names[i].first) != i)
            return false;
    // The loop alone would pass a table that ends early. A colour added after controlAccent has to
    // replace it here, or the length is measured against the wrong last value.
    return std::size_t(NamedColor::controlAccent) + 1 == names.size();
}
static_assert(inEnumerationOrder(), "one name per colour, in the enumeration's order");

} // namespace

std::string_view colorName(NamedColor color) {
    // For example, systemRed has the value 9 and reads the tenth entry.
    return names[std::size_t(color)].second;
}

std::optional<NamedColor> namedColor(std::string_view name) {
    for (const auto& [color, each] : names)
        if (each == name)
            return color;
    return std::nullopt;
}

} // namespace tessary::toolkit
