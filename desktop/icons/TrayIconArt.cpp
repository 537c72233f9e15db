// Draws the tray's icons, one per symbol the status item names, as PNG files: a light variant (dark strokes, for a
// light panel) and a dark variant (light strokes, for a dark panel), each at 1x and 2x. The build runs it once and
// the package carries the files in Contents/Resources/tray, named SYMBOL-light.png, SYMBOL-light@2x.png, ….
//
// Usage: tray-icon-art OUTPUT-FOLDER

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace {

// Every drawing is made on a 22-point square, the size of a panel's icon.
constexpr int points = 22;

using Drawing = std::function<void(QPainter&)>;

// Only the outline shows, because a new painter has no brush. The box is centred on (11, 11) and
// leaves 2 points on each side, so the 1.6-point pen, reaching 0.8 beyond it, is not cut off at
// the image's edge.
void circle(QPainter& painter) {
    painter.drawEllipse(QRectF(2, 2, 18, 18));
}

// `tip` is the top left point and `size` the length of the left edge; y grows downwards. With tip
// (9, 8) and size 11 the edge ends at y = 19 and the tail's lowest corner at 8 + 11 * 1.05 =
// 19.55, still inside the 22-point square.
void arrow(QPainter& painter, QPointF tip, double size) {
    QPainterPath path;
    path.moveTo(tip);
    path.lineTo(tip + QPointF(0, size));
    path.lineTo(tip + QPointF(size * 0.3, size * 0.72));
    path.lineTo(tip + QPointF(size * 0.5, size * 1.05));
    path.lineTo(tip + QPointF(size * 0.62, size * 0.98));
    path.lineTo(tip + QPointF(size * 0.45, size * 0.66));
    path.lineTo(tip + QPointF(size * 0.78, size * 0.62));
    path.closeSubpath();
    painter.save();
    // The fill takes the pen's colour, so one drawing serves both variants. Without the save and
    // restore around it, shapes drawn after the arrow would be filled too.
    painter.setBrush(painter.pen().color());
    painter.drawPath(path);
    painter.restore();
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Each name becomes the start of a file name.
const std::vector<std::pair<const char*, Drawing>>& drawings() {
    static const std::vector<std::pair<const char*, Drawing>> all{
        {"stop.circle",
         [](QPainter& painter) {
             circle(painter);
             painter.fillRect(QRectF(7.5, 7.5, 7, 7), painter.pen().color());
         }},
        {"pause.circle",
         [](QPainter& painter) {
             circle(painter);
             painter.fillRect(QRectF(8, 7, 2.2, 8), painter.pen().color());
             painter.fillRect(QRectF(11.8, 7, 2.2, 8), painter.pen().color());
         }},
        {"hourglass",
         [](QPainter& painter) {
             painter.drawLine(QPointF(5, 2.5), QPointF(17, 2.5));
             painter.drawLine(QPointF(5, 19.5), QPointF(17, 19.5));
             QPainterPath glass;
             glass.moveTo(6.5, 2.5);
             glass.lineTo(15.5, 2.5);
             glass.lineTo(11, 11);
             glass.lineTo(15.5, 19.5);
             // The outline passes through (11, 11) twice, once on the way down and once on the way
             // back up, which makes the two halves meet in a waist.
             glass.lineTo(6.5, 19.5);
             glass.lineTo(11, 11);
             glass.closeSubpath();
             painter.drawPath(glass);
             QPainterPath sand;
             sand.moveTo(8.5, 18.5);
             sand.lineTo(13.5, 18.5);
             sand.lineTo(11, 14.5);
             sand.closeSubpath();
             painter.fillPath(sand, painter.pen().color());
         }},
        {"cursorarrow.rays",
         [](QPainter& painter) {
             arrow(painter, QPointF(9, 8), 11);
             painter.drawLine(QPointF(8, 2), QPointF(8, 5));
             painter.drawLine(QPointF(2, 8), QPointF(5, 8));
             painter.drawLine(QPointF(3.5, 3.5), QPointF(5.5, 5.5));
             painter.drawLine(QPointF(12.5, 3.5), QPointF(10.8, 5.2));
             painter.drawLine(QPointF(3.5, 12.5), QPointF(5.2, 10.8));
         }},
        {"cursorarrow.click.2",
         [](QPainter& painter) {
             arrow(painter, QPointF(9, 8), 11);
             // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock:
             // this one runs from 60 to 210 degrees, leaving the lower right open for the arrow.
             // Both arcs have their centre at (8, 8).
             painter.drawArc(QRectF(3, 3, 10, 10), 60 * 16, 150 * 16);
             painter.drawArc(QRectF(0.5, 0.5, 15, 15), 60 * 16, 150 * 16);
         }},
        {"exclamationmark.triangle",
         [](QPainter& painter) {
             QPainterPath triangle;
             triangle.moveTo(11, 2.5);
             triangle.lineTo(20, 19);
             triangle.lineTo(2, 19);
             triangle.closeSubpath();
             painter.drawPath(triangle);
             painter.drawLine(QPointF(11, 8), QPointF(11, 13));
             painter.fillRect(QRectF(10, 15, 2, 2), painter.pen().color());
         }},
        // The icon of a status item that shows a title instead of an image.
        {"tessary",
         [](QPainter& painter) {
             painter.drawRoundedRect(QRectF(2.5, 2.5, 17, 17), 4, 4);
             painter.drawLine(QPointF(7, 7.5), QPointF(15, 7.5));
             painter.drawLine(QPointF(11, 7.5), QPointF(11, 16));
         }},
    };
    return all;
}

// Renders one drawing into a square of 22 or 44 pixels and returns false when the file cannot be
// written.
bool draw(const QString& file, const Drawing& drawing, const QColor& color, int scale) {
    QImage image(points * scale, points * scale, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it must be cleared before anything is painted.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawings keep their 22-point coordinates at either scale. The pen's width grows as well: 1.6
    // points become 3.2 pixels at 2x.
    painter.scale(scale, scale);
    QPen pen(color, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    drawing(painter);
    // Painting has to be finished before the image is saved.
    painter.end();
    return image.save(file, "PNG");
}

} // namespace

// Returns 2 for wrong usage and 1 when the folder or a file cannot be made. The first failure ends
// the run, and files written before it stay.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tray-icon-art OUTPUT-FOLDER\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    // The path "." creates the output folder itself with any missing parents, and succeeds when it
    // already exists.
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "tray-icon-art: cannot make %s\n", argv[1]);
        return 1;
    }
    const std::pair<const char*, QColor> variants[] = {{"light", QColor(0x20, 0x20, 0x20)},
                                                       {"dark", QColor(0xf2, 0xf2, 0xf2)}};
    for (const auto& [name, drawing] : drawings())
        for (const auto& [variant, color] : variants)
            for (const int scale : {1, 2}) {
                const QString file = folder.filePath(QStringLiteral("%1-%2%3.png")
                                                         .arg(QLatin1String(name), QLatin1String(variant),
                                                              scale == 2 ? QStringLiteral("@2x") : QString()));
                if (!draw(file, drawing, color, scale)) {
                    std::fprintf(stderr, "tray-icon-art: cannot write %s\n", qPrintable(file));
                    return 1;
                }
            }
    return 0;
}
