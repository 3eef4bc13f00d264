// Small line symbols of the program's cards, tiles, badges and banners, drawn with the painter so
// that a bare machine without an icon theme shows them: "doc", "cylinder", "person", "gearshape",
// "folder", "laptopcomputer", "network", "server.rack", "arrow.left.arrow.right.square",
// "terminal", "gauge.with.dots.needle.33percent", "switch.2", "star", "star.fill",
// "arrow.up.forward".
#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

namespace pelmar::app {

void paintSymbol(QPainter &painter, const QRectF &square, const QString &name, const QColor &color);

// The square badge of servers and SFTP logins: a tinted rounded square with the symbol.
void paintServerBadge(QPainter &painter, const QRectF &square, const QString &symbol, double symbolScale, const QColor &tint);

// The same two drawn into a square pixmap of `size` points at twice the pixel density, for labels.
QPixmap symbolPixmap(const QString &name, int size, const QColor &color);
QPixmap serverBadgePixmap(const QString &symbol, int size, double symbolScale, const QColor &tint);

} // namespace pelmar::app
