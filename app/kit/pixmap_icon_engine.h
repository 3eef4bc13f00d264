// An icon engine whose painting is its pixmap at the painter's device pixel ratio: the engines
// that render their icons ahead or tint them need only say how a pixmap is made.
#pragma once

#include <QIconEngine>
#include <QPaintDevice>
#include <QPainter>
#include <QPixmap>

namespace pelmar::app {

class PixmapIconEngine : public QIconEngine {
public:
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
        drawn.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, drawn);
    }
};

} // namespace pelmar::app
