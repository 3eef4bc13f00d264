// LaidOutTexts: lines of text a font has laid out, kept as their glyphs, so that a cell drawn again
// in the next frame is not shaped again: a scroll by a few rows shapes only the rows it brings in.
// Bounded in count and bytes: when the newer half is full, the older one goes.
#pragma once

#include <QGlyphRun>
#include <QHash>
#include <QList>
#include <QString>
#include <cstddef>

namespace pelmar::app {

class LaidOutTexts {
public:
    // One line's glyphs, positioned from the point it was laid out at, with its measures.
    struct Line {
        QList<QGlyphRun> runs;
        qreal naturalWidth = 0;
        qreal advance = 0;
        qreal height = 0;
    };

    // `width`: the room the line was laid out for, or -1 where it was drawn at a point.
    const Line *find(const QString &text, int width);
    const Line &keep(const QString &text, int width, Line line);
    void clear();

    std::size_t count() const { return std::size_t(m_newer.size() + m_older.size()); }
    std::size_t bytes() const { return m_newerBytes + m_olderBytes; }

    // Each half's bounds: a large screen of cells (the two halves hold it twice over).
    static constexpr std::size_t maximumCount = 2048;
    static constexpr std::size_t maximumBytes = 1024 * 1024;
    // Longer texts are not kept: a cell's value can be megabytes, of which a line shows little.
    static constexpr qsizetype longestText = 1024;

private:
    struct Key {
        QString text;
        int width = -1;
        bool operator==(const Key &other) const = default;
    };
    friend std::size_t qHash(const Key &key, std::size_t seed = 0) noexcept
    {
        return qHashMulti(seed, key.text, key.width);
    }
    static std::size_t bytesOf(const QString &text, const Line &line);

    QHash<Key, Line> m_newer;
    QHash<Key, Line> m_older;
    std::size_t m_newerBytes = 0;
    std::size_t m_olderBytes = 0;
};

} // namespace pelmar::app
