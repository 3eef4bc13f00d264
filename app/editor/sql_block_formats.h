// What an SQL text's colours look like and where they fall in one block: the character formats of
// each token style and of a server error, in the dark or the light palette, and the format ranges
// the span table gives a block. Shared by the editor's own colouring and the read-only panes.
#pragma once

#include <QList>
#include <QTextCharFormat>
#include <QTextLayout>
#include <array>
#include <cstddef>

#include "app/editor/sql_highlight_spans.h"

namespace pelmar::app {

struct SQLColourFormats {
    std::array<QTextCharFormat, 7> styles;
    // Only an underline: laid over the token colours, it keeps them.
    QTextCharFormat error;

    static SQLColourFormats of(bool dark);
    const QTextCharFormat &operator[](HighlightStyle style) const { return styles[static_cast<std::size_t>(style)]; }
};

// The ranges of the non-plain tokens over the block [start, end) of the spans' text, relative to
// the block's start. `crossingStyle`, when given, takes the style (plus one) of a token that goes
// on past the block's end, else 0.
QList<QTextLayout::FormatRange> tokenFormats(const SQLHighlightSpans &spans, const SQLColourFormats &formats,
                                             std::size_t start, std::size_t end, int *crossingStyle = nullptr);

} // namespace pelmar::app
