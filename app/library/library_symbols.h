// The library's cards, tiles and banner: their tile, focus, favourite star and status colours,
// drawn with the painter; the line symbols themselves are the kit's.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

#include "app/kit/line_symbols.h"
#include "app/library/server_collection.h"
#include "monitor/engine/health.h"

namespace pelmar::app {

// The rounded tile of every card, its hover tint and its border (2 points of accent when selected).
void paintCardBackground(QPainter &painter, const QRectF &rect, bool hovering, bool selected);
// The same in the given colours (the tile's, the accent's and the text's), on any thread.
void paintCardBackground(QPainter &painter, const QRectF &rect, bool hovering, bool selected, const QColor &tile,
                         const QColor &accent, const QColor &text);
// The keyboard focus around the card the arrow keys stand on.
void paintCardFocus(QPainter &painter, const QRectF &rect);

// The favourite star in its 22-point square.
void paintFavoriteStar(QPainter &painter, const QRectF &square, bool on);

// The colour of a status dot: green up or connected, orange degraded, red down or a failed connect,
// grey at half strength for a check not yet made and dimmer for a server that is not connected.
QColor statusToneColor(StatusTone tone);

// The colour of a monitored connection's state: green up, orange degraded, red down, grey at half
// strength before the first check.
QColor healthStateColor(monitor::HealthState state);

} // namespace pelmar::app
