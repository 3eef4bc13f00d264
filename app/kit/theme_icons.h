// Icons by their freedesktop names: the desktop theme's when it has one, else the drawing the
// program bundles, so that a bare machine still shows every icon.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

class QLabel;
class QWidget;

namespace pelmar::app {

// The drawing at the resource path `resource`, stroked in black, with its stroke in `color`; a
// null icon when there is none.
QIcon recolouredDrawing(const QString &resource, const QColor &color);
// The program's own icon in its colours, drawn at the size asked for when first asked (the icon
// engine Qt would pick for its file is a plugin loaded for it, which draws the file anew for every
// size); a window's icon is made at 16, 32, 64 and 128 pixels.
QIcon programIcon();
// The sizes the program's icon offers, and its pictures rendered ahead from the drawing at those
// sizes (a resource name with "%1" for the side), read instead of rendering the drawing. A picture
// is its pixels as they are, row after row, in premultiplied RGBA8888: reading a PNG would make
// Qt look through its image plugins at start.
QList<QSize> programIconSides();
QString programIconPicture();
// The picture of `side` pixels square in `resource`; a null image when it is missing or not of
// that size.
QImage programIconPictureImage(const QString &resource, int side);
// The bundled symbol `symbol` in `color`, `side` points square, drawn for a device pixel ratio of
// `ratio`; a null pixmap when there is no such symbol.
QPixmap symbolPixmap(const QString &symbol, const QColor &color, double side, double ratio);
// The bundled symbol as an icon in `color`.
QIcon symbolIcon(const QString &symbol, const QColor &color);
// The bundled symbol in `color`, `side` points square, then `text`, level with the text's first
// line and 6 points apart: the row is what is shown or hidden.
QWidget *symbolRow(const QString &symbol, const QColor &color, QLabel *text, double side = 14);
// Whether the desktop names an icon theme of its own: "hicolor", the theme of last resort where
// programs put their own icons, is none.
bool desktopHasIconTheme();
// The desktop theme's icon of `name`; a null icon when the desktop names no theme of its own.
QIcon desktopIcon(const QString &name);
// The theme's icon of `name`, else the bundled drawing in `color`; a null icon when neither has it.
QIcon themedIcon(const QString &name, const QColor &color);
// The bundled drawing of `name` in `color` (a tinted symbol), else the theme's icon.
QIcon tintedIcon(const QString &name, const QColor &color);

} // namespace pelmar::app
