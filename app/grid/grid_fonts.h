// GridFonts: the fonts the grid draws its cells and headers with at one size, made once per size
// and application font rather than once per cell, each with its metrics and a quick measure of
// short Latin texts: shaping every sampled or drawn text only to learn its width costs most of a
// table's first page.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QStringView>
#include <array>
#include <optional>
#include <string_view>

#include "app/grid/laid_out_texts.h"

class QPainter;
class QRect;

namespace pelmar::app {

class GridFont {
public:
    explicit GridFont(const QFont &font);

    const QFont &font() const { return m_font; }
    const QFontMetrics &metrics() const { return m_metrics; }
    // The width of `text` summed from its characters' advances when every one of them is a
    // printable character below U+0250 (no kerning: within a pixel or two of the shaped width);
    // none for other text, which only shaping measures.
    std::optional<int> quickWidth(QStringView text) const;
    // The same sum unrounded.
    std::optional<qreal> quickAdvance(QStringView text) const;
    // The quick width where there is one, else the shaped one.
    int width(QStringView text) const;
    // The same for UTF-8 text, read in place when it is ASCII.
    int utf8Width(std::string_view text) const;
    // One line of `text` vertically centred in `rect` at the given horizontal alignment, elided
    // at the right when it does not fit. Text the quick width measures and that fits with room
    // to spare is drawn at its place directly: laying it out in the rectangle once more, and
    // shaping it again to learn whether it fits, cost about half a cell's drawing. Lines drawn
    // in this font, left to right, are laid out once and kept (the same glyphs at the same
    // places as Qt's own drawing of the text), so the next frames draw them without shaping.
    void draw(QPainter &painter, const QRect &rect, Qt::Alignment horizontal, const QString &text) const;
    // Lets go of the kept lines.
    void forgetLaidOutText() const { m_laidOut.clear(); }
    // Whether lines are kept (they are unless told): off, every line is drawn by Qt each time.
    void setKeepsLaidOutText(bool keeps)
    {
        m_keeps = keeps;
        m_laidOut.clear();
    }
    const LaidOutTexts &laidOutTexts() const { return m_laidOut; }

private:
    // Whether a painter's `font` draws this font's glyphs at this font's places, with no line.
    bool drawsAsItIs(const QFont &font) const;

    QFont m_font;
    QFontMetrics m_metrics;
    QFontMetricsF m_exact;
    // Advances of the characters met so far, in pixels; negative: not yet asked.
    mutable std::array<float, 0x250> m_advances;
    // By text and room; laid out in this font for the resolution and pixel ratio below, which
    // is all they depend on: their colours are the painter's when they are drawn.
    mutable LaidOutTexts m_laidOut;
    // The resolution and pixel ratio the kept lines were laid out for.
    mutable int m_laidOutDpi = 0;
    mutable qreal m_laidOutRatio = 0;
    bool m_keeps = true;
};

// The set for a grid whose values are drawn at `size` points in the application's font.
struct GridFonts {
    GridFonts(const QFont &application, double size);
    // Whether the set is the one for `application` at `size`.
    bool isFor(const QFont &application, double size) const;
    void forgetLaidOutText() const;

    QFont madeFrom;
    double madeAt = 0;
    GridFont regular;    // values
    GridFont small;      // a missing field's dash, the row labels
    GridFont italic;     // NULL and a new row's DEFAULT
    GridFont monospace;  // bytes and JSON
    GridFont headerName; // a column's name
    GridFont headerType; // a column's type
};

} // namespace pelmar::app
