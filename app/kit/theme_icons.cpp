// The bundled drawings, recoloured and rendered at the sizes the views ask for.
#include "app/kit/theme_icons.h"

#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <cmath>
#include <cstring>

#include <map>
#include <memory>
#include <utility>

#include "app/kit/pixmap_icon_engine.h"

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

QPixmap rendered(QSvgRenderer &renderer, QSize size)
{
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    return pixmap;
}

QPixmap rendered(QSvgRenderer &renderer, int pixels)
{
    return rendered(renderer, QSize(pixels, pixels));
}

// A drawing's text, read when first drawn: a window makes icons it never shows (menus, hidden
// buttons, a tool bar made again before its first paint), and reading each drawing as its icon was
// made cost the first window about 1 ms per ten icons.
class Drawing {
public:
    explicit Drawing(QByteArray text) : m_text(std::move(text)) {}
    QSvgRenderer &renderer()
    {
        if (!m_renderer) {
            m_renderer = std::make_unique<QSvgRenderer>(m_text);
            m_text.clear();
        }
        return *m_renderer;
    }

private:
    QByteArray m_text;
    std::unique_ptr<QSvgRenderer> m_renderer;
};

// A drawing rendered at the size asked for, when first asked: a window builds many icons it shows
// at one size, or not at all (menus, hidden buttons), and rendering each at every size up front
// slowed the opening of the first window. A size with a picture rendered ahead (`ahead`, a
// resource name with "%1" for the side) is read from it instead. The other modes are the style's,
// as for any icon made of pixmaps.
class DrawingIconEngine : public PixmapIconEngine {
public:
    explicit DrawingIconEngine(std::shared_ptr<Drawing> drawing,
                               QList<QSize> sizes = {{16, 16}, {24, 24}, {32, 32}, {48, 48}}, QString ahead = {})
        : m_drawing(std::move(drawing)), m_sizes(std::move(sizes)), m_ahead(std::move(ahead))
    {
    }

    QIconEngine *clone() const override { return new DrawingIconEngine(m_drawing, m_sizes, m_ahead); }
    QString key() const override { return QStringLiteral("PelmarDrawing"); }
    bool isNull() override { return false; }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return m_sizes; }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        if (size.isEmpty())
            return {};
        const auto key = std::make_pair(std::make_pair(size.width(), size.height()), int(mode));
        if (const auto found = m_rendered.find(key); found != m_rendered.end())
            return found->second;
        QPixmap pixmap = renderedAhead(size);
        if (pixmap.isNull())
            pixmap = rendered(m_drawing->renderer(), size);
        if (mode != QIcon::Normal) {
            QStyleOption option;
            option.palette = QGuiApplication::palette();
            pixmap = QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
        }
        m_rendered.emplace(key, pixmap);
        return pixmap;
    }

private:
    QPixmap renderedAhead(const QSize &size) const
    {
        if (m_ahead.isEmpty() || size.width() != size.height() || !m_sizes.contains(size))
            return {};
        const QImage read = programIconPictureImage(m_ahead.arg(size.width()), size.width());
        return read.isNull() ? QPixmap() : QPixmap::fromImage(read);
    }

    std::shared_ptr<Drawing> m_drawing;
    QList<QSize> m_sizes;
    QString m_ahead;
    std::map<std::pair<std::pair<int, int>, int>, QPixmap> m_rendered;
};

} // namespace

QIcon recolouredDrawing(const QString &resource, const QColor &color)
{
    QByteArray drawing = recoloured(resource, color);
    if (drawing.isEmpty())
        return {};
    return QIcon(new DrawingIconEngine(std::make_shared<Drawing>(std::move(drawing))));
}

QList<QSize> programIconSides()
{
    return {{16, 16}, {32, 32}, {64, 64}, {128, 128}};
}

QString programIconPicture()
{
    return QStringLiteral(":/icons/pelmar-%1.rgba");
}

QImage programIconPictureImage(const QString &resource, int side)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (side <= 0 || bytes.size() != qsizetype(side) * side * 4)
        return {};
    QImage image(side, side, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < side; ++y)
        std::memcpy(image.scanLine(y), bytes.constData() + qsizetype(y) * side * 4, std::size_t(side) * 4);
    return image;
}

QIcon programIcon()
{
    QFile file(QStringLiteral(":/icons/pelmar.svg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The window's icon sizes are read from pictures rendered ahead: rendering the drawing at
    // 64 and 128 pixels hands its fills to Qt's painting threads, whose start held up the first
    // window by about 10 ms.
    return QIcon(new DrawingIconEngine(std::make_shared<Drawing>(file.readAll()), programIconSides(), programIconPicture()));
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

// "hicolor" is the theme of last resort, where programs put their own icons (no action icons), not a
// desktop's choice; its first search reads and parses its whole index (some 55 KB), which was a
// tenth of the program's start. Without a theme of the desktop's there is nothing to look up.
bool desktopHasIconTheme()
{
    const QString theme = QIcon::themeName();
    return !theme.isEmpty() && theme != QLatin1String("hicolor");
}

QIcon desktopIcon(const QString &name)
{
    return desktopHasIconTheme() ? QIcon::fromTheme(name) : QIcon();
}

QIcon themedIcon(const QString &name, const QColor &color)
{
    if (desktopHasIconTheme() && QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    return bundledIcon(name, color);
}

QIcon tintedIcon(const QString &name, const QColor &color)
{
    QIcon icon = bundledIcon(name, color);
    return icon.isNull() ? desktopIcon(name) : icon;
}

} // namespace pelmar::app
