#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QSize>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tessary::desktop {

// How the model's named colours, fonts and system symbols look on this desktop. The model names them as the
// platform it was written for does; these are the closest things Qt can show, in device-independent pixels so that
// HiDPI scaling keeps the model's proportions.

// The colour a snapshot names; none for the clear colour and for a name this front-end does not know.
std::optional<QColor> namedColor(const std::string& name);

// The font of a snapshot's `font` member (size in points, weight, monospaced), on top of the desktop's own family.
QFont modelFont(const nlohmann::json& font);

// `font` made smaller, down to three quarters of its size, until `text` fits `box` less `padding` across (a control's
// own decoration), broken at word boundaries when `wraps`. The model measures text with metrics of its own, and this
// desktop's fonts run wider: text that the model fitted must not come out clipped.
QFont fittedFont(QFont font, const QString& text, QSize box, bool wraps, int padding = 0);

// A system symbol as an icon, drawn in `tint` (the symbol's own colour when none is given); a symbol this front-end
// has no drawing for is an outlined box, so that the control still shows that something is there.
QIcon symbolIcon(const std::string& name, std::optional<QColor> tint = std::nullopt, int side = 16);

} // namespace tessary::desktop
