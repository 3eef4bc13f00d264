// Token table of the SQL highlighter and its incremental update.
#include "app/editor/sql_highlight_spans.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/sqltext/word_set.h"

namespace pelmar::app {

namespace {

constexpr std::string_view keywordList =
    "SELECT FROM WHERE AND OR NOT NULL IS IN AS ON JOIN LEFT RIGHT INNER OUTER FULL CROSS NATURAL USING GROUP BY "
    "ORDER HAVING LIMIT OFFSET UNION ALL DISTINCT INSERT INTO VALUES UPDATE SET DELETE CREATE TABLE VIEW INDEX "
    "UNIQUE PRIMARY KEY FOREIGN REFERENCES DROP ALTER ADD COLUMN CONSTRAINT DEFAULT CHECK CASE WHEN THEN ELSE END "
    "EXISTS BETWEEN LIKE ILIKE ASC DESC WITH RECURSIVE RETURNING BEGIN COMMIT ROLLBACK TRANSACTION TRUNCATE GRANT "
    "REVOKE EXPLAIN ANALYZE SHOW USE DATABASE SCHEMA FUNCTION PROCEDURE TRIGGER IF REPLACE CASCADE RESTRICT TRUE "
    "FALSE COUNT SUM AVG MIN MAX COALESCE CAST INTERVAL OVER PARTITION WINDOW LATERAL FETCH FIRST NEXT ROWS ONLY "
    "RENAME TO TEMPORARY TEMP VACUUM MATERIALIZED SEQUENCE EXTENSION RETURNS LANGUAGE DECLARE AUTO_INCREMENT ENGINE "
    "CHARSET COLLATE PRAGMA ATTACH";

constexpr std::size_t longestKeyword = 16;

const sqltext::WordSet &keywordSet()
{
    static const sqltext::WordSet set = [] {
        std::vector<std::string_view> words;
        std::size_t start = 0;
        while (start < keywordList.size()) {
            const std::size_t end = std::min(keywordList.find(' ', start), keywordList.size());
            if (end > start)
                words.push_back(keywordList.substr(start, end - start));
            start = end + 1;
        }
        return sqltext::WordSet(words);
    }();
    return set;
}

bool sameToken(const sqltext::RawToken &a, const sqltext::RawToken &b)
{
    return a.kind == b.kind && a.location == b.location && a.length == b.length && a.isClosed == b.isClosed;
}

} // namespace

bool SQLHighlightSpans::isHighlightKeyword(std::u16string_view word)
{
    if (word.empty() || word.size() > longestKeyword)
        return false;
    std::array<char, longestKeyword> upper{};
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char16_t c = word[i];
        if (c >= u'a' && c <= u'z')
            upper[i] = static_cast<char>(c - u'a' + 'A');
        else if ((c >= u'A' && c <= u'Z') || c == u'_')
            upper[i] = static_cast<char>(c);
        else
            return false;
    }
    return keywordSet().contains(std::string_view(upper.data(), word.size()));
}

void SQLHighlightSpans::reset(SQLFlavor flavor, std::u16string text)
{
    m_flavor = flavor;
    reset(std::move(text));
}

void SQLHighlightSpans::reset(std::u16string text)
{
    m_text = std::move(text);
    m_tokens.clear();
    m_shiftedFrom = 0;
    m_shift = 0;
    // SQL holds well under one token per two units: one allocation instead of a doubling series.
    m_tokens.reserve(m_text.size() / 2 + 16);
    sqltext::SQLScanner scanner(m_flavor, m_text);
    sqltext::RawToken token;
    while (scanner.next(token))
        m_tokens.push_back(token);
}

const std::vector<sqltext::RawToken> &SQLHighlightSpans::tokens() const
{
    moveStored(m_shiftedFrom, m_tokens.size(), m_shift);
    m_shiftedFrom = m_tokens.size();
    m_shift = 0;
    return m_tokens;
}

void SQLHighlightSpans::moveStored(std::size_t from, std::size_t to, std::ptrdiff_t delta) const
{
    if (delta == 0)
        return;
    for (std::size_t i = from; i < to; ++i)
        m_tokens[i].location = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m_tokens[i].location) + delta);
}

std::size_t SQLHighlightSpans::firstTokenEndingAfter(std::size_t offset) const
{
    // The first index whose token ends after `offset`, by halves over the tokens' places.
    std::size_t low = 0, high = m_tokens.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (locationOf(middle) + m_tokens[middle].length > offset)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

UTF16Range SQLHighlightSpans::edit(std::size_t position, std::size_t removed, std::u16string_view inserted)
{
    position = std::min(position, m_text.size());
    removed = std::min(removed, m_text.size() - position);
    const std::size_t oldEnd = position + removed;
    const std::size_t newEditEnd = position + inserted.size();
    const auto delta = static_cast<std::ptrdiff_t>(inserted.size()) - static_cast<std::ptrdiff_t>(removed);
    m_text.replace(position, removed, inserted);

    // Restart at a token that follows white space (or at the start): the scanner then sees the
    // same context as in a full pass. The token that ends at the edit is cut again too, since
    // its end may depend on what follows it ("-" becoming "--").
    // The first token that ends at or after the edit.
    std::size_t first = position == 0 ? 0 : firstTokenEndingAfter(position - 1);
    while (first > 0 && m_tokens[first - 1].kind != SQLToken::Kind::whitespace)
        --first;
    const std::size_t restart = first < m_tokens.size() ? locationOf(first)
                                : first > 0             ? locationOf(first - 1) + m_tokens[first - 1].length
                                                        : 0;

    std::vector<sqltext::RawToken> cut;
    std::size_t oldIndex = first;
    std::size_t syncIndex = m_tokens.size();
    sqltext::SQLScanner scanner(m_flavor, std::u16string_view(m_text).substr(restart));
    sqltext::RawToken token;
    while (scanner.next(token)) {
        token.location += restart;
        if (token.location >= newEditEnd) {
            // An old token after the edit, moved by the edit, equal to the new one: from here on
            // both passes agree.
            const auto oldLocation = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(token.location) - delta);
            while (oldIndex < m_tokens.size() && locationOf(oldIndex) < oldLocation)
                ++oldIndex;
            if (oldIndex < m_tokens.size() && locationOf(oldIndex) == oldLocation && oldLocation >= oldEnd) {
                sqltext::RawToken moved = m_tokens[oldIndex];
                moved.location = token.location;
                if (sameToken(moved, token)) {
                    syncIndex = oldIndex;
                    break;
                }
            }
        }
        cut.push_back(token);
    }
    const std::size_t changedEnd =
        syncIndex < m_tokens.size()
            ? static_cast<std::size_t>(static_cast<std::ptrdiff_t>(locationOf(syncIndex)) + delta)
            : m_text.size();
    // The tokens before the edit lie at their stored places and the ones after it share one owed
    // move: the tokens between the old owed move's start and this edit are settled to that.
    if (m_shiftedFrom < first) {
        moveStored(m_shiftedFrom, first, m_shift);
    } else if (m_shiftedFrom > syncIndex) {
        moveStored(syncIndex, m_shiftedFrom, -m_shift);
    }
    m_shift += delta;
    // The re-cut tokens replace the old ones in place, the table growing or shrinking only by
    // their difference.
    const std::size_t replaced = syncIndex - first;
    const std::size_t common = std::min(replaced, cut.size());
    std::copy(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(common),
              m_tokens.begin() + static_cast<std::ptrdiff_t>(first));
    if (cut.size() > replaced)
        m_tokens.insert(m_tokens.begin() + static_cast<std::ptrdiff_t>(first + common),
                        cut.begin() + static_cast<std::ptrdiff_t>(common), cut.end());
    else if (replaced > cut.size())
        m_tokens.erase(m_tokens.begin() + static_cast<std::ptrdiff_t>(first + common),
                       m_tokens.begin() + static_cast<std::ptrdiff_t>(syncIndex));
    m_shiftedFrom = first + cut.size();
    if (m_shiftedFrom >= m_tokens.size()) {
        m_shiftedFrom = m_tokens.size();
        m_shift = 0;
    }
    return UTF16Range{static_cast<std::int64_t>(restart), static_cast<std::int64_t>(changedEnd - restart)};
}

HighlightStyle SQLHighlightSpans::styleOf(const sqltext::RawToken &token) const
{
    using Kind = SQLToken::Kind;
    switch (token.kind) {
    case Kind::word:
        return isHighlightKeyword(std::u16string_view(m_text).substr(token.location, token.length))
                   ? HighlightStyle::keyword
                   : HighlightStyle::plain;
    case Kind::number: return HighlightStyle::number;
    case Kind::quotedIdentifier: return HighlightStyle::quotedIdentifier;
    case Kind::string: return m_text[token.location] == u'$' ? HighlightStyle::dollarBody : HighlightStyle::string;
    case Kind::comment: return HighlightStyle::comment;
    case Kind::punctuation:
    case Kind::operator_:
    case Kind::whitespace: return HighlightStyle::plain;
    }
    return HighlightStyle::plain;
}

} // namespace pelmar::app
