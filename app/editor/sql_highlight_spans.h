// The colouring of an SQL text as one table of lexer tokens for the whole text, kept up to date
// around each edit: only the tokens from the edit to the first unchanged token are cut again.
// Plain C++, so that the editor's highlighter and the benchmarks share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/sql_flavor.h"
#include "core/sqltext/sql_lexer.h"
#include "core/sqltext/utf16_range.h"

namespace pelmar::app {

enum class HighlightStyle : std::uint8_t { plain, keyword, number, quotedIdentifier, string, dollarBody, comment };

class SQLHighlightSpans {
public:
    explicit SQLHighlightSpans(SQLFlavor flavor = SQLFlavor::postgresql) : m_flavor(flavor) {}

    // Takes a whole new text (and flavour) and cuts it from scratch.
    void reset(std::u16string text);
    void reset(SQLFlavor flavor, std::u16string text);
    // Replaces `removed` units at `position` with `inserted`; answers the range, in the new text,
    // whose tokens were cut again (the spans outside it are the old ones, moved).
    UTF16Range edit(std::size_t position, std::size_t removed, std::u16string_view inserted);

    SQLFlavor flavor() const { return m_flavor; }
    const std::u16string &text() const { return m_text; }
    // The whole table, every token at its place in the text (a move still owed is made first).
    const std::vector<sqltext::RawToken> &tokens() const;
    std::size_t tokenCount() const { return m_tokens.size(); }
    // One token at its place in the text, without settling the whole table.
    sqltext::RawToken token(std::size_t index) const
    {
        sqltext::RawToken result = m_tokens[index];
        result.location = locationOf(index);
        return result;
    }
    // The index of the first token that ends after `offset` (tokenCount() when none does).
    std::size_t firstTokenEndingAfter(std::size_t offset) const;
    HighlightStyle styleOf(const sqltext::RawToken &token) const;

    // The editor's own list of coloured keywords.
    static bool isHighlightKeyword(std::u16string_view word);

private:
    std::size_t locationOf(std::size_t index) const
    {
        const std::size_t stored = m_tokens[index].location;
        return index >= m_shiftedFrom ? static_cast<std::size_t>(static_cast<std::ptrdiff_t>(stored) + m_shift) : stored;
    }
    // Adds `delta` to the stored locations of the tokens [from, to).
    void moveStored(std::size_t from, std::size_t to, std::ptrdiff_t delta) const;

    SQLFlavor m_flavor;
    std::u16string m_text;
    // An edit moves every token after it; that move is owed rather than made: the tokens from
    // m_shiftedFrom on lie m_shift units from their stored location. The next edit nearby settles
    // only the tokens between the two, so typing costs what it changes, not what follows it.
    mutable std::vector<sqltext::RawToken> m_tokens;
    mutable std::size_t m_shiftedFrom = 0;
    mutable std::ptrdiff_t m_shift = 0;
};

} // namespace pelmar::app
