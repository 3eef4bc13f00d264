#include "app/library/library_symbols.h"

#include <QPainter>
#include <QPainterPath>

#include "app/kit/theme.h"

namespace pelmar::app {

void paintCardFocus(QPainter &painter, const QRectF &rect)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ring = brandAccent.current();
    ring.setAlphaF(0.45);
    painter.setPen(QPen(ring, 3));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect.adjusted(-2.5, -2.5, 2.5, 2.5), 14, 14);
    painter.restore();
}

void paintCardBackground(QPainter &painter, const QRectF &rect, bool hovering, bool selected)
{
    paintCardBackground(painter, rect, hovering, selected, tileColor.current(), brandAccent.current(),
                        EditorColors::foreground.current());
}

void paintCardBackground(QPainter &painter, const QRectF &rect, bool hovering, bool selected, const QColor &tile,
                         const QColor &accent, const QColor &text)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tile);
    painter.drawRoundedRect(rect, 12, 12);
    if (hovering) {
        QColor tint = accent;
        tint.setAlphaF(0.06);
        painter.setBrush(tint);
        painter.drawRoundedRect(rect, 12, 12);
    }
    painter.setBrush(Qt::NoBrush);
    if (selected) {
        painter.setPen(QPen(accent, 2));
        painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), 11, 11);
    } else {
        QColor line = text;
        line.setAlphaF(0.07);
        painter.setPen(QPen(line, 1));
        painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);
    }
    painter.restore();
}

void paintFavoriteStar(QPainter &painter, const QRectF &square, bool on)
{
    QColor color = on ? QColor(0xF5, 0xC5, 0x18) : secondaryText.current();
    if (!on)
        color.setAlphaF(0.6);
    if (on) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        QColor glow = color;
        glow.setAlphaF(0.25);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(square.center(), square.width() * 0.42, square.width() * 0.42);
        painter.restore();
    }
    paintSymbol(painter, square.adjusted(3, 3, -3, -3), on ? QStringLiteral("star.fill") : QStringLiteral("star"), color);
}

QColor statusToneColor(StatusTone tone)
{
    QColor grey = secondaryText.current();
    switch (tone) {
    case StatusTone::up:
    case StatusTone::connected: return EditorColors::green.current();
    case StatusTone::degraded: return EditorColors::orange.current();
    case StatusTone::down:
    case StatusTone::failed: return EditorColors::red.current();
    case StatusTone::unknown: grey.setAlphaF(0.5); return grey;
    case StatusTone::offline: grey.setAlphaF(0.35); return grey;
    }
    return grey;
}

QColor healthStateColor(monitor::HealthState state)
{
    switch (state) {
    case monitor::HealthState::up: return statusToneColor(StatusTone::up);
    case monitor::HealthState::degraded: return statusToneColor(StatusTone::degraded);
    case monitor::HealthState::down: return statusToneColor(StatusTone::down);
    case monitor::HealthState::unknown: break;
    }
    return statusToneColor(StatusTone::unknown);
}

} // namespace pelmar::app
