// The bundled drawings, recoloured and rendered at the sizes the views ask for.
#include "app/shell/theme_icons.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace pelmar::app {

QIcon recolouredDrawing(const QString &resource, const QColor &color)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray drawing = file.readAll();
    drawing.replace("#000000", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(drawing);
    if (!renderer.isValid())
        return {};
    QIcon icon;
    for (const int side : {16, 24, 32, 48}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

namespace {

QIcon bundledIcon(const QString &name, const QColor &color)
{
    return recolouredDrawing(QStringLiteral(":/icons/theme/") + name + QStringLiteral(".svg"), color);
}

} // namespace

QIcon themedIcon(const QString &name, const QColor &color)
{
    // "hicolor" is the theme of last resort, where programs put their own icons, not a desktop's
    // choice: without a theme of the desktop's the bundled drawing comes first, and the search of
    // hicolor's index (whose first use reads the whole index) waits until a drawing is missing.
    const QString theme = QIcon::themeName();
    const bool desktopTheme = !theme.isEmpty() && theme != QLatin1String("hicolor");
    if (desktopTheme && QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    QIcon bundled = bundledIcon(name, color);
    return bundled.isNull() && !desktopTheme ? QIcon::fromTheme(name) : bundled;
}

QIcon tintedIcon(const QString &name, const QColor &color)
{
    QIcon icon = bundledIcon(name, color);
    return icon.isNull() ? QIcon::fromTheme(name) : icon;
}

} // namespace pelmar::app
