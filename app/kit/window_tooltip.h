// A tooltip kept inside the window of the widget it explains: near the window's edge it opens
// towards the window instead of past its frame.
#pragma once

#include <QPoint>
#include <QRect>
#include <QString>

class QWidget;

namespace pelmar::app {

// Where a tip of `size` shown at `placed` (its top left, in global coordinates) goes so that it
// lies inside `window` (global too): moved back across and down as little as it must; a tip
// larger than the window starts at the window's left or top edge.
QPoint tipInside(const QRect &window, QPoint placed, const QSize &size);

// Shows `text` (plain) as `widget`'s tooltip for the pointer at `globalPos`, inside its window;
// it goes when the pointer leaves `area` of the widget, when one is given, as Qt's own tips do.
void showToolTipInsideWindow(QWidget *widget, const QPoint &globalPos, const QString &text, const QRect &area = {});

} // namespace pelmar::app
