#pragma once

#include <optional>
#include <string_view>

namespace tessary::toolkit {

// The platform's named colours that views are drawn in: a label's text, a button's or an image's tint, a table's
// background, a view's own background and border. A view holds one of these, never a free-form name, so automation
// reports only names of this table and a picture of the window knows how each of them looks.
enum class NamedColor {
    label,
    secondaryLabel,
    tertiaryLabel,
    quaternaryLabel,
    placeholderText,
    controlText,
    controlBackground,
    separator,
    clear,
    systemRed,
    systemGreen,
    systemOrange,
    systemYellow,
    systemBlue,
    link,
    controlAccent,
};

// The platform's name of `color`, as automation reports it: "labelColor", "secondaryLabelColor", "systemRed", …
std::string_view colorName(NamedColor color);
// The colour that `name` names; none for a name that is not one of the table.
std::optional<NamedColor> namedColor(std::string_view name);

} // namespace tessary::toolkit
