// Colours an SQL editor's document from the span table of the system's own lexer: each block
// takes the styles of the tokens that cross it, and the range of a server error is underlined.
#pragma once

#include <QSyntaxHighlighter>
#include <optional>

#include "app/editor/sql_block_formats.h"

namespace pelmar::app {

class SQLHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    // `spans` must be kept in step with the document before this highlighter sees a change.
    SQLHighlighter(const SQLHighlightSpans &spans, QTextDocument *document);

    void setErrorRange(std::optional<UTF16Range> range);
    std::optional<UTF16Range> errorRange() const { return m_errorRange; }
    void setAppearance(bool dark);
    // Recolours the blocks of a range that an edit changed beyond the blocks it touched.
    void rehighlightRange(UTF16Range range);

    QTextCharFormat formatFor(HighlightStyle style) const { return m_formats[style]; }

protected:
    void highlightBlock(const QString &text) override;

private:
    const SQLHighlightSpans &m_spans;
    SQLColourFormats m_formats;
    std::optional<UTF16Range> m_errorRange;
};

} // namespace pelmar::app
