// The grid's fonts and their quick text widths.
#include "app/grid/grid_fonts.h"

#include <QFontDatabase>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

namespace pelmar::app {

namespace {

QFont sized(QFont font, double size, QFont::Weight weight = QFont::Normal)
{
    font.setPointSizeF(size);
    font.setWeight(weight);
    return font;
}

QFont italicised(QFont font)
{
    font.setItalic(true);
    return font;
}

QFont monospaced(double size)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(size);
    return font;
}

// Below it, printable characters are drawn by the font's own glyphs, one each, with no marks
// combining over them.
constexpr char16_t quickEnd = 0x0250;

} // namespace

GridFont::GridFont(const QFont &font) : m_font(font), m_metrics(font), m_exact(font)
{
    m_advances.fill(-1.0f);
}

std::optional<qreal> GridFont::quickAdvance(QStringView text) const
{
    qreal total = 0;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x20 || unit >= quickEnd || (unit >= 0x7F && unit < 0xA0))
            return std::nullopt;
        float &advance = m_advances[unit];
        if (advance < 0)
            advance = float(m_exact.horizontalAdvance(c));
        total += advance;
    }
    return total;
}

std::optional<int> GridFont::quickWidth(QStringView text) const
{
    if (const std::optional<qreal> advance = quickAdvance(text))
        return int(std::lround(*advance));
    return std::nullopt;
}

int GridFont::width(QStringView text) const
{
    if (const std::optional<int> quick = quickWidth(text))
        return *quick;
    return m_metrics.horizontalAdvance(text.toString());
}

int GridFont::utf8Width(std::string_view text) const
{
    float total = 0;
    for (const char byte : text) {
        const auto unit = static_cast<unsigned char>(byte);
        if (unit < 0x20 || unit >= 0x7F)
            return width(QString::fromUtf8(text.data(), qsizetype(text.size())));
        float &advance = m_advances[unit];
        if (advance < 0)
            advance = float(m_exact.horizontalAdvance(QChar(unit)));
        total += advance;
    }
    return int(std::lround(total));
}

namespace {

// Characters Qt's drawing of a text in a rectangle turns into others (line breaks, tabs, length
// variants) or that break the line: such text is drawn by Qt each time.
bool drawnAsItIs(const QString &text)
{
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == u'\n' || unit == u'\r' || unit == u'\t' || unit == 0x9C || unit == QChar::LineSeparator ||
            unit == QChar::ParagraphSeparator)
            return false;
    }
    return true;
}

// One line of `text` laid out as Qt lays out a text drawn at a point (`inRoom` false) or in a
// rectangle (true), from the origin of its top; its glyph runs' places as the drawing's.
LaidOutTexts::Line layOutLine(const QString &text, const QFont &font, QPaintDevice *device, bool inRoom)
{
    QTextLayout layout(text, font, device);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft);
    if (inRoom)
        option.setFlags(QTextOption::IncludeTrailingSpaces);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(0x01000000);
        line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
    LaidOutTexts::Line laidOut;
    if (!line.isValid())
        return laidOut;
    laidOut.runs = layout.glyphRuns();
    laidOut.naturalWidth = line.naturalTextWidth();
    laidOut.advance = line.horizontalAdvance();
    laidOut.height = line.ascent() + line.descent();
    if (!inRoom) {
        // Drawn at a point, the glyphs stand on it: their places from the baseline.
        for (QGlyphRun &run : laidOut.runs) {
            QList<QPointF> positions = run.positions();
            for (QPointF &position : positions)
                position.ry() -= line.ascent();
            run.setPositions(positions);
        }
    }
    return laidOut;
}

} // namespace

bool GridFont::drawsAsItIs(const QFont &font) const
{
    // The painter's font is compared by what changes glyphs and their places: a font as a device
    // resolves it is not equal to the one it came from. Struck-out or underlined text keeps Qt's
    // own drawing of its line.
    return !font.strikeOut() && !font.underline() && !font.overline() && font.italic() == m_font.italic() &&
           font.weight() == m_font.weight() && font.pointSizeF() == m_font.pointSizeF() &&
           font.pixelSize() == m_font.pixelSize() && font.stretch() == m_font.stretch() &&
           font.letterSpacing() == m_font.letterSpacing() && font.wordSpacing() == m_font.wordSpacing() &&
           font.kerning() == m_font.kerning() && font.family() == m_font.family() &&
           font.families() == m_font.families();
}

void GridFont::draw(QPainter &painter, const QRect &rect, Qt::Alignment horizontal, const QString &text) const
{
    // A pixel or two to spare for kerning, which the quick width leaves out.
    const std::optional<qreal> advance = quickAdvance(text);
    const bool fits = advance && *advance + 2 <= rect.width();
    // Kept lines stand for Qt's drawing where the painter draws in this font, left to right, at
    // the resolution they were laid out for.
    const bool keeps = m_keeps && !text.isEmpty() && text.size() <= LaidOutTexts::longestText &&
                 painter.layoutDirection() == Qt::LeftToRight && drawsAsItIs(painter.font());
    if (keeps && painter.device()) {
        // A window moved to a screen of another ratio may place glyphs otherwise.
        const int dpi = painter.device()->logicalDpiY();
        const qreal ratio = painter.device()->devicePixelRatioF();
        if (dpi != m_laidOutDpi || ratio != m_laidOutRatio) {
            m_laidOut.clear();
            m_laidOutDpi = dpi;
            m_laidOutRatio = ratio;
        }
    }
    if (fits) {
        // Where the laid-out line would stand: centred by its whole-pixel height, on its baseline.
        const qreal x = horizontal & Qt::AlignRight ? rect.x() + rect.width() - *advance : rect.x();
        const qreal top = rect.y() + (rect.height() - std::ceil(m_exact.height())) / 2;
        const QPointF baseline(x, top + m_exact.ascent());
        if (!keeps) {
            painter.drawText(baseline, text);
            return;
        }
        const LaidOutTexts::Line *line = m_laidOut.find(text, -1);
        if (!line)
            line = &m_laidOut.keep(text, -1, layOutLine(text, m_font, painter.device(), false));
        for (const QGlyphRun &run : line->runs)
            painter.drawGlyphRun(baseline, run);
        return;
    }
    const int flags = int(horizontal | Qt::AlignVCenter);
    const LaidOutTexts::Line *line = keeps ? m_laidOut.find(text, rect.width()) : nullptr;
    if (!line) {
        const QString elided = m_metrics.elidedText(text, Qt::ElideRight, rect.width());
        if (!keeps || elided.isEmpty() || !drawnAsItIs(elided)) {
            painter.drawText(rect, flags, elided);
            return;
        }
        line = &m_laidOut.keep(text, rect.width(), layOutLine(elided, m_font, painter.device(), true));
    }
    // Placed as Qt places one line in a rectangle: centred on its height, at the rectangle's
    // right by its width or its advance, and cut to the rectangle where it overflows.
    const QRectF room(rect);
    const bool right = horizontal & Qt::AlignRight;
    const qreal yoff = (room.height() - line->height) / 2;
    const QRectF bounds(room.x() + (right ? room.width() - line->naturalWidth : 0), room.y() + yoff,
                        line->naturalWidth, line->height);
    const bool cut = !room.contains(bounds);
    if (cut) {
        painter.save();
        painter.setClipRect(room, Qt::IntersectClip);
    }
    const QPointF origin(room.x() + (right ? room.width() - line->advance : 0), room.y() + yoff);
    for (const QGlyphRun &run : line->runs)
        painter.drawGlyphRun(origin, run);
    if (cut)
        painter.restore();
}

GridFonts::GridFonts(const QFont &application, double size)
    : madeFrom(application), madeAt(size), regular(sized(application, size)), small(sized(application, size - 1)),
      italic(italicised(sized(application, size - 1))), monospace(monospaced(size - 1)),
      headerName(sized(application, 12, QFont::DemiBold)), headerType(sized(application, 10))
{
}

bool GridFonts::isFor(const QFont &application, double size) const
{
    return madeAt == size && madeFrom == application;
}

void GridFonts::forgetLaidOutText() const
{
    for (const GridFont *font : {&regular, &small, &italic, &monospace, &headerName, &headerType})
        font->forgetLaidOutText();
}

} // namespace pelmar::app
