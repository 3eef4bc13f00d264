// Fusion's clear button of a line field and the tool bars' extension arrow (in the palette's text
// colour): standard icons every window asks for at its start. Fusion's top tool bar, painted in every window's first frame.
// Fusion's scroll bars, painted in every frame of a view that scrolls.
#include "app/kit/app_style.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QLinearGradient>
#include <QMainWindow>
#include <QPainter>
#include <QPixmap>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

#include "app/kit/pixmap_icon_engine.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

namespace {

const QString qtPictures = QStringLiteral(":/qt-project.org/styles/commonstyle/images/");

// One of Qt's own pictures, read as the PNG it is. Left to guess, the reader first asks every
// image plugin installed (GIF, ICO, JPEG, SVG …) whether it reads PNG, loading each of them.
QPixmap qtPicture(const QString &name)
{
    QImageReader reader(qtPictures + name, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

QIcon qtIcon(const QString &stem, std::initializer_list<int> sizes)
{
    QIcon icon;
    for (const int size : sizes) {
        const QPixmap picture = qtPicture(QStringLiteral("%1-%2.png").arg(stem).arg(size));
        if (!picture.isNull())
            icon.addPixmap(picture);
    }
    return icon;
}

// One of Qt's pictures as a shape drawn in the palette's button text colour of the moment: Qt's
// own arrows are dark grey, which vanishes on a dark tool bar. The colour is read when the icon is
// drawn, so an appearance switched meanwhile is followed.
class PaletteTintedIconEngine : public PixmapIconEngine {
public:
    explicit PaletteTintedIconEngine(QIcon shape) : m_shape(std::move(shape)) {}

    QIconEngine *clone() const override { return new PaletteTintedIconEngine(m_shape); }
    QString key() const override { return QStringLiteral("PelmarPaletteTinted"); }
    bool isNull() override { return m_shape.isNull(); }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return m_shape.availableSizes(); }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return m_shape.actualSize(size); }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        QImage image = m_shape.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (image.isNull())
            return {};
        const QPalette palette = QGuiApplication::palette();
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                                                     QPalette::ButtonText));
        painter.end();
        return QPixmap::fromImage(std::move(image));
    }

private:
    QIcon m_shape;
};

QIcon paletteTinted(QIcon shape)
{
    return shape.isNull() ? shape : QIcon(new PaletteTintedIconEngine(std::move(shape)));
}

} // namespace

AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QIcon AppStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption *option, const QWidget *widget) const
{
    QIcon icon;
    switch (standardIcon) {
    case SP_LineEditClearButton:
        // Without a desktop theme Fusion searches hicolor, finds nothing and draws Qt's own
        // picture; the search's first use reads hicolor's whole index. Qt's own picture at once.
        if (!desktopHasIconTheme())
            icon = qtIcon(QStringLiteral("cleartext"), {16});
        break;
    case SP_ToolBarHorizontalExtensionButton: {
        const bool rightToLeft = (option ? option->direction : QGuiApplication::layoutDirection()) == Qt::RightToLeft;
        icon = paletteTinted(
            qtIcon(rightToLeft ? QStringLiteral("toolbar-ext-h-rtl") : QStringLiteral("toolbar-ext-h"), {8, 16, 32}));
        break;
    }
    case SP_ToolBarVerticalExtensionButton:
        icon = paletteTinted(qtIcon(QStringLiteral("toolbar-ext-v"), {5, 10, 20}));
        break;
    default:
        break;
    }
    return icon.isNull() ? QProxyStyle::standardIcon(standardIcon, option, widget) : icon;
}

void AppStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                           const QWidget *widget) const
{
    const auto *toolBar = qstyleoption_cast<const QStyleOptionToolBar *>(option);
    if (element != CE_ToolBar || !toolBar || toolBar->toolBarArea != Qt::TopToolBarArea ||
        !(option->state & State_Horizontal)) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    // Fusion's picture, pixel for pixel: its gradient, then its light and dark rows. Fusion draws
    // the rows as lines, which Qt's raster engine cuts in pieces for its painting threads and waits
    // for; starting those threads held up every window's first paint.
    if (widget && !qobject_cast<const QMainWindow *>(widget->parentWidget()))
        return;
    const QRect &rect = option->rect;
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, option->palette.window().color().lighter(104));
    gradient.setColorAt(1, option->palette.window().color());
    painter->fillRect(rect, gradient);
    const QColor light(255, 255, 255, 90);
    const QColor shadow(0, 0, 0, 60);
    const auto row = [&](int y, const QColor &color) {
        painter->fillRect(QRect(rect.left(), y, rect.width(), 1), color);
    };
    // The last (or only) line of top tool bars ends in a double row, blending with the window's
    // content; the others in a dark row. Every line has a light row on top.
    if (toolBar->positionOfLine == QStyleOptionToolBar::End || toolBar->positionOfLine == QStyleOptionToolBar::OnlyOne) {
        row(rect.bottom(), light);
        row(rect.bottom() - 1, shadow);
    } else {
        row(rect.bottom(), shadow);
    }
    row(rect.top(), light);
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                  const QWidget *widget) const
{
    if (control == CC_ScrollBar && drawScrollBarInTiles(option, painter, widget))
        return;
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

bool AppStyle::drawScrollBarInTiles(const QStyleOptionComplex *option, QPainter *painter, const QWidget *widget) const
{
    // Fusion draws a scroll bar's groove and slider as fills and lines as long as they are, and a
    // line of a translucent pen as one piece per pixel. Qt's raster engine hands any fill or line
    // of 96 pieces and more to its painting threads and waits for them: on a busy machine a frame
    // of a view that scrolls waited milliseconds for its scroll bars. The groove and the slider
    // are drawn by Fusion into a picture of the bar a tile at a time, clipped to the tile: a
    // clipped fill is as short as the tile, and a line drawn under a rectangular clip into a plain
    // picture goes straight to its pixels. The lines are laid out on the whole picture, as on the
    // painter, so each pixel is Fusion's (a picture as short as a tile would cut the outlines, and
    // an outline cut at its first side ends on its first pixel twice). The tiles go onto the
    // painter one by one (the groove covers the bar), and the arrows are drawn in place after them.
    // Only a bar no thicker than a tile is tiled, cut across its length alone.
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    const QRect &rect = option->rect;
    QPaintDevice *device = painter->device();
    const SubControls inTiles = SC_ScrollBarGroove | SC_ScrollBarAddPage | SC_ScrollBarSubPage | SC_ScrollBarSlider;
    if (!bar || !device || rect.isEmpty() || !(bar->subControls & SC_ScrollBarGroove) || painter->opacity() < 1.0 ||
        painter->compositionMode() != QPainter::CompositionMode_SourceOver ||
        painter->worldTransform().type() > QTransform::TxTranslate ||
        option->palette.color(QPalette::Button).alpha() != 255 || option->palette.color(QPalette::Window).alpha() != 255)
        return false;
    // Tiles meet device pixels exactly at whole offsets. At a higher pixel ratio Fusion's lines
    // are strokes of their own, which tiles change.
    const QPointF offset = painter->worldTransform().map(QPointF(0, 0));
    const bool vertical = bar->orientation == Qt::Vertical;
    const int length = vertical ? rect.height() : rect.width();
    const int thickness = vertical ? rect.width() : rect.height();
    if (device->devicePixelRatio() != 1.0 || offset != offset.toPoint() || thickness > scrollBarTile ||
        length <= scrollBarTile)
        return false;
    QStyleOptionSlider tiled = *bar;
    tiled.subControls = bar->subControls & inTiles;
    // The picture reaches past the bar's far side, where the slider's outline stands a pixel out
    // of it, and starts where the bar starts: Fusion's gradients round their colours by where
    // the picture's pixels are.
    const QRect pictured =
        vertical ? rect.adjusted(0, 0, scrollBarSideRoom, 0) : rect.adjusted(0, 0, 0, scrollBarSideRoom);
    QImage picture(pictured.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter picturePainter(&picture);
    picturePainter.translate(-pictured.topLeft());
    for (int along = 0; along < length; along += scrollBarTile) {
        const int shown = std::min(scrollBarTile, length - along);
        const QRect tile = vertical ? QRect(pictured.left(), pictured.top() + along, pictured.width(), shown)
                                    : QRect(pictured.left() + along, pictured.top(), shown, pictured.height());
        picturePainter.setClipRect(tile);
        QProxyStyle::drawComplexControl(CC_ScrollBar, &tiled, &picturePainter, widget);
        painter->drawImage(tile.topLeft(), picture, tile.translated(-pictured.topLeft()));
    }
    picturePainter.end();
    QStyleOptionSlider rest = *bar;
    rest.subControls = bar->subControls & ~inTiles;
    if (rest.subControls)
        QProxyStyle::drawComplexControl(CC_ScrollBar, &rest, painter, widget);
    return true;
}

} // namespace pelmar::app
