// The marks of connections: engine colours, a connection's own colour as "#RRGGBB", the engine
// and connection badges, the environment tag with its text and tint, status dots and pills, and
// whether a production write needs a confirmation.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>
#include <optional>

#include "core/library/connection_profile.h"

class QPainter;
class QRectF;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class ConnectionIcons;

QColor engineColor(DatabaseEngine engine);
// "#1E90FF", " 1e90ff": spaces and tabs trimmed, one "#" dropped, exactly six hexadecimal digits
// (a leading "+", or "-" before zeros only, counts as one of them). Line breaks are not trimmed.
std::optional<QColor> colorFromHex(const QString &text);
// "#RRGGBB" in upper case; absent for an invalid colour.
std::optional<QString> hexString(const QColor &color);

bool requiresProductionConfirmation(ConnectionEnvironment environment, const SettingsStore &settings);

QString environmentLabel(ConnectionEnvironment environment, bool isLocal);
QColor environmentTint(ConnectionEnvironment environment, bool isLocal);

// Drawing, in the rectangle given (a square for the badges).
void paintEngineBadge(QPainter &painter, const QRectF &square, DatabaseEngine engine,
                      const std::optional<QColor> &tint = std::nullopt);
// The custom icon when it loads, else the engine badge in the connection's own colour.
void paintConnectionBadge(QPainter &painter, const QRectF &square, const ConnectionProfile &profile,
                          ConnectionIcons *icons = nullptr);
// The tag: upper-case text on a capsule of the tint (solid when prominent).
void paintEnvironmentTag(QPainter &painter, const QRectF &area, ConnectionEnvironment environment, bool prominent,
                         bool isLocal);
void paintStatusDot(QPainter &painter, const QPointF &centre, double diameter, const QColor &color);
void paintPill(QPainter &painter, const QRectF &area, const QString &text, const QColor &tint);

} // namespace pelmar::app
