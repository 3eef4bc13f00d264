// The bundled drawings, recoloured and rendered at the sizes the views ask for.
#include "app/shell/theme_icons.h"

#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <cmath>

namespace pelmar::app {

namespace {

// The drawing's black strokes and fills in `color`.
QByteArray recoloured(const QString &resource, const QColor &color)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray drawing = file.readAll();
    drawing.replace("#000000", color.name(QColor::HexRgb).toLatin1());
    return drawing;
}

QString symbolResource(const QString &symbol)
{
    return QStringLiteral(":/icons/tree/%1.svg").arg(symbol);
}

QPixmap rendered(QSvgRenderer &renderer, int pixels)
{
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    return pixmap;
}

} // namespace

QIcon recolouredDrawing(const QString &resource, const QColor &color)
{
    QSvgRenderer renderer(recoloured(resource, color));
    if (!renderer.isValid())
        return {};
    QIcon icon;
    for (const int side : {16, 24, 32, 48})
        icon.addPixmap(rendered(renderer, side));
    return icon;
}

QPixmap symbolPixmap(const QString &symbol, const QColor &color, double side, double ratio)
{
    QSvgRenderer renderer(recoloured(symbolResource(symbol), color));
    if (!renderer.isValid())
        return {};
    QPixmap pixmap = rendered(renderer, static_cast<int>(std::ceil(side * ratio)));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QIcon symbolIcon(const QString &symbol, const QColor &color)
{
    return recolouredDrawing(symbolResource(symbol), color);
}

QWidget *symbolRow(const QString &symbol, const QColor &color, QLabel *text, double side)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *mark = new QLabel;
    mark->setObjectName(QStringLiteral("symbol.") + symbol);
    mark->setPixmap(symbolPixmap(symbol, color, side, qApp ? qApp->devicePixelRatio() : 1.0));
    // The symbol sits level with the first line of a text that wraps.
    const int line = text->fontMetrics().height();
    mark->setContentsMargins(0, std::max(0, (line - static_cast<int>(side)) / 2), 0, 0);
    layout->addWidget(mark, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    return row;
}

namespace {

QIcon bundledIcon(const QString &name, const QColor &color)
{
    return recolouredDrawing(QStringLiteral(":/icons/theme/") + name + QStringLiteral(".svg"), color);
}

} // namespace

QIcon themedIcon(const QString &name, const QColor &color)
{
    if (QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    return bundledIcon(name, color);
}

QIcon tintedIcon(const QString &name, const QColor &color)
{
    QIcon icon = bundledIcon(name, color);
    return icon.isNull() ? QIcon::fromTheme(name) : icon;
}

} // namespace pelmar::app
