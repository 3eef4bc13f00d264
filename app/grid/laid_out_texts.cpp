// The kept lines of text and their bounds.
#include "app/grid/laid_out_texts.h"

namespace pelmar::app {

std::size_t LaidOutTexts::bytesOf(const QString &text, const Line &line)
{
    std::size_t glyphs = 0;
    for (const QGlyphRun &run : line.runs)
        glyphs += std::size_t(run.glyphIndexes().size());
    return sizeof(Key) + sizeof(Line) + std::size_t(text.size()) * sizeof(QChar) +
           std::size_t(line.runs.size()) * sizeof(QGlyphRun) + glyphs * (sizeof(quint32) + sizeof(QPointF));
}

const LaidOutTexts::Line *LaidOutTexts::find(const QString &text, int width)
{
    const Key key{text, width};
    if (const auto found = m_newer.constFind(key); found != m_newer.cend())
        return &found.value();
    const auto older = m_older.find(key);
    if (older == m_older.end())
        return nullptr;
    // Still on screen: moved into the newer half, so that it outlives the older one.
    Line line = std::move(older.value());
    m_olderBytes -= bytesOf(text, line);
    m_older.erase(older);
    return &keep(text, width, std::move(line));
}

const LaidOutTexts::Line &LaidOutTexts::keep(const QString &text, int width, Line line)
{
    const std::size_t size = bytesOf(text, line);
    if (std::size_t(m_newer.size()) >= maximumCount || m_newerBytes + size > maximumBytes) {
        m_older = std::move(m_newer);
        m_olderBytes = m_newerBytes;
        m_newer = {};
        m_newerBytes = 0;
    }
    m_newerBytes += size;
    return m_newer.insert(Key{text, width}, std::move(line)).value();
}

void LaidOutTexts::clear()
{
    m_newer = {};
    m_older = {};
    m_newerBytes = m_olderBytes = 0;
}

} // namespace pelmar::app
