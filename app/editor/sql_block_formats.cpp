// Token styles as character formats, and their ranges in a block.
#include "app/editor/sql_block_formats.h"

#include <algorithm>

#include "app/kit/theme.h"

namespace pelmar::app {

SQLColourFormats SQLColourFormats::of(bool dark)
{
    SQLColourFormats result;
    const auto colour = [&](HighlightStyle style, const ColorPair &pair, bool semibold) {
        QTextCharFormat format;
        format.setForeground(pair.resolve(dark));
        format.setFontWeight(semibold ? QFont::DemiBold : QFont::Normal);
        result.styles[static_cast<std::size_t>(style)] = format;
    };
    colour(HighlightStyle::plain, EditorColors::foreground, false);
    colour(HighlightStyle::keyword, EditorColors::pink, true);
    colour(HighlightStyle::number, EditorColors::purple, false);
    colour(HighlightStyle::quotedIdentifier, EditorColors::cyan, false);
    colour(HighlightStyle::string, EditorColors::yellow, false);
    colour(HighlightStyle::dollarBody, EditorColors::orange, false);
    colour(HighlightStyle::comment, EditorColors::comment, false);
    result.error.setUnderlineStyle(QTextCharFormat::DotLine);
    result.error.setUnderlineColor(EditorColors::red.resolve(dark));
    return result;
}

QList<QTextLayout::FormatRange> tokenFormats(const SQLHighlightSpans &spans, const SQLColourFormats &formats,
                                             std::size_t start, std::size_t end, int *crossingStyle)
{
    QList<QTextLayout::FormatRange> ranges;
    int crossing = 0;
    const std::size_t count = spans.tokenCount();
    for (std::size_t i = spans.firstTokenEndingAfter(start); i < count; ++i) {
        const sqltext::RawToken token = spans.token(i);
        if (token.location >= end)
            break;
        const HighlightStyle style = spans.styleOf(token);
        if (token.end() > end)
            crossing = static_cast<int>(style) + 1;
        if (style == HighlightStyle::plain)
            continue;
        const std::size_t from = std::max(token.location, start);
        const std::size_t to = std::min(token.end(), end);
        ranges.append({static_cast<int>(from - start), static_cast<int>(to - from), formats[style]});
    }
    if (crossingStyle)
        *crossingStyle = crossing;
    return ranges;
}

} // namespace pelmar::app
