// The grid's fonts and their quick text widths.
#include "app/grid/grid_fonts.h"

#include <QFontDatabase>
#include <QPainter>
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

void GridFont::draw(QPainter &painter, const QRect &rect, Qt::Alignment horizontal, const QString &text) const
{
    // A pixel or two to spare for kerning, which the quick width leaves out.
    const std::optional<qreal> advance = quickAdvance(text);
    if (!advance || *advance + 2 > rect.width()) {
        painter.drawText(rect, int(horizontal | Qt::AlignVCenter),
                         m_metrics.elidedText(text, Qt::ElideRight, rect.width()));
        return;
    }
    // Where the laid-out line would stand: centred by its whole-pixel height, on its baseline.
    const qreal x = horizontal & Qt::AlignRight ? rect.x() + rect.width() - *advance : rect.x();
    const qreal top = rect.y() + (rect.height() - std::ceil(m_exact.height())) / 2;
    painter.drawText(QPointF(x, top + m_exact.ascent()), text);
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

} // namespace pelmar::app
