// The lexical rules of the seven SQL flavours, applied in one pass over the UTF-16 units.
#include "core/sqltext/sql_lexer.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>

#include "core/base/large_pages.h"

namespace pelmar {
namespace sqltext {
namespace {

using Kind = SQLToken::Kind;

constexpr bool isWhitespaceUnit(char16_t unit)
{
    return unit == 9 || unit == 10 || unit == 12 || unit == 13 || unit == 32;
}

constexpr bool isDigit(char16_t unit)
{
    return unit >= u'0' && unit <= u'9';
}

bool isAsciiLetter(char16_t unit)
{
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
}

bool isDollarTagUnit(char16_t unit, bool first)
{
    return isAsciiLetter(unit) || unit == u'_' || unit >= 128 || (!first && isDigit(unit));
}

// What a unit below 128 can start, so that a token's first unit picks its rule in one step.
enum class Start : std::uint8_t {
    operator_,
    whitespace,
    doubleQuote,
    hash,
    dollar,
    singleQuote,
    minus,
    slash,
    openBracket,
    backtick,
    digit,
    punctuation,
    dot,
    word
};

// Bit 0: the unit continues a word; bit 1: it continues a number.
constexpr std::uint8_t continuesWord = 1;
constexpr std::uint8_t continuesNumber = 2;

struct UnitTables {
    Start start[128] = {};
    std::uint8_t continues[128] = {};
};

constexpr UnitTables makeUnitTables()
{
    UnitTables tables;
    for (char16_t unit = 0; unit < 128; ++unit) {
        Start start = Start::operator_;
        if (isWhitespaceUnit(unit))
            start = Start::whitespace;
        else if (isDigit(unit))
            start = Start::digit;
        else if (SQLLexer::isIdentifierStart(unit))
            start = Start::word;
        tables.start[unit] = start;
        tables.continues[unit] = std::uint8_t((SQLLexer::isIdentifierPart(unit) ? continuesWord : 0) |
                                              (isDigit(unit) || unit == u'.' || unit == u'e' || unit == u'E' ||
                                                       unit == u'_'
                                                   ? continuesNumber
                                                   : 0));
    }
    tables.start[u'"'] = Start::doubleQuote;
    tables.start[u'#'] = Start::hash;
    tables.start[u'$'] = Start::dollar;
    tables.start[u'\''] = Start::singleQuote;
    tables.start[u'-'] = Start::minus;
    tables.start[u'/'] = Start::slash;
    tables.start[u'['] = Start::openBracket;
    tables.start[u'`'] = Start::backtick;
    for (char16_t unit : {u'(', u')', u',', u';', u']'})
        tables.start[unit] = Start::punctuation;
    tables.start[u'.'] = Start::dot;
    return tables;
}

constexpr UnitTables unitTables = makeUnitTables();

Start startOf(char16_t unit)
{
    return unit < 128 ? unitTables.start[unit] : Start::word;
}

bool continuesAWord(char16_t unit)
{
    return unit >= 128 || (unitTables.continues[unit] & continuesWord) != 0;
}

bool continuesANumber(char16_t unit)
{
    return unit < 128 && (unitTables.continues[unit] & continuesNumber) != 0;
}

bool isTwoCharacterOperator(char16_t first, char16_t second)
{
    for (std::u16string_view op : SQLLexer::twoCharacterOperators)
        if (op[0] == first && op[1] == second)
            return true;
    return false;
}

} // namespace

std::optional<ExecutableCommentMark> executableCommentMark(std::u16string_view text, std::size_t start,
                                                           const SQLTextRules &rules)
{
    const std::u16string_view rest = text.substr(start);
    ExecutableCommentMark mark;
    std::size_t digits = 0;
    if (rest.starts_with(u"/*!")) {
        digits = 3;
    } else if (rest.starts_with(u"/*M!")) {
        digits = 4;
        mark.mariaDBForm = true;
    } else {
        return std::nullopt;
    }
    std::size_t count = 0;
    while (digits + count < rest.size() && count < 6 && isDigit(rest[digits + count]))
        ++count;
    // MySQL reads six digits from 8.1 on, five before (the sixth is then code).
    if (count == 6 && rules.serverVersion && !rules.isMariaDB && *rules.serverVersion < 80100)
        count = 5;
    if (count >= 5) {
        long version = 0;
        for (std::size_t i = 0; i < count; ++i)
            version = version * 10 + (rest[digits + i] - u'0');
        mark.version = version;
        mark.length = digits + count;
    } else {
        // Fewer than five digits are no version: they belong to the body.
        mark.length = digits;
    }
    return mark;
}

std::optional<bool> executableCommentRuns(const ExecutableCommentMark &mark, const SQLTextRules &rules)
{
    if (!rules.serverVersion) {
        if (!mark.mariaDBForm && !mark.version)
            return true;
        return std::nullopt;
    }
    if (mark.mariaDBForm && !rules.isMariaDB)
        return false;
    if (!mark.version)
        return true;
    if (*mark.version > *rules.serverVersion)
        return false;
    return !(rules.isMariaDB && !mark.mariaDBForm && *mark.version >= 50700 && *mark.version <= 99999);
}

bool hasUndecidedExecutableComment(std::u16string_view text, const SQLTextRules &rules)
{
    if (rules.serverVersion || text.find(u"/*") == std::u16string_view::npos)
        return false;
    SQLScanner scanner(SQLFlavor::mysql, text, rules, false);
    RawToken token;
    while (scanner.next(token))
        if (scanner.metUndecidedComment())
            return true;
    return false;
}

std::size_t SQLScanner::quotedEnd(std::size_t start, char16_t quote, bool backslashEscapes, bool &closed) const
{
    const std::size_t size = m_text.size();
    std::size_t i = start + 1;
    while (i < size) {
        const char16_t unit = m_text[i];
        if (backslashEscapes && unit == u'\\') {
            i += 2;
            continue;
        }
        if (unit == quote) {
            if (i + 1 < size && m_text[i + 1] == quote) {
                i += 2;
                continue;
            }
            closed = true;
            return i + 1;
        }
        ++i;
    }
    closed = false;
    return size;
}

std::size_t SQLScanner::dollarEnd(std::size_t start, Kind &kind, bool &closed) const
{
    const std::size_t size = m_text.size();
    std::size_t i = start + 1;
    while (i < size && isDollarTagUnit(m_text[i], i == start + 1))
        ++i;
    if (i < size && m_text[i] == u'$') {
        // A tag holds no "$" of its own, so each comparison below stops at the next "$" at the
        // latest: the search stays linear however many dollar signs the body holds.
        const std::u16string_view tag = m_text.substr(start, i + 1 - start);
        kind = Kind::string;
        const std::size_t found = m_text.find(tag, i + 1);
        if (found == std::u16string_view::npos) {
            closed = false;
            return size;
        }
        closed = true;
        return found + tag.size();
    }
    kind = Kind::operator_;
    closed = true;
    i = start + 1;
    while (i < size && isDigit(m_text[i]))
        ++i;
    return i;
}

std::size_t SQLScanner::blockCommentEnd(std::size_t start, bool &closed, int nestingAllowed) const
{
    const std::size_t size = m_text.size();
    int depth = 1;
    std::size_t i = start + 2;
    while (i < size) {
        if (m_text[i] == u'/' && i + 1 < size && m_text[i + 1] == u'*' && (nestingAllowed < 0 || depth <= nestingAllowed)) {
            ++depth;
            i += 2;
        } else if (m_text[i] == u'*' && i + 1 < size && m_text[i + 1] == u'/') {
            i += 2;
            if (--depth == 0) {
                closed = true;
                return i;
            }
        } else {
            ++i;
        }
    }
    closed = false;
    return size;
}

std::size_t SQLScanner::slashEnd(std::size_t start, Kind &kind, bool &closed)
{
    kind = Kind::comment;
    // PostgreSQL nests block comments; the others end one at its first "*/".
    const int plainNesting = m_flavor == SQLFlavor::postgresql ? -1 : 0;
    if (m_flavor != SQLFlavor::mysql || m_insideExecutableComment)
        return blockCommentEnd(start, closed, plainNesting);
    const auto mark = executableCommentMark(m_text, start, m_rules);
    if (!mark)
        return blockCommentEnd(start, closed, plainNesting);
    const std::optional<bool> runs = executableCommentRuns(*mark, m_rules);
    if (!runs)
        m_metUndecidedComment = true;
    if (runs.value_or(m_undecidedCommentsAsCode)) {
        // The mark is a comment token; the body is lexed as code up to the "*/" that ends it.
        m_insideExecutableComment = true;
        return start + mark->length;
    }
    // The server skips it, seeing one comment nested inside (MySQL does not nest plain ones);
    // /*M! on MySQL is a plain comment.
    const bool plainOnServer = mark->mariaDBForm && m_rules.serverVersion && !m_rules.isMariaDB;
    return blockCommentEnd(start, closed, plainOnServer ? 0 : 1);
}

bool SQLScanner::escapeStringBefore(std::size_t quote) const
{
    return m_hasPrevious && m_previous.kind == Kind::word && m_previous.end() == quote && m_previous.length == 1 &&
           (m_text[m_previous.location] == u'E' || m_text[m_previous.location] == u'e');
}

bool SQLScanner::next(RawToken &token)
{
    return advance(token);
}

bool SQLScanner::nextSignificant(RawToken &token)
{
    while (advance(token))
        if (token.kind != Kind::whitespace && token.kind != Kind::comment)
            return true;
    return false;
}

// Inlined into the lexer's own loop: a call per token showed in its profile.
[[gnu::always_inline]] inline bool SQLScanner::advance(RawToken &token)
{
    const std::size_t size = m_text.size();
    const std::size_t start = m_position;
    if (start >= size)
        return false;

    const char16_t unit = m_text[start];
    Kind kind = Kind::operator_;
    bool closed = true;
    std::size_t end = start + 1;

    auto following = [&]() -> char16_t { return start + 1 < size ? m_text[start + 1] : 0; };
    auto lineCommentEnd = [&] {
        const std::size_t lineFeed = m_text.find(u'\n', start);
        return lineFeed == std::u16string_view::npos ? size : lineFeed;
    };
    auto operatorEnd = [&] { return start + (isTwoCharacterOperator(unit, following()) ? 2 : 1); };

    switch (startOf(unit)) {
    case Start::whitespace:
        kind = Kind::whitespace;
        while (end < size && m_text[end] < 128 && unitTables.start[m_text[end]] == Start::whitespace)
            ++end;
        break;
    case Start::word:
        kind = Kind::word;
        while (end < size && continuesAWord(m_text[end]))
            ++end;
        break;
    case Start::punctuation: kind = Kind::punctuation; break;
    case Start::doubleQuote: {
        const bool mysql = m_flavor == SQLFlavor::mysql;
        const bool isString = (mysql && !m_rules.ansiQuotes) || m_flavor == SQLFlavor::bigquery;
        const bool backslash =
            mysql ? isString && m_rules.backslashEscapes.value_or(true) : isString || m_flavor == SQLFlavor::clickhouse;
        kind = isString ? Kind::string : Kind::quotedIdentifier;
        end = quotedEnd(start, u'"', backslash, closed);
        break;
    }
    case Start::hash:
        if (m_flavor == SQLFlavor::mysql) {
            kind = Kind::comment;
            end = lineCommentEnd();
        } else {
            end = operatorEnd();
        }
        break;
    case Start::dollar:
        if (m_flavor == SQLFlavor::postgresql)
            end = dollarEnd(start, kind, closed);
        else
            end = operatorEnd();
        break;
    case Start::singleQuote: {
        bool backslash = false;
        switch (m_flavor) {
        case SQLFlavor::mysql: backslash = m_rules.backslashEscapes.value_or(true); break;
        case SQLFlavor::clickhouse:
        case SQLFlavor::bigquery: backslash = true; break;
        case SQLFlavor::postgresql:
            backslash = m_rules.backslashEscapes.value_or(false) || escapeStringBefore(start);
            break;
        case SQLFlavor::sqlite:
        case SQLFlavor::sqlserver:
        case SQLFlavor::cql: break;
        }
        kind = Kind::string;
        end = quotedEnd(start, u'\'', backslash, closed);
        break;
    }
    case Start::minus:
        // MySQL reads "--" as a comment only before white space or a control character: --1 is
        // minus minus one.
        if (following() == u'-' && (m_flavor != SQLFlavor::mysql || start + 2 >= size || m_text[start + 2] <= 32 ||
                                    m_text[start + 2] == 127)) {
            kind = Kind::comment;
            end = lineCommentEnd();
        } else {
            end = operatorEnd();
        }
        break;
    case Start::slash:
        end = following() == u'*' ? slashEnd(start, kind, closed) : operatorEnd();
        break;
    case Start::openBracket:
        if (m_flavor == SQLFlavor::sqlserver) {
            kind = Kind::quotedIdentifier;
            end = quotedEnd(start, u']', false, closed);
        } else if (m_flavor == SQLFlavor::sqlite) {
            // SQLite reads [name] as a quoted name too, up to the first "]": it has no escape.
            kind = Kind::quotedIdentifier;
            const std::size_t closing = m_text.find(u']', start + 1);
            closed = closing != std::u16string_view::npos;
            end = closed ? closing + 1 : size;
        } else {
            kind = Kind::punctuation;
        }
        break;
    case Start::backtick:
        if (usesBacktickIdentifiers(m_flavor)) {
            kind = Kind::quotedIdentifier;
            end = quotedEnd(start, u'`', false, closed);
        } else {
            end = operatorEnd();
        }
        break;
    case Start::digit:
        kind = Kind::number;
        while (end < size && continuesANumber(m_text[end]))
            ++end;
        break;
    case Start::dot: {
        const bool afterName =
            m_hasPrevious && (m_previous.kind == Kind::word || m_previous.kind == Kind::quotedIdentifier);
        if (isDigit(following()) && !afterName) {
            kind = Kind::number;
            while (end < size && isDigit(m_text[end]))
                ++end;
        } else {
            kind = Kind::punctuation;
        }
        break;
    }
    case Start::operator_:
        if (unit == u'*' && following() == u'/' && m_insideExecutableComment) {
            kind = Kind::comment;
            end = start + 2;
            m_insideExecutableComment = false;
        } else {
            end = operatorEnd();
        }
        break;
    }

    if (end > size)
        end = size;
    // Field by field: copying the freshly written record as a whole stalls on store forwarding.
    token.kind = m_previous.kind = kind;
    token.location = m_previous.location = start;
    token.length = m_previous.length = end - start;
    token.isClosed = m_previous.isClosed = closed;
    m_hasPrevious = true;
    m_position = end;
    return true;
}

void assignText(std::u16string &out, std::u16string_view text)
{
    out.assign(text);
    // Most texts hold no surrogate at all: one vector pass finds that out.
    if (!containsSurrogate(text)) [[likely]]
        return;
    const std::size_t size = out.size();
    std::size_t i = 0;
    while (i < size && (out[i] < 0xD800 || out[i] > 0xDFFF))
        ++i;
    for (; i < size; ++i) {
        const char16_t unit = out[i];
        if (unit < 0xD800 || unit > 0xDFFF)
            continue;
        if (unit <= 0xDBFF && i + 1 < size && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        out[i] = 0xFFFD;
    }
}

bool containsSurrogate(std::u16string_view text)
{
    // Blocks of a fixed length with no early exit inside, so that each block is one vector loop.
    constexpr std::size_t block = 64;
    const std::size_t size = text.size();
    std::size_t i = 0;
    for (; i + block <= size; i += block) {
        unsigned found = 0;
        for (std::size_t j = 0; j < block; ++j)
            found |= (text[i + j] & 0xF800u) == 0xD800u;
        if (found)
            return true;
    }
    for (; i < size; ++i)
        if ((text[i] & 0xF800u) == 0xD800u)
            return true;
    return false;
}

std::u16string copyText(std::u16string_view text)
{
    std::u16string copy;
    assignText(copy, text);
    return copy;
}

bool equalsUpper(std::u16string_view word, std::string_view upperAscii)
{
    if (word.size() != upperAscii.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char16_t unit = word[i];
        if (unit >= u'a' && unit <= u'z')
            unit = static_cast<char16_t>(unit - 32);
        if (unit != static_cast<unsigned char>(upperAscii[i]))
            return false;
    }
    return true;
}

std::u16string upperAscii(std::u16string_view text)
{
    std::u16string upper(text);
    for (char16_t &unit : upper)
        if (unit >= u'a' && unit <= u'z')
            unit = static_cast<char16_t>(unit - 32);
    return upper;
}

std::string upperAsciiNarrow(std::u16string_view text)
{
    std::string upper(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (unit >= u'a' && unit <= u'z')
            unit = static_cast<char16_t>(unit - 32);
        // Units outside ASCII become a byte that no word of the fixed lists holds.
        upper[i] = unit < 128 ? static_cast<char>(unit) : '\x7f';
    }
    return upper;
}

bool isTrimmedSpace(char16_t unit)
{
    return (unit >= 9 && unit <= 13) || unit == 32 || unit == 0x85 || unit == 0xA0 || unit == 0x1680 ||
           (unit >= 0x2000 && unit <= 0x200A) || unit == 0x2028 || unit == 0x2029 || unit == 0x202F || unit == 0x205F ||
           unit == 0x3000;
}

std::u16string_view trimSpaceAndLineBreaks(std::u16string_view text, std::size_t *leading)
{
    std::size_t first = 0;
    while (first < text.size() && isTrimmedSpace(text[first]))
        ++first;
    std::size_t last = text.size();
    while (last > first && isTrimmedSpace(text[last - 1]))
        --last;
    if (leading)
        *leading = first;
    return text.substr(first, last - first);
}

} // namespace sqltext

SQLTokens SQLLexer::tokenize(std::u16string_view text) const
{
    // The tokens view one copy of the text. Repair keeps every unit's place and class (a
    // surrogate and U+FFFD both continue a word), so the original text is scanned.
    auto units = std::make_shared<std::u16string>();
    if (sqltext::containsSurrogate(text)) [[unlikely]]
        sqltext::assignText(*units, text);
    else
        units->assign(text);
    const char16_t *const base = units->data();
    // SQL holds well under one token per two units; a text denser than that regrows its array
    // once or twice, which costs less than counting every text first.
    std::vector<SQLToken> tokens;
    tokens.reserve(text.size() / 2 + 16);
    // A big script's tokens span tens of megabytes of fresh memory.
    preferLargePages(tokens.data(), tokens.capacity() * sizeof(SQLToken));
    sqltext::RawToken raw;
    sqltext::SQLScanner scanner(flavor, text, rules, undecidedCommentsAsCode);
    while (scanner.advance(raw)) {
        if (tokens.size() == tokens.capacity()) [[unlikely]] {
            std::vector<SQLToken> larger;
            larger.reserve(tokens.capacity() * 2);
            preferLargePages(larger.data(), larger.capacity() * sizeof(SQLToken));
            larger.assign(tokens.begin(), tokens.end());
            tokens.swap(larger);
        }
        tokens.push_back(SQLToken{raw.kind, raw.isClosed, static_cast<std::int64_t>(raw.location),
                                  std::u16string_view(base + raw.location, raw.length)});
    }
    // A text of few long tokens (one big literal) gives the room it did not use back.
    if (tokens.size() < tokens.capacity() / 4)
        tokens.shrink_to_fit();
    return SQLTokens(std::move(units), std::move(tokens));
}

std::optional<std::u16string> SQLToken::identifier() const
{
    if (kind == Kind::word)
        return std::u16string(text);
    if (kind != Kind::quotedIdentifier || text.empty())
        return std::nullopt;
    const char16_t closing = text[0] == u'[' ? u']' : text[0];
    std::u16string_view inner = text.substr(1);
    if (isClosed && !inner.empty() && inner.back() == closing)
        inner.remove_suffix(1);
    std::u16string name;
    name.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        name.push_back(inner[i]);
        if (inner[i] == closing && i + 1 < inner.size() && inner[i + 1] == closing)
            ++i;
    }
    return name;
}

} // namespace pelmar
