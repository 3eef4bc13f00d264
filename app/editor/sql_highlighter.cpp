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
    const auto colour = [&](HighlightStyle style, const ColorPair &pair, bool semibold) {
        QTextCharFormat format;
        format.setForeground(pair.resolve(dark));
        format.setFontWeight(semibold ? QFont::DemiBold : QFont::Normal);
        m_formats[static_cast<std::size_t>(style)] = format;
    };
    colour(HighlightStyle::plain, EditorColors::foreground, false);
    colour(HighlightStyle::keyword, EditorColors::pink, true);
    colour(HighlightStyle::number, EditorColors::purple, false);
    colour(HighlightStyle::quotedIdentifier, EditorColors::cyan, false);
    colour(HighlightStyle::string, EditorColors::yellow, false);
    colour(HighlightStyle::dollarBody, EditorColors::orange, false);
    colour(HighlightStyle::comment, EditorColors::comment, false);
    m_errorFormat = QTextCharFormat();
    m_errorFormat.setUnderlineStyle(QTextCharFormat::DotLine);
    m_errorFormat.setUnderlineColor(EditorColors::red.resolve(dark));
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
    const std::size_t count = m_spans.tokenCount();
    int crossing = 0;
    for (std::size_t i = m_spans.firstTokenEndingAfter(start); i < count; ++i) {
        const sqltext::RawToken token = m_spans.token(i);
        if (token.location >= end)
            break;
        const HighlightStyle style = m_spans.styleOf(token);
        if (token.end() > end)
            crossing = static_cast<int>(style) + 1;
        if (style == HighlightStyle::plain)
            continue;
        const std::size_t from = std::max(token.location, start);
        const std::size_t to = std::min(token.end(), end);
        setFormat(static_cast<int>(from - start), static_cast<int>(to - from), formatFor(style));
    }
    // A multi-line token's style as the block state, so that a change to it recolours the next block.
    setCurrentBlockState(crossing);
    if (m_errorRange && m_errorRange->end() <= static_cast<std::int64_t>(m_spans.text().size())) {
        const auto errorStart = static_cast<std::size_t>(m_errorRange->location);
        const auto errorEnd = static_cast<std::size_t>(m_errorRange->end());
        const std::size_t from = std::max(errorStart, start);
        const std::size_t to = std::min(errorEnd, end);
        for (std::size_t p = from; p < to; ++p) {
            QTextCharFormat merged = format(static_cast<int>(p - start));
            merged.setUnderlineStyle(m_errorFormat.underlineStyle());
            merged.setUnderlineColor(m_errorFormat.underlineColor());
            setFormat(static_cast<int>(p - start), 1, merged);
        }
    }
}

} // namespace pelmar::app
