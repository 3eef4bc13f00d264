// Block colouring over the lexer's span table.
#include "app/editor/sql_highlighter.h"

#include <QTextDocument>

#include "app/kit/theme.h"

namespace pelmar::app {

SQLHighlighter::SQLHighlighter(const SQLHighlightSpans &spans, QTextDocument *document)
    : QSyntaxHighlighter(document), m_spans(spans)
{
    setAppearance(darkAppearanceInUse());
}

void SQLHighlighter::setAppearance(bool dark)
{
    m_formats = SQLColourFormats::of(dark);
    rehighlight();
}

void SQLHighlighter::setErrorRange(std::optional<UTF16Range> range)
{
    const auto old = m_errorRange;
    m_errorRange = range;
    if (old)
        rehighlightRange(*old);
    if (range)
        rehighlightRange(*range);
}

void SQLHighlighter::rehighlightRange(UTF16Range range)
{
    QTextDocument *doc = document();
    if (!doc)
        return;
    QTextBlock block = doc->findBlock(static_cast<int>(range.location));
    while (block.isValid() && block.position() <= range.end()) {
        rehighlightBlock(block);
        block = block.next();
    }
}

void SQLHighlighter::highlightBlock(const QString &text)
{
    const auto start = static_cast<std::size_t>(currentBlock().position());
    const std::size_t end = start + static_cast<std::size_t>(text.size());
    int crossing = 0;
    for (const QTextLayout::FormatRange &range : tokenFormats(m_spans, m_formats, start, end, &crossing))
        setFormat(range.start, range.length, range.format);
    // A multi-line token's style as the block state, so that a change to it recolours the next block.
    setCurrentBlockState(crossing);
    if (m_errorRange && m_errorRange->end() <= static_cast<std::int64_t>(m_spans.text().size())) {
        const auto errorStart = static_cast<std::size_t>(m_errorRange->location);
        const auto errorEnd = static_cast<std::size_t>(m_errorRange->end());
        const std::size_t from = std::max(errorStart, start);
        const std::size_t to = std::min(errorEnd, end);
        for (std::size_t p = from; p < to; ++p) {
            QTextCharFormat merged = format(static_cast<int>(p - start));
            merged.merge(m_formats.error);
            setFormat(static_cast<int>(p - start), 1, merged);
        }
    }
}

} // namespace pelmar::app
