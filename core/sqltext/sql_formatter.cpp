// The formatter walks the significant tokens and comments once, deciding line breaks and spaces
// from the clause it is in and the parentheses that are open.
#include "core/sqltext/sql_formatter.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "core/sqltext/sql_keywords.h"
#include "core/sqltext/sql_lexer.h"
#include "core/sqltext/word_set.h"

namespace pelmar {
namespace {

using Kind = SQLToken::Kind;

template <std::size_t N> bool contains(const std::array<std::string_view, N> &list, std::string_view phrase)
{
    for (std::string_view entry : list)
        if (entry == phrase)
            return true;
    return false;
}

// The first words of the clauses: a word that is none of them starts no clause.
bool startsAClause(std::string_view upperWord)
{
    static const sqltext::WordSet firstWords = [] {
        std::vector<std::string_view> words;
        for (std::string_view clause : SQLFormatter::clauses)
            words.push_back(clause.substr(0, clause.find(' ')));
        return sqltext::WordSet(words);
    }();
    return firstWords.contains(upperWord);
}

bool isLineComment(const SQLToken &token)
{
    return token.kind == Kind::comment && (token.text.starts_with(u"--") || token.text.starts_with(u"#"));
}

bool textIs(const SQLToken &token, std::u16string_view text)
{
    return token.text == text;
}

bool isDigit(char16_t unit)
{
    return unit >= u'0' && unit <= u'9';
}

// Words after which an operand can stand, and words that can follow one.
constexpr std::array<std::string_view, 14> operandLeadWords{"SELECT", "BY",       "WHERE",     "AND",  "OR",
                                                            "ON",     "SET",      "WHEN",      "THEN", "ELSE",
                                                            "HAVING", "DISTINCT", "RETURNING", "USING"};
constexpr std::array<std::string_view, 22> operandEndWords{
    "FROM", "AS",  "WHERE",   "GROUP", "ORDER", "HAVING", "LIMIT", "UNION", "ASC",  "DESC", "IS",
    "IN",   "NOT", "BETWEEN", "LIKE",  "ILIKE", "AND",    "OR",    "THEN",  "ELSE", "END",  "SETTINGS"};
// Keyword literals, never names.
constexpr std::array<std::string_view, 4> literalWords{"NULL", "TRUE", "FALSE", "DEFAULT"};

// The words after EXPLAIN or DESCRIBE that begin the statement explained, not a table name.
constexpr std::array<std::string_view, 14> explainedWords{"SELECT",  "INSERT", "UPDATE",     "DELETE",   "REPLACE",
                                                          "WITH",    "TABLE",  "ANALYZE",    "EXTENDED", "FORMAT",
                                                          "VERBOSE", "QUERY",  "PARTITIONS", "VALUES"};

// The operators that start a placeholder or variable when a name follows them directly.
bool isNamePrefix(const SQLToken &token)
{
    return textIs(token, u"@") || textIs(token, u":") || textIs(token, u"#") || textIs(token, u"$") ||
           textIs(token, u"?") || textIs(token, u"@@");
}

struct Parenthesis {
    int outerLevel = 0;
    int closingLevel = 0;
    bool subquery = false;
};

bool namesAreCaseSensitive(SQLFlavor flavor)
{
    return flavor == SQLFlavor::mysql || flavor == SQLFlavor::sqlserver || flavor == SQLFlavor::clickhouse ||
           flavor == SQLFlavor::bigquery;
}

class FormatRun {
public:
    FormatRun(const SQLFormatter &formatter, SQLTokens tokens) : m_formatter(formatter), m_tokens(std::move(tokens))
    {
        // Each word upper-cased and looked up once: the rules below ask about a word many times.
        m_upper.resize(m_tokens.size());
        m_keyword.assign(m_tokens.size(), false);
        for (std::size_t i = 0; i < m_tokens.size(); ++i)
            if (m_tokens[i].kind == Kind::word) {
                m_upper[i] = sqltext::upperAsciiNarrow(m_tokens[i].text);
                m_keyword[i] = SQLKeywords::isKeyword(m_upper[i]);
            }
        if (namesAreCaseSensitive(m_formatter.flavor)) {
            collectTableNames();
            collectOperands();
        }
    }

    std::u16string run(std::u16string_view input);

private:
    void processAt(std::size_t &index);
    void newline(int level);
    void appendToken(std::u16string_view text, bool spaced, std::size_t first, std::size_t last);
    void appendToken(std::u16string_view text, bool spaced, std::size_t index)
    {
        appendToken(text, spaced, index, index);
    }
    void trimTrailing(bool lineFeedsToo);
    void appendSemicolon(std::size_t index);
    std::u16string_view keywordCase(const SQLToken &token) const;
    bool isKeyword(const SQLToken &token) const { return m_keyword[indexOf(token)]; }
    // The word's letters upper-cased (empty for a token that is no word).
    const std::string &upper(const SQLToken &token) const { return m_upper[indexOf(token)]; }
    std::size_t indexOf(const SQLToken &token) const { return std::size_t(&token - m_tokens.data()); }
    void collectTableNames();
    void collectOperands();
    std::optional<std::pair<std::string, std::size_t>> clauseAt(std::size_t index) const;
    std::optional<std::size_t> joinAt(std::size_t index) const;
    std::u16string display(std::size_t index, std::size_t count) const;
    bool mustStayJoined(std::size_t index) const;
    bool continuesString(std::size_t index, std::u16string_view input) const;
    bool wouldMerge(std::size_t index) const;
    bool insideSubqueryOrTop() const { return m_stack.empty() || m_stack.back().subquery; }

    const SQLFormatter &m_formatter;
    SQLTokens m_tokens;
    std::u16string m_out;
    bool m_glue = true;
    int m_level = 0;
    std::string m_clause;
    std::vector<Parenthesis> m_stack;
    std::optional<std::size_t> m_previous;           // the previously processed token
    std::optional<std::size_t> m_written;            // the last token written to the output
    std::size_t m_writtenEnd = 0;                    // where it ends in the output; trimming never goes below
    std::unordered_set<std::u16string> m_tableNames; // upper-cased words that name tables here
    std::vector<bool> m_operands;                    // by token: a keyword standing as a name
    std::vector<std::string> m_upper;                // by token: a word upper-cased
    std::vector<bool> m_keyword;                     // by token: a keyword
    mutable std::u16string m_caseBuffer;             // keywordCase()'s upper-cased word
};

// The word as written, or upper-cased into a buffer that the next call reuses.
std::u16string_view FormatRun::keywordCase(const SQLToken &token) const
{
    if (!m_formatter.uppercaseKeywords || !isKeyword(token))
        return token.text;
    const std::size_t index = indexOf(token);
    if (index < m_operands.size() && m_operands[index])
        return token.text;
    m_caseBuffer.assign(token.text);
    for (char16_t &unit : m_caseBuffer)
        if (unit >= u'a' && unit <= u'z')
            unit = char16_t(unit - u'a' + u'A');
    if (!m_tableNames.empty() && m_tableNames.count(m_caseBuffer))
        return token.text;
    return m_caseBuffer;
}

// Where names are case-sensitive, a keyword-named column (key, first, end) must keep its case as
// well. A word stands as an operand, and so as a name, between a list or an operator and what ends
// an operand: SELECT key, value FROM; WHERE first = 1; ORDER BY end DESC. Keeping the case of a
// word that was a keyword after all changes nothing the server reads.
void FormatRun::collectOperands()
{
    std::vector<std::size_t> significant;
    for (std::size_t i = 0; i < m_tokens.size(); ++i)
        if (m_tokens[i].kind != Kind::comment)
            significant.push_back(i);
    m_operands.assign(m_tokens.size(), false);
    auto isWordIn = [this](const SQLToken &token, const auto &list) {
        return token.kind == Kind::word && contains(list, upper(token));
    };
    auto isPunctuationOf = [](const SQLToken &token, std::u16string_view units) {
        return token.kind == Kind::punctuation && units.find(token.text[0]) != std::u16string_view::npos;
    };
    for (std::size_t k = 0; k < significant.size(); ++k) {
        const SQLToken &token = m_tokens[significant[k]];
        if (token.kind != Kind::word || !isKeyword(token) || isWordIn(token, literalWords))
            continue;
        const SQLToken *before = k > 0 ? &m_tokens[significant[k - 1]] : nullptr;
        const SQLToken *after = k + 1 < significant.size() ? &m_tokens[significant[k + 1]] : nullptr;
        const bool leads =
            before && (isPunctuationOf(*before, u",(") || (before->kind == Kind::operator_ && !isNamePrefix(*before)) ||
                       isWordIn(*before, operandLeadWords));
        const bool ends = !after || isPunctuationOf(*after, u",);") || after->kind == Kind::operator_ ||
                          isWordIn(*after, operandEndWords);
        if (leads && ends)
            m_operands[significant[k]] = true;
    }
}

// On engines whose table names can be case-sensitive (MariaDB and MySQL on Linux, ClickHouse,
// BigQuery, SQL Server with a case-sensitive collation), a table named like a keyword (first,
// view, next) must keep its letter case: upper-casing it would name another table. The words
// that stand as table names or qualifiers in the text are collected here and never upper-cased.
void FormatRun::collectTableNames()
{
    std::vector<const SQLToken *> tokens;
    for (const SQLToken &token : m_tokens)
        if (token.kind != Kind::comment)
            tokens.push_back(&token);
    const std::size_t count = tokens.size();
    auto word = [&](std::size_t i) { return i < count && tokens[i]->kind == Kind::word; };
    auto is = [&](std::size_t i, std::string_view upper) {
        return word(i) && sqltext::equalsUpper(tokens[i]->text, upper);
    };
    auto punctuation = [&](std::size_t i, char16_t unit) {
        return i < count && tokens[i]->kind == Kind::punctuation && tokens[i]->text[0] == unit;
    };
    auto keep = [&](std::size_t i) {
        if (word(i))
            m_tableNames.insert(sqltext::upperAscii(tokens[i]->text));
    };
    std::size_t statementStart = 0;
    bool takesOnTable = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (punctuation(i, u';')) {
            statementStart = i + 1;
            continue;
        }
        if (i == statementStart)
            takesOnTable = is(i, "CREATE") || is(i, "DROP");
        if (punctuation(i + 1, u'.'))
            keep(i);
        // DESCRIBE first, EXPLAIN next: a table, unless a statement follows.
        if (i == statementStart && (is(i, "DESCRIBE") || is(i, "DESC") || is(i, "EXPLAIN")) && word(i + 1) &&
            !contains(explainedWords, upper(*tokens[i + 1])))
            keep(i + 1);
        // The table of CREATE INDEX … ON t, CREATE TRIGGER … ON t and DROP INDEX … ON t; ON DELETE
        // and ON UPDATE of a foreign key are actions.
        if (takesOnTable && is(i, "ON") && !is(i + 1, "DELETE") && !is(i + 1, "UPDATE"))
            keep(i + 1);
        // RENAME TABLE x TO t, ALTER TABLE x RENAME TO t.
        if (is(i, "TO") && !is(i + 1, "DEFAULT"))
            keep(i + 1);
        const bool isList = is(i, "FROM") || is(i, "TABLE") || is(i, "TABLES") || is(i, "VIEW");
        if (!(isList || is(i, "JOIN") || is(i, "STRAIGHT_JOIN") || is(i, "INTO") || is(i, "UPDATE") ||
              is(i, "TRUNCATE") || is(i, "REFERENCES") || is(i, "INDEX")))
            continue;
        std::size_t j = i + 1;
        if (is(j, "IF") && is(j + 1, "NOT") && is(j + 2, "EXISTS"))
            j += 3;
        else if (is(j, "IF") && is(j + 1, "EXISTS"))
            j += 2;
        while (j < count && !punctuation(j, u'(')) {
            keep(j);
            ++j;
            if (punctuation(j, u'.')) {
                keep(j + 1);
                j += 2;
            }
            // Another item of a list: ", name", ", alias," or ", AS alias," (FROM a, b; DROP
            // TABLE a, b; LOCK TABLES a READ, b WRITE).
            if (!isList)
                break;
            if (punctuation(j, u','))
                j += 1;
            else if (word(j) && punctuation(j + 1, u','))
                j += 2;
            else if (is(j, "AS") && punctuation(j + 2, u','))
                j += 3;
            else
                break;
        }
    }
}

std::optional<std::pair<std::string, std::size_t>> FormatRun::clauseAt(std::size_t index) const
{
    if (m_tokens[index].kind != Kind::word || !startsAClause(m_upper[index]))
        return std::nullopt;
    static const sqltext::WordSet clauses(SQLFormatter::clauses);
    // The words from here (at most four) as one phrase, and where each shorter phrase ends in it:
    // the longest that is a clause wins.
    std::string phrase;
    std::size_t ends[4];
    std::size_t words = 0;
    for (std::size_t i = index; i < m_tokens.size() && words < 4 && m_tokens[i].kind == Kind::word; ++i) {
        if (!phrase.empty())
            phrase += ' ';
        phrase += m_upper[i];
        ends[words++] = phrase.size();
    }
    for (std::size_t count = words; count >= 1; --count) {
        const std::string_view candidate(phrase.data(), ends[count - 1]);
        if (clauses.contains(candidate))
            return std::make_pair(std::string(candidate), count);
    }
    return std::nullopt;
}

std::optional<std::size_t> FormatRun::joinAt(std::size_t index) const
{
    for (std::size_t i = index; i < m_tokens.size(); ++i) {
        if (m_tokens[i].kind != Kind::word)
            return std::nullopt;
        const std::string &word = m_upper[i];
        if (!contains(SQLFormatter::joinWords, word))
            return std::nullopt;
        if (word == "JOIN" || word == "STRAIGHT_JOIN")
            return i - index + 1;
    }
    return std::nullopt;
}

std::u16string FormatRun::display(std::size_t index, std::size_t count) const
{
    std::u16string text;
    for (std::size_t i = index; i < index + count; ++i) {
        if (i > index)
            text += u' ';
        text += keywordCase(m_tokens[i]);
    }
    return text;
}

// Tokens that touch in the input and would read differently with a space between them: operators
// of more than two characters (->>, @>), prefixed literals (N'…', E'…', X'…', U&'…'), hexadecimal and
// binary literals (0x1F), exponents (1e-5), and variables and placeholders (@v, @@v, :p, #t, ?1).
bool FormatRun::mustStayJoined(std::size_t index) const
{
    if (index == 0)
        return false;
    const SQLToken &before = m_tokens[index - 1];
    const SQLToken &token = m_tokens[index];
    if (before.range().end() != token.location)
        return false;
    // MySQL's --1 is two minus signs; joined they would start a comment once a space follows.
    if (m_formatter.flavor == SQLFlavor::mysql && before.text.back() == u'-' && token.text.front() == u'-')
        return false;
    // A colon or dollar sign after an operator starts a placeholder (= :p, = $1), not a longer operator.
    if (before.kind == Kind::operator_ && token.kind == Kind::operator_ && token.text[0] != u':' &&
        token.text[0] != u'$')
        return true;
    if (before.kind == Kind::word && token.kind == Kind::string)
        return true;
    if (before.kind == Kind::word && (textIs(before, u"U") || textIs(before, u"u")) && textIs(token, u"&"))
        return true; // U&'…' and U&"…", Unicode escapes
    if (before.kind == Kind::number && token.kind == Kind::word)
        return true;
    const bool sign = token.kind == Kind::operator_ && (textIs(token, u"-") || textIs(token, u"+"));
    const auto endsWithExponent = [](const SQLToken &t) {
        return t.kind == Kind::number && (t.text.back() == u'e' || t.text.back() == u'E');
    };
    if (sign && endsWithExponent(before))
        return true;
    if (token.kind == Kind::number && before.kind == Kind::operator_ &&
        (textIs(before, u"-") || textIs(before, u"+")) && index >= 2 &&
        m_tokens[index - 2].range().end() == before.location && endsWithExponent(m_tokens[index - 2]))
        return true;
    if (before.kind == Kind::operator_ &&
        (textIs(before, u"@") || textIs(before, u":") || textIs(before, u"#") || textIs(before, u"$") ||
         textIs(before, u"?") || textIs(before, u"&")) &&
        (token.kind == Kind::word || token.kind == Kind::quotedIdentifier || token.kind == Kind::string ||
         token.kind == Kind::number))
        return true;
    return false;
}

// Whether writing the token right after the last written one, without a space, would make the two
// read as different tokens (1 .5 as 1.5, - -- as a comment, N 'x' as a national string).
bool FormatRun::wouldMerge(std::size_t index) const
{
    if (!m_written || m_out.empty() || m_out.size() != m_writtenEnd)
        return false;
    const SQLToken &before = m_tokens[*m_written];
    const SQLToken &token = m_tokens[index];
    const char16_t last = m_out.back();
    const char16_t first = token.text.front();
    if (last == u'-' && first == u'-')
        return true;
    if (before.range().end() == token.location)
        return false;
    if (SQLLexer::isIdentifierPart(last) && (SQLLexer::isIdentifierPart(first) || isDigit(first)))
        return true;
    if (before.kind == Kind::number && (first == u'.' || SQLLexer::isIdentifierPart(first)))
        return true;
    if (last == u'.' && isDigit(first))
        return true;
    if (before.kind == Kind::operator_ && token.kind == Kind::operator_)
        return true;
    if ((last == u'-' && first == u'-') || (last == u'/' && first == u'*'))
        return true;
    if ((before.kind == Kind::string || before.kind == Kind::quotedIdentifier) && first == last)
        return true;
    if (before.kind == Kind::word && (token.kind == Kind::string || token.kind == Kind::quotedIdentifier))
        return true;
    return false;
}

void FormatRun::trimTrailing(bool lineFeedsToo)
{
    while (m_out.size() > m_writtenEnd && (m_out.back() == u' ' || (lineFeedsToo && m_out.back() == u'\n')))
        m_out.pop_back();
}

void FormatRun::newline(int level)
{
    trimTrailing(false);
    if (!m_out.empty() && m_out.back() != u'\n')
        m_out += u'\n';
    for (int i = 0; i < level; ++i)
        m_out += m_formatter.indentUnit;
    m_glue = true;
}

void FormatRun::appendToken(std::u16string_view text, bool spaced, std::size_t first, std::size_t last)
{
    const bool separated = m_out.empty() || m_out.back() == u' ' || m_out.back() == u'\n';
    if (!separated && ((spaced && !m_glue) || wouldMerge(first)))
        m_out += u' ';
    m_out += text;
    m_glue = false;
    m_written = last;
    m_writtenEnd = m_out.size();
}

void FormatRun::appendSemicolon(std::size_t index)
{
    trimTrailing(true);
    // A semicolon written after a line comment would become part of the comment.
    if (m_written && isLineComment(m_tokens[*m_written]))
        m_out += u'\n';
    m_out += u';';
    m_written = index;
    m_writtenEnd = m_out.size();
}

void FormatRun::processAt(std::size_t &index)
{
    const SQLToken &token = m_tokens[index];
    const SQLToken *previous = m_previous ? &m_tokens[*m_previous] : nullptr;
    m_previous = index;
    std::size_t consumed = 1;

    if (mustStayJoined(index)) {
        // The name of a placeholder or variable (:first, @end) is read as written.
        const bool named = previous && previous->kind == Kind::operator_ && isNamePrefix(*previous);
        appendToken(token.kind == Kind::word && !named ? keywordCase(token) : token.text, false, index);
        if (textIs(token, u"::"))
            m_glue = true;
    } else if (token.kind == Kind::operator_) {
        appendToken(token.text, !textIs(token, u"::"), index);
        if (textIs(token, u"::"))
            m_glue = true;
    } else if (token.kind == Kind::punctuation && textIs(token, u";")) {
        appendSemicolon(index);
        m_out += u"\n\n";
        m_stack.clear();
        m_level = 0;
        m_clause.clear();
        m_glue = true;
    } else if (token.kind == Kind::punctuation && textIs(token, u"(")) {
        bool space;
        const bool previousIsOpenOrDot = previous && (textIs(*previous, u"(") || textIs(*previous, u"."));
        if (m_clause == "INSERT INTO" || !previous)
            space = !previousIsOpenOrDot;
        else if (previous->kind == Kind::quotedIdentifier)
            space = false;
        else if (previous->kind == Kind::word && !isKeyword(*previous))
            space = false;
        else if (m_formatter.flavor == SQLFlavor::mysql && previous->kind == Kind::word &&
                 previous->range().end() == token.location)
            // MySQL reads CAST (…) with a space as a call of a stored function named CAST, so a
            // keyword written against its parenthesis stays there.
            space = false;
        else
            space = !previousIsOpenOrDot;
        appendToken(token.text, space, index);
        m_glue = true;
        const int closingLevel = m_clause.empty() ? m_level : m_level + 1;
        bool subquery = false;
        if (index + 1 < m_tokens.size() && m_tokens[index + 1].kind == Kind::word) {
            const std::string &next = m_upper[index + 1];
            subquery = next == "SELECT" || next == "WITH" || next == "VALUES";
        }
        m_stack.push_back({m_level, closingLevel, subquery});
        if (subquery) {
            m_level = closingLevel + 1;
            m_clause.clear();
        }
    } else if (token.kind == Kind::punctuation && textIs(token, u")")) {
        if (m_stack.empty() || !m_stack.back().subquery) {
            if (!m_stack.empty())
                m_stack.pop_back();
            appendToken(token.text, false, index);
        } else {
            const Parenthesis open = m_stack.back();
            m_stack.pop_back();
            newline(open.closingLevel);
            appendToken(token.text, false, index);
            m_level = open.outerLevel;
            m_clause = "SUBQUERY";
        }
    } else if (token.kind == Kind::punctuation && textIs(token, u",")) {
        appendToken(token.text, false, index);
        if (insideSubqueryOrTop() && !m_clause.empty() && !contains(SQLFormatter::inlineClauses, m_clause))
            newline(m_level + 1);
    } else if (token.kind == Kind::punctuation && textIs(token, u".")) {
        appendToken(token.text, false, index);
        m_glue = true;
    } else if (token.kind == Kind::punctuation) {
        appendToken(token.text, true, index);
    } else if (token.kind == Kind::comment) {
        appendToken(token.text, true, index);
        if (isLineComment(token))
            newline(m_clause.empty() ? m_level : m_level + 1);
    } else if (previous && (textIs(*previous, u".") || textIs(*previous, u"::"))) {
        appendToken(token.text, false, index);
    } else if (!insideSubqueryOrTop()) {
        appendToken(token.kind == Kind::word ? keywordCase(token) : token.text, true, index);
    } else if (token.kind == Kind::word) {
        if (auto clause = clauseAt(index)) {
            const bool afterSemicolon = m_out.size() >= 2 && m_out.ends_with(u"\n\n");
            if (!m_out.empty() && !afterSemicolon)
                newline(m_level);
            consumed = clause->second;
            appendToken(display(index, consumed), true, index, index + consumed - 1);
            if (!contains(SQLFormatter::inlineClauses, clause->first))
                newline(m_level + 1);
            m_clause = clause->first;
        } else if (auto join = joinAt(index)) {
            consumed = *join;
            newline(m_level + 1);
            appendToken(display(index, consumed), true, index, index + consumed - 1);
        } else {
            const std::string &word = m_upper[index];
            bool condition = (word == "AND" || word == "OR") && contains(SQLFormatter::conditionClauses, m_clause);
            for (std::size_t back = 1; condition && back <= 3 && back <= index; ++back)
                if (sqltext::equalsUpper(m_tokens[index - back].text, "BETWEEN"))
                    condition = false;
            if (condition)
                newline(m_level + 1);
            appendToken(keywordCase(token), true, index);
        }
    } else {
        appendToken(token.text, true, index);
    }
    index += consumed;
}

// PostgreSQL joins two string constants only when a line break separates them ('foo' newline
// 'bar' reads as 'foobar'); on one line they are a syntax error.
bool FormatRun::continuesString(std::size_t index, std::u16string_view input) const
{
    if (m_formatter.flavor != SQLFlavor::postgresql || index == 0)
        return false;
    const SQLToken &before = m_tokens[index - 1];
    const SQLToken &token = m_tokens[index];
    if (before.kind != Kind::string || token.kind != Kind::string || token.text.front() != u'\'')
        return false;
    const auto gap =
        input.substr(std::size_t(before.range().end()), std::size_t(token.location - before.range().end()));
    return gap.find(u'\n') != std::u16string_view::npos || gap.find(u'\r') != std::u16string_view::npos;
}

std::u16string FormatRun::run(std::u16string_view input)
{
    // Formatting adds line breaks and indentation: room for that much more up front.
    m_out.reserve(input.size() + input.size() / 2 + 16);
    for (std::size_t index = 0; index < m_tokens.size();) {
        if (continuesString(index, input))
            newline(m_level + 1);
        processAt(index);
    }
    trimTrailing(true);
    // Only a real terminator counts: a semicolon at the end of a comment or an unclosed string
    // is text, and appending one after it would add a statement.
    const std::u16string_view trimmed = sqltext::trimSpaceAndLineBreaks(input);
    const bool endsWithTerminator =
        !m_tokens.empty() && m_tokens.back().kind == Kind::punctuation && textIs(m_tokens.back(), u";");
    if (trimmed.ends_with(u";") && endsWithTerminator && !m_out.ends_with(u";")) {
        if (m_written && isLineComment(m_tokens[*m_written]))
            m_out += u'\n';
        m_out += u';';
    }
    return std::move(m_out);
}

} // namespace

std::u16string SQLFormatter::format(std::u16string_view text) const
{
    SQLTokens tokens = SQLLexer{flavor, rules}.tokenize(text);
    tokens.eraseIf([](const SQLToken &token) { return token.kind == Kind::whitespace; });
    return FormatRun(*this, std::move(tokens)).run(text);
}

} // namespace pelmar
