// The tooltip kept inside its window.
#include "app/kit/window_tooltip.h"

#include <QApplication>
#include <QToolTip>
#include <QWidget>

#include <algorithm>

namespace pelmar::app {

QPoint tipInside(const QRect &window, QPoint placed, const QSize &size)
{
    placed.setX(std::max(std::min(placed.x(), window.x() + window.width() - size.width()), window.x()));
    placed.setY(std::max(std::min(placed.y(), window.y() + window.height() - size.height()), window.y()));
    return placed;
}

void showToolTipInsideWindow(QWidget *widget, const QPoint &globalPos, const QString &text, const QRect &area)
{
    // Qt places its tip by the screen's edges; the label it shows is then moved by the window's.
    QToolTip::showText(globalPos, text, widget, area);
    QWidget *window = widget->window();
    const QRect frame = window->frameGeometry();
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) {
            // The tip is a window of its own: where the window system gives it a frame, its
            // position is the frame's, and the frame lies inside too.
            const QRect tip = top->frameGeometry();
            const QPoint inside = tipInside(frame, tip.topLeft(), tip.size());
            if (inside != tip.topLeft())
                top->move(inside);
        }
}

} // namespace pelmar::app
