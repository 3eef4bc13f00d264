/*
 * Draws small line icons and the server badge with QPainter strokes, so they take whatever size
 * and colour the caller asks for. paintSymbol picks a drawing by name and lays it out on a 12 by
 * 12 grid scaled to the given square. paintServerBadge paints a tinted rounded tile and then calls
 * paintSymbol for the icon on top. Both can work on a painter the caller already has, whose state
 * they save and restore; the two pixmap functions run them on a fresh transparent pixmap instead.
 */
#include "app/kit/line_symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

// Ten corners, 36 degrees apart, alternate between the outer and the inner radius. The first lies
// at -90 degrees, which is straight up because y grows downwards. A square 100 wide gives radii of
// 36 and 16.2.
QPainterPath starPath(const QRectF &square)
{
    QPainterPath path;
    const QPointF centre = square.center();
    const double outer = square.width() * 0.36, inner = outer * 0.45;
    for (int i = 0; i < 10; ++i) {
        const double angle = -M_PI / 2 + i * M_PI / 5;
        const double radius = i % 2 ? inner : outer;
        const QPointF point(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

} // namespace

// Names are matched exactly, except those starting with "gauge"; an unknown name draws a plain
// circle, so a wrong name still shows something.
void paintSymbol(QPainter &painter, const QRectF &square, const QString &name, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(square.width(), square.height());
    // The largest square centred in the given area, so icons are never stretched: an area of 20 by
    // 12 gives a side of 12 starting 4 from the left.
    const QRectF r(square.center().x() - s / 2, square.center().y() - s / 2, s, s);
    // The stroke is one grid unit wide but never below 1: a side of 24 gives 2, a side of 8 gives
    // 1 instead of 0.67.
    QPen pen(color, std::max(1.0, s / 12));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const double u = s / 12;
    // Turns grid coordinates into painter coordinates: at a side of 24 one unit is 2, and (6, 6)
    // is the centre. The rectangles below are given by two such points, top left and bottom right.
    auto at = [&](double x, double y) { return QPointF(r.left() + x * u, r.top() + y * u); };
    if (name == QLatin1String("doc")) {
        painter.drawRoundedRect(QRectF(at(2.5, 1), at(9.5, 11)), u, u);
        painter.drawLine(at(4.5, 5), at(7.5, 5));
        painter.drawLine(at(4.5, 7.5), at(7.5, 7.5));
    } else if (name == QLatin1String("cylinder")) {
        painter.drawEllipse(QRectF(at(2, 1), at(10, 4)));
        painter.drawLine(at(2, 2.5), at(2, 9.5));
        painter.drawLine(at(10, 2.5), at(10, 9.5));
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock.
        // Starting at 180 and spanning 180 draws the lower half, the front edge of the base.
        painter.drawArc(QRectF(at(2, 8), at(10, 11)), 180 * 16, 180 * 16);
    } else if (name == QLatin1String("person")) {
        painter.drawEllipse(QRectF(at(4, 1), at(8, 5)));
        // Only the upper half of this ellipse is drawn, so it ends at y 10.25 although its
        // rectangle reaches down to 14, outside the grid.
        painter.drawArc(QRectF(at(2, 6.5), at(10, 14)), 0, 180 * 16);
    } else if (name == QLatin1String("gearshape")) {
        painter.drawEllipse(QRectF(at(3, 3), at(9, 9)));
        // Eight teeth, 45 degrees apart, run from the circle's edge at radius 3 out to 4.6.
        for (int i = 0; i < 8; ++i) {
            const double a = i * M_PI / 4;
            painter.drawLine(at(6 + 3 * std::cos(a), 6 + 3 * std::sin(a)), at(6 + 4.6 * std::cos(a), 6 + 4.6 * std::sin(a)));
        }
    } else if (name == QLatin1String("folder")) {
        QPainterPath path(at(1, 3));
        path.lineTo(at(4.5, 3));
        path.lineTo(at(5.5, 4.2));
        path.lineTo(at(11, 4.2));
        path.lineTo(at(11, 10));
        path.lineTo(at(1, 10));
        path.closeSubpath();
        painter.drawPath(path);
    } else if (name == QLatin1String("sidebar.trailing")) {
        painter.drawRoundedRect(QRectF(at(1, 2), at(11, 10)), 1.5 * u, 1.5 * u);
        painter.drawLine(at(7.5, 2), at(7.5, 10));
        painter.drawLine(at(8.8, 4), at(9.8, 4));
        painter.drawLine(at(8.8, 5.5), at(9.8, 5.5));
    } else if (name == QLatin1String("square.stack.3d.up")) {
        painter.drawRoundedRect(QRectF(at(2, 5), at(10, 11)), u, u);
        painter.drawLine(at(3, 3.5), at(9, 3.5));
        painter.drawLine(at(4, 2), at(8, 2));
    } else if (name == QLatin1String("laptopcomputer")) {
        painter.drawRoundedRect(QRectF(at(2.5, 2), at(9.5, 8)), u * 0.6, u * 0.6);
        painter.drawLine(at(0.5, 10), at(11.5, 10));
    } else if (name == QLatin1String("network")) {
        painter.drawEllipse(QRectF(at(1, 1), at(11, 11)));
        painter.drawEllipse(QRectF(at(4, 1), at(8, 11)));
        painter.drawLine(at(1, 6), at(11, 6));
    } else if (name == QLatin1String("server.rack")) {
        for (double y : {1.0, 4.5, 8.0}) {
            painter.drawRoundedRect(QRectF(at(1.5, y), at(10.5, y + 3)), u * 0.6, u * 0.6);
            // A point takes the pen's width and round cap, so it shows as a dot halfway down the
            // unit.
            painter.drawPoint(at(3.5, y + 1.5));
        }
    } else if (name == QLatin1String("arrow.left.arrow.right.square")) {
        painter.drawRoundedRect(QRectF(at(1, 1), at(11, 11)), 2 * u, 2 * u);
        painter.drawLine(at(3.5, 4.5), at(8.5, 4.5));
        painter.drawLine(at(7, 3), at(8.5, 4.5));
        painter.drawLine(at(3.5, 7.5), at(8.5, 7.5));
        painter.drawLine(at(5, 9), at(3.5, 7.5));
    } else if (name == QLatin1String("terminal")) {
        painter.drawRoundedRect(QRectF(at(1, 2), at(11, 10)), 1.5 * u, 1.5 * u);
        painter.drawLine(at(3, 4.5), at(5, 6));
        painter.drawLine(at(5, 6), at(3, 7.5));
        painter.drawLine(at(6, 7.8), at(9, 7.8));
    } else if (name.startsWith(QLatin1String("gauge"))) {
        // The upper half of a circle of radius 5 around (6, 7); the needle starts from that centre
        // and the last line closes the dial along its diameter.
        painter.drawArc(QRectF(at(1, 2), at(11, 12)), 0, 180 * 16);
        painter.drawLine(at(6, 7), at(3.8, 4.5));
        painter.drawLine(at(1, 7), at(11, 7));
    } else if (name == QLatin1String("switch.2")) {
        painter.drawLine(at(1, 4), at(11, 4));
        painter.drawLine(at(1, 8.5), at(11, 8.5));
        // The filled knobs must come after the lines, which they cover. The brush set here is
        // undone by restore() at the end.
        painter.setBrush(color);
        painter.drawEllipse(at(4, 4), 1.6 * u, 1.6 * u);
        painter.drawEllipse(at(8, 8.5), 1.6 * u, 1.6 * u);
    } else if (name == QLatin1String("arrow.up.forward")) {
        painter.drawLine(at(3, 9), at(9, 3));
        painter.drawLine(at(4.5, 3), at(9, 3));
        painter.drawLine(at(9, 3), at(9, 7.5));
    } else if (name == QLatin1String("star") || name == QLatin1String("star.fill")) {
        // Both stars share one path and outline; the brush alone makes the filled one.
        if (name == QLatin1String("star.fill"))
            painter.setBrush(color);
        painter.drawPath(starPath(r));
    } else {
        painter.drawEllipse(QRectF(at(3, 3), at(9, 9)));
    }
    painter.restore();
}

namespace {

// Runs `paint` on a pixmap with two pixels per unit: size 16 allocates 32 by 32 pixels, yet
// `paint` still draws in a square of 16. The ratio has to be set before the painter opens, and the
// fill is needed because a new pixmap's content is undefined.
template <typename Paint> QPixmap paintedSquare(int size, Paint paint)
{
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter, QRectF(0, 0, size, size));
    return pixmap;
}

} // namespace

QPixmap symbolPixmap(const QString &name, int size, const QColor &color)
{
    return paintedSquare(size, [&](QPainter &painter, const QRectF &square) { paintSymbol(painter, square, name, color); });
}

QPixmap serverBadgePixmap(const QString &symbol, int size, double symbolScale, const QColor &tint)
{
    return paintedSquare(size, [&](QPainter &painter, const QRectF &square) {
        paintServerBadge(painter, square, symbol, symbolScale, tint);
    });
}

// The layers go from back to front: shadow, opaque base, tinted gradient with its border, symbol.
// `symbolScale` is the symbol's side as a share of the badge's: 0.5 on a badge of 40 gives a
// symbol of 20, centred.
void paintServerBadge(QPainter &painter, const QRectF &square, const QString &symbol, double symbolScale, const QColor &tint)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = square.width();
    QColor shadow(0, 0, 0, 31);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shadow);
    // The shadow is the tile's own shape moved down by 2% of its side, so only a thin strip shows
    // beneath: 1 unit on a badge of 50.
    painter.drawRoundedRect(square.translated(0, s * 0.02), s * 0.26, s * 0.26);
    QLinearGradient fill(square.topLeft(), square.bottomLeft());
    QColor top = tint, bottom = tint;
    top.setAlphaF(0.24);
    bottom.setAlphaF(0.14);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    // An opaque base under the tint so that the badge reads the same on every background.
    painter.setBrush(tileColor.current());
    painter.drawRoundedRect(square, s * 0.26, s * 0.26);
    painter.setBrush(fill);
    QColor border = tint;
    border.setAlphaF(0.25);
    painter.setPen(QPen(border, 0.5));
    // Drawn a quarter unit inside the edge, half the pen's width, so that the border stays within
    // the square and is not cut off at the pixmap's rim.
    painter.drawRoundedRect(square.adjusted(0.25, 0.25, -0.25, -0.25), s * 0.26, s * 0.26);
    painter.restore();
    const double side = s * symbolScale;
    paintSymbol(painter, QRectF(square.center().x() - side / 2, square.center().y() - side / 2, side, side), symbol, tint);
}

} // namespace pelmar::app
