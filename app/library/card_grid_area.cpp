// The card grids' fonts, detail line, scroll range and tooltips.
#include "app/library/card_grid_area.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QImage>
#include <QScrollBar>
#include <QThreadPool>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "app/kit/window_tooltip.h"
#include <future>

#include "app/library/library_symbols.h"
#include "app/kit/theme.h"

namespace pelmar::app {

QFont cardNameFont()
{
    QFont font = QApplication::font();
    font.setBold(true);
    return font;
}

QFont cardDetailFont()
{
    QFont font = QApplication::font();
    font.setPointSizeF(font.pointSizeF() * 0.93);
    return font;
}

QFont cardTagFont()
{
    QFont font = QApplication::font();
    font.setPixelSize(10);
    font.setWeight(QFont::DemiBold);
    return font;
}

QColor cardTertiaryText()
{
    QColor color = secondaryText.current();
    color.setAlphaF(0.65);
    return color;
}

QString elidedAtWord(const QString &text, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis = QStringLiteral("…");
    const auto isBreak = [](QChar c) {
        return c.isSpace() || c == u'.' || c == u'/' || c == u':' || c == u'@' || c == u'-' || c == u'_';
    };
    for (qsizetype end = text.size() - 1; end > 0; --end) {
        if (!isBreak(text[end]))
            continue;
        // A break keeps the separator when it is not a blank ("db.example." reads as cut).
        const QString head = text.left(text[end].isSpace() ? end : end + 1).trimmed();
        if (!head.isEmpty() && metrics.horizontalAdvance(head + ellipsis) <= width)
            return head + ellipsis;
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

void paintCardDetailLine(QPainter &painter, const QRectF &line, const QString &symbol, const QString &text,
                         const QColor &color)
{
    paintSymbol(painter, QRectF(line.left(), line.center().y() - 5.5, 11, 11), symbol, cardTertiaryText());
    const QRectF textRect(line.left() + 19, line.top(), std::max(0.0, line.width() - 19), line.height());
    painter.setPen(color);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     elidedAtWord(text, painter.fontMetrics(), int(textRect.width())));
}

double cardTagWidth(const QString &text)
{
    return QFontMetricsF(cardTagFont()).horizontalAdvance(text) + 0.4 * text.size() + 12;
}

void CardBackgrounds::paint(QPainter &painter, const QRectF &rect, bool hovering, bool selected)
{
    const QTransform transform = painter.transform();
    const bool wholePixels = transform.type() <= QTransform::TxTranslate && transform.dx() == std::floor(transform.dx()) &&
                             transform.dy() == std::floor(transform.dy());
    if (!wholePixels || !painter.device() || rect.isEmpty()) {
        pelmar::app::paintCardBackground(painter, rect, hovering, selected);
        return;
    }
    const QPointF corner(std::floor(rect.x()), std::floor(rect.y()));
    const Look look{rect.size(),
                    rect.topLeft() - corner,
                    painter.device()->devicePixelRatio(),
                    hovering,
                    selected,
                    tileColor.current().rgba(),
                    brandAccent.current().rgba(),
                    EditorColors::foreground.current().rgba()};
    auto drawn = std::find_if(m_drawn.begin(), m_drawn.end(), [&](const auto &entry) { return entry.first == look; });
    if (drawn == m_drawn.end()) {
        if (m_drawn.size() >= 16)
            m_drawn.clear();
        const QSizeF extent = (look.size + QSizeF(look.offset.x(), look.offset.y())) * look.ratio;
        const auto draw = [&] {
            QImage image(int(std::ceil(extent.width())), int(std::ceil(extent.height())),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(look.ratio);
            image.fill(Qt::transparent);
            QPainter tile(&image);
            pelmar::app::paintCardBackground(tile, QRectF(look.offset, look.size), hovering, selected,
                                             QColor::fromRgba(look.tile), QColor::fromRgba(look.accent),
                                             QColor::fromRgba(look.line));
            tile.end();
            return image;
        };
        // Qt's raster engine hands each large antialiased fill to the global thread pool in pieces
        // and waits for them: a dozen thread wake-ups for a tile. On a thread of that pool (one
        // kept for it, however busy the pool is) the tile is filled in one go, while this thread
        // waits once.
        std::packaged_task<QImage()> drawing(draw);
        std::future<QImage> image = drawing.get_future();
        QThreadPool *pool = QThreadPool::globalInstance();
        pool->reserveThread();
        pool->startOnReservedThread([&drawing] { drawing(); });
        drawn = m_drawn.insert(m_drawn.end(), {look, QPixmap::fromImage(image.get())});
    }
    painter.drawPixmap(corner, drawn->second);
}

CardGridArea::CardGridArea(const QString &objectName, QWidget *parent) : QAbstractScrollArea(parent)
{
    setObjectName(objectName);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
}

void CardGridArea::relayout()
{
    if (m_layingOut)
        return;
    // Whether the content fits is told by its layout at the whole width: there it needs no bar.
    // Content that does not fit is laid out again beside the bar, narrower and so no shorter:
    // showing the bar never makes it fit and hides the bar again (Qt's "as needed" would flip
    // between the two where the narrower cards wrap into one more row).
    const QSize whole = maximumViewportSize();
    const double atWholeWidth = layOut(whole.width(), whole.height());
    const bool needsBar = m_scrolls && atWholeWidth > whole.height();
    m_layingOut = true;
    setVerticalScrollBarPolicy(needsBar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    m_layingOut = false;
    setContentHeight(needsBar ? layOut(viewport()->width(), whole.height()) : atWholeWidth);
}

void CardGridArea::setScrolls(bool scrolls)
{
    m_scrolls = scrolls;
    relayout();
}

void CardGridArea::setContentHeight(double height)
{
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setRange(0, std::max(0, int(std::ceil(height)) - viewport()->height()));
    viewport()->update();
}

QPointF CardGridArea::toContent(const QPoint &viewportPoint) const
{
    return QPointF(viewportPoint) + QPointF(0, verticalScrollBar()->value());
}

QRect CardGridArea::toViewport(const QRectF &contentRect) const
{
    return contentRect.translated(0, -verticalScrollBar()->value()).toAlignedRect();
}

void CardGridArea::prepareContentPainter(QPainter &painter) const
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.translate(0, -verticalScrollBar()->value());
}

void CardGridArea::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void CardGridArea::scrollContentsBy(int, int)
{
    viewport()->update();
}

bool CardGridArea::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString text = tooltipAt(help->pos());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            showToolTipInsideWindow(viewport(), help->globalPos(), text);
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

} // namespace pelmar::app
