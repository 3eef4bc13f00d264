// CardGridArea: what the library's card grids (connections, servers) share: the card fonts, the
// muted detail colour, a detail line and the environment tag's width; and the scroll area under
// them, which keeps the scroll range of the laid-out content, lays out again on resize, repaints
// on scroll, and shows the tooltip a grid names for a point.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <vector>

class QFontMetrics;
class QPainter;

namespace pelmar::app {

// The fonts of a card: its name, its detail lines, its environment tag.
QFont cardNameFont();
QFont cardDetailFont();
QFont cardTagFont();
// The muted colour of the detail symbols and of a detail that names nothing.
QColor cardTertiaryText();
// `text` cut to `width` at its end, after the last whole word (or address part: ".", "/", ":", "@",
// "-", "_") that fits, with "…"; cut anywhere only when not even the first word fits.
QString elidedAtWord(const QString &text, const QFontMetrics &metrics, int width);
// One detail line: the symbol in a 14-point column, 5 points, the text cut after a whole word.
void paintCardDetailLine(QPainter &painter, const QRectF &line, const QString &symbol, const QString &text,
                         const QColor &color);
// The width of an environment tag showing `text` (already in capitals).
double cardTagWidth(const QString &text);

// The card tiles of a grid (paintCardBackground), each look drawn once and then copied: a grid
// paints dozens of identical tiles, and their antialiased rounded shapes were most of a card's
// painting. Drawn directly where a copy would not land on the same pixels.
class CardBackgrounds {
public:
    void paint(QPainter &painter, const QRectF &rect, bool hovering, bool selected);

private:
    struct Look {
        QSizeF size;
        QPointF offset; // the tile's position within its first pixel
        double ratio = 1;
        bool hovering = false;
        bool selected = false;
        QRgb tile = 0, accent = 0, line = 0;
        bool operator==(const Look &) const = default;
    };
    std::vector<std::pair<Look, QPixmap>> m_drawn;
};

class CardGridArea : public QAbstractScrollArea {
    Q_OBJECT
protected:
    // Scrolls vertically only, its bar shown only where the content does not fit; takes focus and
    // follows the mouse for the hover.
    CardGridArea(const QString &objectName, QWidget *parent);

    // Lays the content out for a viewport `width` wide and `height` tall; answers its height.
    virtual double layOut(int width, int height) = 0;
    // Lays the content out for the viewport, beside the bar where it does not fit without it;
    // runs on every resize.
    void relayout();
    // Whether the content scrolls (else the bar never shows: the area is as tall as its content).
    void setScrolls(bool scrolls);
    // The tooltip at a point of the viewport; empty hides it.
    virtual QString tooltipAt(const QPoint &viewportPoint) const = 0;

    // The scroll range and page of content `height` points tall, and a repaint.
    void setContentHeight(double height);
    QPointF toContent(const QPoint &viewportPoint) const;
    // A rectangle of the content in viewport coordinates (scroll included).
    QRect toViewport(const QRectF &contentRect) const;
    // Antialiased, translated so that it paints in content coordinates.
    void prepareContentPainter(QPainter &painter) const;
    // The tile of every card, as paintCardBackground draws it.
    void paintCardBackground(QPainter &painter, const QRectF &rect, bool hovering, bool selected) const
    {
        m_backgrounds.paint(painter, rect, hovering, selected);
    }

    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;

private:
    mutable CardBackgrounds m_backgrounds;
    bool m_scrolls = true;
    // Showing or hiding the bar resizes the viewport, which lays out again: the layout under way
    // stands.
    bool m_layingOut = false;
};

} // namespace pelmar::app
