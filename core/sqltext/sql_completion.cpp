// Completion analysis: one lexer pass up to the end of the statement under the caret that keeps
// only that statement's significant tokens (views into the caller's text, no copy), then short
// walks over them. Ranking scores each candidate once and sorts once.
#include "core/sqltext/sql_completion.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "core/base/hash.h"
#include "core/base/unicode.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar {
namespace {

using TokenKind = SQLToken::Kind;
using Expectation = CompletionContext::Expectation;

const std::unordered_set<std::string> &columnKeywords()
{
    static const std::unordered_set<std::string> set{"SELECT", "WHERE",     "ON",       "AND",   "OR",       "NOT",
                                                     "BY",     "HAVING",    "SET",      "CASE",  "WHEN",     "THEN",
                                                     "ELSE",   "RETURNING", "DISTINCT", "USING", "BETWEEN",  "LIKE",
                                                     "ILIKE",  "IN",        "IS",       "OVER",  "PARTITION"};
    return set;
}

const std::unordered_set<std::string> &clauseKeywords()
{
    static const std::unordered_set<std::string> set{
        "WHERE",     "JOIN",      "LEFT",   "RIGHT",     "INNER",       "OUTER",   "FULL",
        "CROSS",     "NATURAL",   "ON",     "USING",     "GROUP",       "ORDER",   "HAVING",
        "LIMIT",     "OFFSET",    "UNION",  "INTERSECT", "EXCEPT",      "WINDOW",  "SET",
        "VALUES",    "RETURNING", "FOR",    "LATERAL",   "AS",          "SELECT",  "FROM",
        "INTO",      "UPDATE",    "DELETE", "INSERT",    "WITH",        "FETCH",   "STRAIGHT_JOIN",
        "PARTITION", "USE",       "IGNORE", "FORCE",     "TABLESAMPLE", "DEFAULT", "AND",
        "OR",        "NOT",       "WHEN",   "THEN",      "ELSE",        "END"};
    return set;
}

constexpr std::array<std::string_view, 5> tableKeywords{"FROM", "JOIN", "UPDATE", "INTO", "STRAIGHT_JOIN"};

// Unicode lower case, for the case-insensitive comparisons of names and labels.
std::u16string lowered(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    // ASCII lowers unit by unit; the first unit beyond it takes the rest through ICU.
    std::size_t ascii = 0;
    for (; ascii < text.size() && text[ascii] < 0x80; ++ascii)
        out.push_back(text[ascii] >= u'A' && text[ascii] <= u'Z' ? char16_t(text[ascii] + 32) : text[ascii]);
    if (ascii == text.size())
        return out;
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        UChar32 code;
        U16_NEXT(text.data(), i, text.size(), code);
        code = u_tolower(code);
        if (U_IS_BMP(code)) {
            out.push_back(static_cast<char16_t>(code));
        } else {
            out.push_back(U16_LEAD(code));
            out.push_back(U16_TRAIL(code));
        }
    }
    return out;
}

// The code points of a text, counted: a surrogate pair is one, a lone surrogate one.
std::size_t codePointCount(std::u16string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        UChar32 code;
        U16_NEXT(text.data(), i, text.size(), code);
    }
    return count;
}

std::u32string codePoints(std::u16string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        UChar32 code;
        U16_NEXT(text.data(), i, text.size(), code);
        out.push_back(static_cast<char32_t>(code));
    }
    return out;
}

bool sameName(const std::optional<std::u16string> &a, const std::u16string &lowerB)
{
    return a && lowered(*a) == lowerB;
}

bool isWord(const SQLToken &token, std::string_view upper)
{
    return token.kind == TokenKind::word && sqltext::equalsUpper(token.text, upper);
}

bool isPunctuation(const SQLToken &token, char16_t unit)
{
    return token.kind == TokenKind::punctuation && token.text.size() == 1 && token.text[0] == unit;
}

bool isClauseKeyword(const SQLToken &token)
{
    return token.kind == TokenKind::word && clauseKeywords().count(sqltext::upperAsciiNarrow(token.text)) > 0;
}

// Text taken out of the caller's text, with lone surrogates replaced.
std::u16string repaired(std::u16string_view text)
{
    return sqltext::containsSurrogate(text) ? sqltext::copyText(text) : std::u16string(text);
}

// The name a token stands for (see SQLToken::identifier), with lone surrogates replaced.
std::optional<std::u16string> identifierOf(const SQLToken &token)
{
    auto name = token.identifier();
    if (name && sqltext::containsSurrogate(*name))
        name = sqltext::copyText(*name);
    return name;
}

// The identifier text of a token that may name a table, CTE or alias.
std::optional<std::u16string> nameText(const SQLToken &token)
{
    if (isClauseKeyword(token))
        return std::nullopt;
    return identifierOf(token);
}

// The significant tokens of one statement in text order.
using Tokens = std::vector<SQLToken>;

// The significant tokens before the caret, nearest first, read in place from the statement's.
class Preceding {
public:
    Preceding(const Tokens &tokens, std::size_t end) : m_tokens(tokens.data()), m_size(end) {}
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const SQLToken *operator[](std::size_t i) const { return &m_tokens[m_size - 1 - i]; }

private:
    const SQLToken *m_tokens;
    std::size_t m_size;
};

// A closed parenthesised group that names no table, kept as one token that spans it: the walks
// read it as the group it stands for, and a long statement of such groups (a dump's rows) keeps
// a few tokens instead of millions.
bool isFoldedGroup(const SQLToken &token)
{
    return token.kind == TokenKind::punctuation && token.text.size() > 1 && token.text[0] == u'(';
}

bool opensGroup(const SQLToken &token)
{
    return isPunctuation(token, u'(') || isFoldedGroup(token);
}

// The words whose tokens the walks read inside a group: they start a table reference, or decide
// what an ON expects.
bool keepsGroupTokens(const SQLToken &token)
{
    if (token.kind != TokenKind::word || token.text.size() < 4 || token.text.size() > 13)
        return false;
    static constexpr std::string_view words[] = {"WITH", "FROM", "JOIN", "UPDATE", "INTO", "STRAIGHT_JOIN", "INDEX"};
    for (std::string_view word : words)
        if (sqltext::equalsUpper(token.text, word))
            return true;
    return false;
}

// From an opening parenthesis, the index after the one that closes it (or the end).
std::size_t skipParentheses(const Tokens &tokens, std::size_t open)
{
    if (isFoldedGroup(tokens[open]))
        return open + 1;
    int depth = 0;
    for (std::size_t i = open; i < tokens.size(); ++i) {
        if (isPunctuation(tokens[i], u'('))
            ++depth;
        else if (isPunctuation(tokens[i], u')') && --depth == 0)
            return i + 1;
    }
    return tokens.size();
}

std::vector<TableReference> collectReferences(const Tokens &tokens)
{
    std::vector<TableReference> references;
    const std::size_t count = tokens.size();
    auto at = [&](std::size_t i) -> const SQLToken * { return i < count ? &tokens[i] : nullptr; };

    std::size_t i = 0;
    while (i < count) {
        const SQLToken &token = tokens[i];
        if (token.kind != TokenKind::word) {
            ++i;
            continue;
        }
        const std::string word = sqltext::upperAsciiNarrow(token.text);
        if (word == "WITH") {
            std::size_t j = i + 1;
            if (at(j) && isWord(*at(j), "RECURSIVE"))
                ++j;
            while (at(j)) {
                if (isClauseKeyword(*at(j)))
                    break;
                const auto name = identifierOf(*at(j));
                if (!name)
                    break;
                ++j;
                if (at(j) && opensGroup(*at(j)))
                    j = skipParentheses(tokens, j);
                if (!at(j) || !isWord(*at(j), "AS"))
                    break;
                ++j;
                if (at(j) && isWord(*at(j), "MATERIALIZED"))
                    ++j;
                else if (at(j) && at(j + 1) && isWord(*at(j), "NOT") && isWord(*at(j + 1), "MATERIALIZED"))
                    j += 2;
                references.push_back({std::nullopt, *name, std::nullopt, true});
                if (at(j) && opensGroup(*at(j)))
                    j = skipParentheses(tokens, j);
                if (!at(j) || !isPunctuation(*at(j), u','))
                    break;
                ++j;
            }
            ++i; // the CTE bodies are scanned too
            continue;
        }
        if (std::find(tableKeywords.begin(), tableKeywords.end(), word) == tableKeywords.end()) {
            ++i;
            continue;
        }
        const bool isInto = word == "INTO";
        std::size_t j = i + 1;
        if ((word == "FROM" || word == "JOIN") && at(j) && (isWord(*at(j), "LATERAL") || isWord(*at(j), "ONLY")))
            ++j;
        while (at(j)) {
            if (opensGroup(*at(j))) {
                j = skipParentheses(tokens, j);
                if (at(j) && isWord(*at(j), "AS"))
                    ++j;
                if (at(j)) {
                    if (auto alias = nameText(*at(j))) {
                        references.push_back({std::nullopt, std::nullopt, std::move(alias), false});
                        ++j;
                    }
                }
            } else {
                if (isClauseKeyword(*at(j)))
                    break;
                auto name = identifierOf(*at(j));
                if (!name)
                    break;
                std::optional<std::u16string> schema;
                ++j;
                if (at(j) && isPunctuation(*at(j), u'.')) {
                    ++j;
                    auto qualified = at(j) ? nameText(*at(j)) : std::nullopt;
                    if (!qualified)
                        break; // an unfinished "schema." names nothing yet
                    schema = std::move(name);
                    name = std::move(qualified);
                    ++j;
                }
                if (!isInto && at(j) && opensGroup(*at(j)))
                    j = skipParentheses(tokens, j);
                std::optional<std::u16string> alias;
                if (!isInto) {
                    std::size_t k = j;
                    if (at(k) && isWord(*at(k), "AS"))
                        ++k;
                    if (at(k)) {
                        alias = nameText(*at(k));
                        if (alias)
                            j = k + 1;
                    }
                }
                references.push_back({std::move(schema), std::move(name), std::move(alias), false});
            }
            if (word == "FROM" && at(j) && isPunctuation(*at(j), u',')) {
                ++j;
                continue;
            }
            break;
        }
        i = std::max(j, i + 1);
    }

    std::unordered_set<std::u16string> cteNames;
    for (const TableReference &reference : references)
        if (reference.isCTE && reference.name)
            cteNames.insert(lowered(*reference.name));
    for (TableReference &reference : references) {
        if (reference.isCTE || reference.schema || !reference.name || !cteNames.count(lowered(*reference.name)))
            continue;
        reference.isCTE = true;
        if (!reference.alias)
            reference.alias = reference.name;
    }
    return references;
}

class ExpectationWalk {
public:
    // `preceding` holds the significant tokens before the caret, nearest first.
    ExpectationWalk(const Preceding &preceding, const std::vector<TableReference> &scope)
        : m_preceding(preceding), m_scope(scope)
    {
    }

    Expectation from(std::size_t first) const;

private:
    Expectation allColumns() const { return Expectation::column(m_scope, false); }
    Expectation insideParenthesis(std::size_t beyond, bool countWasZero) const;
    bool anyEarlier(std::size_t index, std::string_view upper) const
    {
        for (std::size_t i = index + 1; i < m_preceding.size(); ++i)
            if (sqltext::equalsUpper(m_preceding[i]->text, upper))
                return true;
        return false;
    }

    const Preceding &m_preceding;
    const std::vector<TableReference> &m_scope;
};

Expectation ExpectationWalk::from(std::size_t first) const
{
    if (first >= m_preceding.size())
        return Expectation::keyword();
    int depth = 0;
    int count = 0;
    bool comma = false;
    auto pass = [&] {
        if (!comma)
            ++count;
    };
    auto tableOrKeyword = [&] { return count == 0 ? Expectation::table(std::nullopt) : Expectation::keyword(); };

    for (std::size_t i = first; i < m_preceding.size(); ++i) {
        const SQLToken &token = *m_preceding[i];
        if (token.kind == TokenKind::punctuation) {
            if (isPunctuation(token, u')')) {
                ++depth;
            } else if (isPunctuation(token, u'(')) {
                if (depth == 0)
                    return insideParenthesis(i + 1, count == 0);
                if (--depth == 0)
                    pass();
            } else if (isPunctuation(token, u',')) {
                if (depth == 0)
                    comma = true;
            } else if (depth == 0) {
                pass();
            }
            continue;
        }
        if (depth > 0)
            continue;
        if (token.kind == TokenKind::word) {
            const std::string word = sqltext::upperAsciiNarrow(token.text);
            if (word == "DESC" || word == "DESCRIBE" || word == "EXPLAIN") {
                if (i + 1 == m_preceding.size())
                    return tableOrKeyword();
                pass();
            } else if (word == "TABLE") {
                if (i + 1 < m_preceding.size() && sqltext::equalsUpper(m_preceding[i + 1]->text, "CREATE"))
                    return Expectation::nothing();
                return tableOrKeyword();
            } else if (word == "FROM" || word == "JOIN" || word == "INTO" || word == "UPDATE" || word == "TRUNCATE" ||
                       word == "STRAIGHT_JOIN") {
                return tableOrKeyword();
            } else if (word == "ON") {
                if (count == 0 && anyEarlier(i, "INDEX") && !anyEarlier(i, "JOIN"))
                    return Expectation::table(std::nullopt);
                return allColumns();
            } else if (word == "AS") {
                return count == 0 ? Expectation::nothing() : Expectation::keyword();
            } else if (word == "ORDER" || word == "GROUP") {
                return Expectation::keyword();
            } else if (word == "LIMIT" || word == "OFFSET" || word == "VALUES") {
                return Expectation::nothing();
            } else if (columnKeywords().count(word)) {
                return allColumns();
            } else {
                pass();
            }
        } else if (token.kind == TokenKind::operator_) {
            if (count == 0)
                return allColumns();
            pass();
        } else {
            pass();
        }
    }
    return Expectation::keyword();
}

Expectation ExpectationWalk::insideParenthesis(std::size_t beyond, bool countWasZero) const
{
    if (beyond >= m_preceding.size())
        return Expectation::keyword();
    const SQLToken &before = *m_preceding[beyond];
    const std::string word = sqltext::upperAsciiNarrow(before.text);
    if (word == "FROM" || word == "JOIN" || word == "EXISTS" || word == "AS" || word == "LATERAL")
        return countWasZero ? Expectation::keyword() : allColumns();
    if (word == "VALUES")
        return Expectation::nothing();
    const auto name = identifierOf(before);
    const std::size_t remaining = m_preceding.size() - beyond;
    if (!name || remaining == 1)
        return allColumns();
    if (sqltext::equalsUpper(m_preceding[beyond + 1]->text, "INTO"))
        return Expectation::column({{std::nullopt, name, std::nullopt, false}}, false);
    if (remaining >= 4 && isPunctuation(*m_preceding[beyond + 1], u'.') &&
        sqltext::equalsUpper(m_preceding[beyond + 3]->text, "INTO")) {
        if (auto schema = identifierOf(*m_preceding[beyond + 2]))
            return Expectation::column({{std::move(schema), name, std::nullopt, false}}, false);
    }
    return allColumns();
}

// The fingerprint of a text's start: four lanes over blocks of 16 units, each step a bijection
// of its lane, so two starts of one length that differ anywhere differ in their lanes.
constexpr std::size_t fingerprintBlock = 16;

void advanceLanes(std::uint64_t (&lanes)[4], std::u16string_view text, std::size_t fromBlock, std::size_t toBlock)
{
    const char16_t *data = text.data();
    for (std::size_t block = fromBlock; block < toBlock; ++block) {
        std::uint64_t words[4];
        std::memcpy(words, data + block * fingerprintBlock, sizeof words);
        for (int lane = 0; lane < 4; ++lane) {
            const std::uint64_t mixed = (lanes[lane] ^ words[lane]) * 0x9E3779B97F4A7C15ull;
            lanes[lane] = mixed ^ (mixed >> 29);
        }
    }
}

// How far before the caret a resume point is sought: typing moves the caret by little, and the
// scan from the resume point to the caret stays short. One within the near window is taken when
// there is one, so that a keystroke reads a few tokens again instead of a screenful; the far one
// covers a caret inside a long token (a comment, a string), where no near one exists.
constexpr std::size_t resumeWindow = 1024;
constexpr std::size_t nearResumeWindow = 64;

// A token whose reading depends on nothing before it, and before which every token ended by the
// units up to its first: white space and the punctuation of groups and lists.
bool readsAlone(const sqltext::RawToken &token, std::u16string_view text)
{
    if (token.kind == TokenKind::whitespace)
        return true;
    const char16_t unit = text[token.location];
    return token.kind == TokenKind::punctuation && (unit == u'(' || unit == u')' || unit == u',');
}

} // namespace

std::optional<CompletionCandidate::Kind> CompletionCandidate::kindFromRawValue(int value)
{
    if (value < 0 || value > 7)
        return std::nullopt;
    return static_cast<Kind>(value);
}

CompletionCandidate::CompletionCandidate(Kind kind, std::u16string label, std::optional<std::u16string> insertion,
                                         std::optional<std::u16string> detail, int caretFromEnd)
    : kind(kind), label(std::move(label)), detail(std::move(detail)), caretFromEnd(caretFromEnd)
{
    this->insertion = insertion ? std::move(*insertion) : this->label;
}

std::u16string CompletionCandidate::identity() const
{
    const std::string number = std::to_string(static_cast<int>(kind));
    std::u16string id(number.begin(), number.end());
    id += u':';
    id += label;
    id += u':';
    if (detail)
        id += *detail;
    return id;
}

CompletionContext SQLCompletionAnalyzer::context(std::u16string_view text, std::int64_t caretOffset,
                                                 CompletionScanCache *cache) const
{
    const std::size_t caret = static_cast<std::size_t>(std::clamp<std::int64_t>(caretOffset, 0, text.size()));

    // The statement under the caret: after the last semicolon before it, up to the first one at
    // or after it. Only its significant tokens are kept, closed groups that name no table folded
    // into one token each, and the token the caret touches (a comment or white space there
    // decides too).
    Tokens statement;
    std::vector<CompletionScanCache::Group> open; // groups not closed yet, innermost last
    std::optional<SQLToken> atCaret;              // the last token that starts before the caret

    // A cache whose text is unchanged up to its resume point gives the statement read up to there.
    std::size_t start = 0;
    std::uint64_t lanes[4] = {};
    std::size_t lanesBlocks = 0; // the blocks `lanes` covers
    const CompletionScanCache::Point *from = nullptr;
    using Point = CompletionScanCache::Point;
    const std::span<Point> points = cache ? std::span<Point>(cache->points) : std::span<Point>();
    const auto mayResume = [&](const Point &point) {
        return point.valid && point.flavor == flavor && point.resumeAt < caret;
    };
    // Told of no edit, the text before a point may differ anywhere: its fingerprint is taken
    // again, in one pass for every point, each taking it on from where the one before it ended.
    constexpr std::size_t pointCount = std::extent_v<decltype(CompletionScanCache::points)>;
    std::uint64_t takenLanes[pointCount][4] = {};
    if (cache && !cache->m_follows) {
        std::uint64_t running[4] = {};
        std::size_t runningBlocks = 0;
        static_assert(pointCount == 2);
        std::size_t order[pointCount] = {0, 1};
        if (points[1].blocks < points[0].blocks)
            std::swap(order[0], order[1]);
        for (const std::size_t i : order) {
            if (!mayResume(points[i]))
                continue;
            advanceLanes(running, text, runningBlocks, points[i].blocks);
            runningBlocks = points[i].blocks;
            std::copy(std::begin(running), std::end(running), std::begin(takenLanes[i]));
        }
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        Point &point = points[i];
        if (!mayResume(point))
            continue;
        // Told of every edit, none reached the resume point: the fingerprint still holds.
        const std::uint64_t(&pointLanes)[4] = cache->m_follows ? point.lanes : takenLanes[i];
        const std::size_t tailStart = point.blocks * fingerprintBlock;
        if (std::equal(std::begin(pointLanes), std::end(pointLanes), std::begin(point.lanes)) &&
            tailStart + point.tail.size() <= text.size() && text.substr(tailStart, point.tail.size()) == point.tail) {
            std::copy(std::begin(pointLanes), std::end(pointLanes), std::begin(lanes));
            lanesBlocks = point.blocks;
            from = &point;
            break;
        }
        point.valid = false;
    }
    const bool resumed = from != nullptr;
    if (cache)
        cache->m_lastResumedAt = resumed ? std::optional<std::size_t>(from->resumeAt) : std::nullopt;
    if (resumed) {
        start = from->resumeAt;
        statement.reserve(from->statement.size());
        for (const CompletionScanCache::Token &token : from->statement)
            statement.push_back({static_cast<TokenKind>(token.kind), token.isClosed,
                                 static_cast<std::int64_t>(token.location), text.substr(token.location, token.length)});
        open = from->open;
    }
    // Keeps the state before the token at `at` as the cache's latest resume point; the one it
    // replaces stays as the earlier one.
    auto remember = [&](std::size_t at) {
        const std::size_t blocks = (at + 1) / fingerprintBlock;
        if (blocks < lanesBlocks) {
            std::fill(std::begin(lanes), std::end(lanes), 0);
            lanesBlocks = 0;
        }
        advanceLanes(lanes, text, lanesBlocks, blocks);
        lanesBlocks = blocks;
        CompletionScanCache::Point &point = cache->points[0];
        if (point.valid && point.resumeAt < at)
            std::swap(cache->points[1], point);
        point.valid = true;
        point.flavor = flavor;
        point.resumeAt = at;
        std::copy(std::begin(lanes), std::end(lanes), std::begin(point.lanes));
        point.blocks = blocks;
        point.tail.assign(text.substr(blocks * fingerprintBlock, at + 1 - blocks * fingerprintBlock));
        point.statement.clear();
        for (const SQLToken &token : statement)
            point.statement.push_back({static_cast<std::uint8_t>(token.kind), token.isClosed,
                                       static_cast<std::size_t>(token.location), token.text.size()});
        point.open = open;
    };
    const std::size_t resumedAt = resumed ? from->resumeAt : 0;
    bool remembered = resumed && resumedAt + resumeWindow >= caret;
    bool rememberedNear = resumed && resumedAt + nearResumeWindow >= caret;

    // The scanner writes each token straight into its slot: copying a just-written token as a
    // whole stalls on store forwarding, which showed as most of the time on long texts.
    sqltext::RawToken raw;
    for (sqltext::SQLScanner scanner(flavor, text.substr(start)); scanner.next(raw);) {
        raw.location += start;
        if (cache && !rememberedNear && raw.location < caret && raw.location + resumeWindow >= caret &&
            readsAlone(raw, text)) {
            if (raw.location + nearResumeWindow >= caret) {
                remember(raw.location);
                remembered = rememberedNear = true;
            } else if (!remembered) {
                remember(raw.location);
                remembered = true;
            }
        }
        if (raw.kind == TokenKind::punctuation && text[raw.location] == u';') {
            if (raw.location >= caret)
                break;
            statement.clear();
            open.clear();
            atCaret.reset();
            continue;
        }
        const SQLToken token{raw.kind, raw.isClosed, static_cast<std::int64_t>(raw.location),
                             text.substr(raw.location, raw.length)};
        if (raw.location < caret)
            atCaret = token;
        if (!token.isSignificant())
            continue;
        if (!open.empty() && keepsGroupTokens(token))
            open.back().keepsTokens = true;
        if (isPunctuation(token, u'(')) {
            open.push_back({statement.size(), false});
        } else if (isPunctuation(token, u')') && !open.empty()) {
            const CompletionScanCache::Group group = open.back();
            open.pop_back();
            const std::size_t groupStart = static_cast<std::size_t>(statement[group.index].location);
            const std::size_t end = raw.end();
            if (group.keepsTokens || (groupStart < caret && end > caret)) {
                if (group.keepsTokens && !open.empty())
                    open.back().keepsTokens = true;
                statement.push_back(token);
                continue;
            }
            statement.resize(group.index);
            // "(…), (…)" on one side of the caret reads as one group: a comma between two groups
            // decides nothing either walk looks at.
            const std::size_t size = statement.size();
            if (size >= 2 && isPunctuation(statement[size - 1], u',') && isFoldedGroup(statement[size - 2]) &&
                (statement[size - 2].location >= static_cast<std::int64_t>(caret)) == (groupStart >= caret)) {
                statement.pop_back();
                const auto merged = static_cast<std::size_t>(statement.back().location);
                statement.back().text = text.substr(merged, end - merged);
                continue;
            }
            statement.push_back({TokenKind::punctuation, true, static_cast<std::int64_t>(groupStart),
                                 text.substr(groupStart, end - groupStart)});
            continue;
        }
        statement.push_back(token);
    }

    CompletionContext context;
    const std::vector<TableReference> references = collectReferences(statement);
    for (const TableReference &reference : references) {
        if (reference.isCTE && !reference.alias && reference.name)
            context.cteNames.push_back(*reference.name);
        else
            context.tablesInScope.push_back(reference);
    }
    context.replaceRange = {static_cast<std::int64_t>(caret), 0};
    context.expectation = Expectation::keyword();

    // The token at the caret decides the prefix and whether it counts as typed before the caret.
    const auto caretAt = static_cast<std::int64_t>(caret);
    // Significant statement tokens [0, precedingEnd) precede the caret.
    std::size_t precedingEnd = static_cast<std::size_t>(
        std::lower_bound(statement.begin(), statement.end(), caretAt,
                         [](const SQLToken &token, std::int64_t at) { return token.location < at; }) -
        statement.begin());
    if (atCaret) {
        const SQLToken &token = *atCaret;
        const std::int64_t end = token.range().end();
        switch (token.kind) {
        case TokenKind::word:
            if (end >= caretAt) {
                context.prefix = repaired(token.text.substr(0, static_cast<std::size_t>(caretAt - token.location)));
                context.replaceRange = token.range();
                --precedingEnd;
            }
            break;
        case TokenKind::quotedIdentifier:
            if (end > caretAt || (end == caretAt && !token.isClosed)) {
                context.prefix =
                    repaired(token.text.substr(1, static_cast<std::size_t>(caretAt - token.location - 1)));
                context.replaceRange = token.range();
                context.isQuoted = true;
                --precedingEnd;
            }
            break;
        case TokenKind::string:
            if (!token.isClosed || end > caretAt) {
                context.expectation = Expectation::nothing();
                return context;
            }
            break;
        case TokenKind::comment:
            if (!token.isClosed || end > caretAt || !token.text.starts_with(u"/*")) {
                context.expectation = Expectation::nothing();
                return context;
            }
            break;
        default: break;
        }
    }

    const Preceding preceding(statement, precedingEnd);
    const ExpectationWalk walk(preceding, context.tablesInScope);
    if (preceding.empty() || !isPunctuation(*preceding[0], u'.')) {
        context.expectation = walk.from(0);
        return context;
    }

    // After a full stop: columns of a known table or alias, or a schema's tables.
    const auto identifier = preceding.size() > 1 ? identifierOf(*preceding[1]) : std::nullopt;
    if (!identifier) {
        context.expectation = Expectation::nothing();
        return context;
    }
    std::optional<std::u16string> qualifier;
    if (preceding.size() >= 4 && isPunctuation(*preceding[2], u'.'))
        qualifier = identifierOf(*preceding[3]);
    const std::u16string lowerIdentifier = lowered(*identifier);
    const TableReference *found = nullptr;
    if (!qualifier) {
        for (const TableReference &reference : context.tablesInScope)
            if (!found && sameName(reference.alias, lowerIdentifier))
                found = &reference;
        for (const TableReference &reference : context.tablesInScope)
            if (!found && sameName(reference.name, lowerIdentifier))
                found = &reference;
    } else {
        const std::u16string lowerQualifier = lowered(*qualifier);
        for (const TableReference &reference : context.tablesInScope)
            if (!found && sameName(reference.name, lowerIdentifier) && sameName(reference.schema, lowerQualifier))
                found = &reference;
    }
    if (found) {
        context.expectation = Expectation::column({*found}, true);
    } else if (!qualifier) {
        if (walk.from(2).kind == Expectation::Case::table)
            context.expectation = Expectation::table(identifier);
        else
            context.expectation = Expectation::column({{std::nullopt, identifier, std::nullopt, false}}, true);
    } else {
        context.expectation = Expectation::column({{qualifier, identifier, std::nullopt, false}}, true);
    }
    return context;
}

namespace CompletionRanker {

namespace {

// matchScore over a label and a query given both as units and as code points.
std::optional<int> scoreMatch(std::u16string_view labelText, std::u32string_view label, std::u16string_view queryText,
                              std::u32string_view query)
{
    if (queryText.empty())
        return 500;
    if (labelText == queryText)
        return 2000;
    if (labelText.starts_with(queryText))
        return 1500;
    for (std::size_t k = 1; k < label.size(); ++k) {
        const char32_t before = k == 1 ? U'_' : label[k - 1];
        if ((before == U'_' || before == U'.' || before == U'$' || before == U' ') && label.substr(k).starts_with(query))
            return 1000;
    }
    std::size_t position = 0;
    int gaps = 0;
    for (char32_t code : query) {
        const std::size_t found = label.find(code, position);
        if (found == std::u32string_view::npos)
            return std::nullopt;
        gaps += static_cast<int>(found - position);
        position = found + 1;
    }
    return 400 - std::min(10 * gaps, 300);
}

} // namespace

std::optional<int> matchScore(std::u16string_view labelText, std::u16string_view queryText)
{
    return scoreMatch(labelText, codePoints(labelText), queryText, codePoints(queryText));
}

const std::string &SortKeys::of(std::u16string_view label)
{
    if (const auto found = m_keys.find(label); found != m_keys.end())
        return found->second;
    if (m_keys.size() >= 20'000)
        m_keys.clear();
    return m_keys.emplace(std::u16string(label), standardSortKey(toUTF8(label))).first->second;
}

Pool::Pool(std::vector<CompletionCandidate> candidates,
           const std::unordered_set<CompletionCandidate::Kind> &preferredKinds)
{
    // A candidate's identity among the others: "0:" for keywords, else "1:", then the lower-cased
    // label, ":" and the detail; the first of each identity stays.
    std::unordered_set<std::u16string> seen;
    seen.reserve(candidates.size());
    m_entries.reserve(candidates.size());
    for (CompletionCandidate &candidate : candidates) {
        const bool isKeyword = candidate.kind == CompletionCandidate::Kind::keyword;
        std::u16string label = lowered(candidate.label);
        std::u16string key = (isKeyword ? u"0:" : u"1:") + label + u':';
        if (candidate.detail)
            key += *candidate.detail;
        if (!seen.insert(std::move(key)).second)
            continue;
        int bonus = 0;
        if (preferredKinds.count(candidate.kind))
            bonus += 300;
        if (isKeyword)
            bonus -= 50;
        bonus -= static_cast<int>(std::min<std::size_t>(codePointCount(candidate.label), 60));
        std::u32string labelCode = codePoints(label);
        m_entries.push_back({std::move(candidate), std::move(label), std::move(labelCode), bonus, std::nullopt});
    }
}

const std::vector<CompletionCandidate> &Pool::ranking(std::u16string_view prefix, std::size_t limit,
                                                      SortKeys *sortKeys) const
{
    struct Scored {
        const Entry *entry;
        int score;
    };
    const std::u16string query = lowered(prefix);
    for (auto ranked = m_recent.begin(); ranked != m_recent.end(); ++ranked)
        if (ranked->query == query && ranked->limit == limit) {
            std::rotate(m_recent.begin(), ranked, ranked + 1);
            return m_recent.front().candidates;
        }
    const std::u32string queryCode = codePoints(query);
    const bool narrows = m_matchedQuery && query.starts_with(*m_matchedQuery);
    std::vector<Scored> scored;
    scored.reserve(narrows ? m_matched.size() : m_entries.size());
    const auto score = [&](const Entry &entry) {
        if (const std::optional<int> match = scoreMatch(entry.label, entry.labelCode, query, queryCode))
            scored.push_back({&entry, *match + entry.bonus});
    };
    if (narrows) {
        for (const std::size_t index : m_matched)
            score(m_entries[index]);
    } else {
        for (const Entry &entry : m_entries)
            score(entry);
    }
    m_matched.clear();
    for (const Scored &match : scored)
        m_matched.push_back(static_cast<std::size_t>(match.entry - m_entries.data()));
    m_matchedQuery = query;
    std::stable_sort(scored.begin(), scored.end(), [](const Scored &a, const Scored &b) { return a.score > b.score; });
    // Equal scores go by the localised standard order, through each label's sort key (one
    // collation per label instead of one per comparison); only ties that reach the limit are
    // ordered, as the rest is cut.
    const auto keyOf = [sortKeys](const Entry &entry) -> const std::string & {
        if (!entry.sortKey)
            entry.sortKey = sortKeys ? sortKeys->of(entry.candidate.label) : standardSortKey(toUTF8(entry.candidate.label));
        return *entry.sortKey;
    };
    for (std::size_t start = 0; start < scored.size() && start < limit;) {
        std::size_t end = start + 1;
        while (end < scored.size() && scored[end].score == scored[start].score)
            ++end;
        if (end - start > 1)
            std::stable_sort(scored.begin() + static_cast<std::ptrdiff_t>(start),
                             scored.begin() + static_cast<std::ptrdiff_t>(end),
                             [&](const Scored &a, const Scored &b) { return keyOf(*a.entry) < keyOf(*b.entry); });
        start = end;
    }
    std::vector<CompletionCandidate> ranked;
    ranked.reserve(std::min(limit, scored.size()));
    for (std::size_t i = 0; i < scored.size() && ranked.size() < limit; ++i)
        ranked.push_back(scored[i].entry->candidate);
    constexpr std::size_t kept = 8;
    if (m_recent.size() >= kept)
        m_recent.pop_back();
    m_recent.insert(m_recent.begin(), Ranked{query, limit, std::move(ranked)});
    return m_recent.front().candidates;
}

std::vector<CompletionCandidate> rank(const std::vector<CompletionCandidate> &candidates, std::u16string_view prefix,
                                      const std::unordered_set<CompletionCandidate::Kind> &preferredKinds,
                                      std::size_t limit, SortKeys *sortKeys)
{
    return Pool(candidates, preferredKinds).rank(prefix, limit, sortKeys);
}

} // namespace CompletionRanker
} // namespace pelmar

std::size_t std::hash<pelmar::TableReference>::operator()(const pelmar::TableReference &reference) const noexcept
{
    std::size_t seed = 0;
    pelmar::hashCombine(seed, reference.schema);
    pelmar::hashCombine(seed, reference.name);
    pelmar::hashCombine(seed, reference.alias);
    pelmar::hashCombine(seed, reference.isCTE);
    return seed;
}

std::size_t
std::hash<pelmar::CompletionCandidate>::operator()(const pelmar::CompletionCandidate &candidate) const noexcept
{
    std::size_t seed = 0;
    pelmar::hashCombine(seed, static_cast<int>(candidate.kind));
    pelmar::hashCombine(seed, candidate.label);
    pelmar::hashCombine(seed, candidate.insertion);
    pelmar::hashCombine(seed, candidate.detail);
    pelmar::hashCombine(seed, candidate.caretFromEnd);
    return seed;
}
