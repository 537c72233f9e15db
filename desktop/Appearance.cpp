/*
 * Turns the model's names for colours, fonts and symbols into Qt colours, fonts and icons. Colours
 * and glyphs come from constant tables searched from the top; a symbol without a glyph is drawn as
 * lines, and an unknown one as a box. modelFont builds a font from JSON, and fittedFont can then
 * shrink it to a control's box. The functions keep no state between calls, but QPixmap and
 * QFontDatabase need a QGuiApplication, so Qt must be running before a font or an icon is asked
 * for.
 */
#include "desktop/Appearance.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace tessary::desktop {
namespace {

struct ColorName {
    std::string_view name;
    QRgb rgb;
};

// The same appearances the window pictures use, so that a screenshot and a picture of a pane agree.
constexpr std::array<ColorName, 15> colorNames = {{
    {"labelColor", qRgb(30, 30, 30)},
    {"controlTextColor", qRgb(30, 30, 30)},
    {"secondaryLabelColor", qRgb(107, 107, 107)},
    {"tertiaryLabelColor", qRgb(154, 154, 154)},
    {"quaternaryLabelColor", qRgb(154, 154, 154)},
    {"placeholderTextColor", qRgb(154, 154, 154)},
    {"controlBackgroundColor", qRgb(255, 255, 255)},
    {"separatorColor", qRgb(220, 220, 220)},
    {"systemRed", qRgb(211, 47, 47)},
    {"systemGreen", qRgb(46, 125, 50)},
    {"systemOrange", qRgb(230, 81, 0)},
    {"systemYellow", qRgb(181, 137, 0)},
    {"systemBlue", qRgb(10, 96, 208)},
    {"linkColor", qRgb(10, 96, 208)},
    {"controlAccentColor", qRgb(10, 96, 208)},
}};

struct SymbolDrawing {
    std::string_view name;
    std::u16string_view glyph;
    std::optional<QRgb> color; // none: the text colour of the control it sits in
};

// Characters that the desktop's fonts carry (DejaVu is in every Debian desktop) and that read as the symbol.
const std::array<SymbolDrawing, 21> symbolDrawings = {{
    {"checkmark.circle.fill", u"\u2714", qRgb(46, 125, 50)},
    {"xmark.circle.fill", u"\u2716", qRgb(211, 47, 47)},
    {"exclamationmark.triangle", u"\u26A0", qRgb(230, 81, 0)},
    {"gearshape", u"\u2699", std::nullopt},
    {"info.circle", u"\u24D8", std::nullopt},
    {"checkmark.shield", u"\u2611", std::nullopt},
    {"person.2", u"\u263A", std::nullopt},
    {"arrow.triangle.2.circlepath", u"\u21BB", std::nullopt},
    {"arrow.clockwise", u"\u21BB", std::nullopt},
    {"chevron.down", u"\u25BE", std::nullopt},
    {"chevron.right", u"\u25B8", std::nullopt},
    {"checkmark", u"\u2713", std::nullopt},
    {"xmark", u"\u2715", std::nullopt},
    {"plus", u"+", std::nullopt},
    {"minus", u"\u2212", std::nullopt},
    {"hourglass", u"\u231B", std::nullopt},
    {"pause.circle", u"\u23F8", std::nullopt},
    {"play.circle", u"\u25B6", std::nullopt},
    {"stop.circle", u"\u25A0", std::nullopt},
    {"cursorarrow.rays", u"\u2316", std::nullopt},
    {"cursorarrow.click.2", u"\u2316", std::nullopt},
}};

// `side` is in device-independent pixels and `ratio` scales only the backing store: side 16 at
// ratio 2 gives 32 by 32 pixels, still painted in coordinates 0 to 16. The ratio must be set
// before the painter opens, and the fill is needed because a new pixmap's contents are undefined.
QPixmap symbolPixmap(const std::string& name, std::optional<QColor> tint, int side, qreal ratio) {
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, side, side);
    for (const auto& drawing : symbolDrawings)
        if (drawing.name == name) {
            // The caller's tint wins, then the symbol's own colour, then the first entry of
            // colorNames, so labelColor has to stay first in that table. Without a tint,
            // "checkmark.circle.fill" comes out green and "gearshape" (30, 30, 30).
            const QColor color = tint ? *tint : drawing.color ? QColor(*drawing.color) : QColor(colorNames[0].rgb);
            QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
            font.setPixelSize(side);
            painter.setFont(font);
            painter.setPen(color);
            painter.drawText(box, Qt::AlignCenter,
                             QString::fromUtf16(drawing.glyph.data(), qsizetype(drawing.glyph.size())));
            return pixmap;
        }
    // Symbols no font of the desktop carries, drawn as lines.
    const QColor ink = tint.value_or(QColor(colorNames[0].rgb));
    if (name == "magnifyingglass") {
        painter.setPen(QPen(ink, side / 9.0, Qt::SolidLine, Qt::RoundCap));
        // The circle's centre is at 0.37 of the side and its radius is 0.25, so its lower right
        // edge lies near 0.55 on the diagonal; the handle starts at 0.56 to meet it.
        painter.drawEllipse(QRectF(side * 0.12, side * 0.12, side * 0.5, side * 0.5));
        painter.drawLine(QPointF(side * 0.56, side * 0.56), QPointF(side * 0.86, side * 0.86));
        return pixmap;
    }
    if (name == "link") {
        painter.setPen(QPen(ink, side / 10.0));
        // With the origin at the centre, the rotation turns the links in place. They span -0.45 to
        // 0.05 and -0.05 to 0.45 of the side, so they overlap by a tenth and stay symmetric.
        painter.translate(side / 2.0, side / 2.0);
        painter.rotate(-45);
        const QRectF ring(-side * 0.45, -side * 0.16, side * 0.5, side * 0.32);
        painter.drawRoundedRect(ring, side * 0.16, side * 0.16);
        painter.drawRoundedRect(ring.translated(side * 0.4, 0), side * 0.16, side * 0.16);
        return pixmap;
    }
    painter.setPen(QPen(tint.value_or(QColor(140, 140, 140)), 1.5));
    painter.drawRoundedRect(box.adjusted(2, 2, -2, -2), 2, 2);
    return pixmap;
}

} // namespace

std::optional<QColor> namedColor(const std::string& name) {
    for (const auto& color : colorNames)
        if (color.name == name)
            return QColor(color.rgb);
    return std::nullopt;
}

QFont modelFont(const nlohmann::json& font) {
    if (!font.is_object())
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const auto monospaced = font.find("monospaced");
    const bool fixed = monospaced != font.end() && monospaced->is_boolean() && monospaced->get<bool>();
    QFont result = QFontDatabase::systemFont(fixed ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
    const auto size = font.find("size");
    // The model lays text out in points of 1/72 inch at 72 per inch: as pixels here, so the model's frames fit.
    if (size != font.end() && size->is_number() && size->get<double>() > 0)
        result.setPixelSize(std::max(1, int(std::lround(size->get<double>()))));
    const auto weightMember = font.find("weight");
    const std::string weight = weightMember != font.end() && weightMember->is_string() ? weightMember->get<std::string>() : "";
    result.setWeight(weight == "bold" ? QFont::Bold : weight == "semibold" ? QFont::DemiBold : QFont::Normal);
    return result;
}

QFont fittedFont(QFont font, const QString& text, QSize box, bool wraps, int padding) {
    const int width = box.width() - padding;
    // pixelSize() is -1 for a font sized in points, which modelFont can return when the model
    // gives no usable size; such a font passes through unchanged.
    if (text.isEmpty() || width <= 0 || font.pixelSize() <= 0)
        return font;
    // Multiplying first keeps the integer division useful: 13 pixels gives 39 / 4 = 9, so sizes 13
    // down to 9 are tried. If none fits, the font keeps the smallest.
    const int smallest = std::max(1, font.pixelSize() * 3 / 4);
    for (int size = font.pixelSize(); size >= smallest; --size) {
        font.setPixelSize(size);
        // QFontMetrics is a snapshot of the font, so it is made anew after each size change.
        const QFontMetrics metrics(font);
        // Wrapped text is judged by height alone, in a rectangle tall enough not to limit it; a
        // single line is judged by width alone.
        const bool fits = wraps ? metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, text).height() <=
                                      box.height()
                                : metrics.horizontalAdvance(text) <= width;
        if (fits)
            break;
    }
    return font;
}

QIcon symbolIcon(const std::string& name, std::optional<QColor> tint, int side) {
    QIcon icon;
    // Both densities, so that a HiDPI screen gets a sharp drawing instead of a scaled one.
    for (const qreal ratio : {1.0, 2.0})
        icon.addPixmap(symbolPixmap(name, tint, side, ratio));
    return icon;
}

} // namespace tessary::desktop
