// The statement builder: literals, filter conditions, page and count queries, row edits and the
// single-row guard.
#include "core/sql/sql_dialect.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/base/hex.h"
#include "core/base/unicode.h"
#include "core/query/query_result.h"
#include "core/sql/bit_string.h"
#include "core/sql/row_check.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar {

namespace {

// The constructor lets this answer override the caller's setting, so passing false for one of
// these two flavours still leaves backslashEscapes true.
bool alwaysEscapesBackslashes(SQLFlavor flavor)
{
    return flavor == SQLFlavor::clickhouse || flavor == SQLFlavor::bigquery;
}

// The separator goes only between parts, so one part comes back unchanged and an empty list gives
// an empty string. Callers that put a keyword in front must check for an empty list themselves.
std::string joined(const std::vector<std::string> &parts, std::string_view separator)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += separator;
        text += parts[i];
    }
    return text;
}

// The result is a view into `text` and must not outlive it. With blanks " \t", "  ab " has first 2
// and last 3, giving two characters from position 2.
std::string_view trimmed(std::string_view text, std::string_view blanks)
{
    std::size_t first = text.find_first_not_of(blanks);
    // A text of blanks alone, or an empty one, ends here; the subtraction below needs two real
    // positions.
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Lowercases by Unicode rules, so accented letters change too, not only ASCII. condition() applies
// it to the pattern where the column side is lowercased by the server.
std::string unicodeLowercase(std::string_view text)
{
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

std::string hexEscapes(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Each byte becomes exactly four characters: backslash, x and two hex digits.
    text.reserve(bytes.size() * 4);
    for (std::uint8_t byte : bytes) {
        text += "\\x";
        // High half first: byte 31 gives 31 >> 4 = 1 and 31 & 15 = 15, written \x1f.
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The number grammar of parameters: an optional minus, an integer part without leading zeros, an
// optional fraction and exponent.
bool isNumberLiteral(std::string_view text)
{
    // A text that passes may be written into SQL without quotes, so the whole of it has to match.
    // "-0", "0.5" and "1e-3" pass; "", "-", "007", "1." and "1e" do not.
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-')
        ++i;
    if (i >= text.size() || !isDigit(text[i]))
        return false;
    // A leading zero is accepted only as the entire integer part, so "0" and "0.7" go on while
    // "01" stops here.
    if (text[i] == '0' && i + 1 < text.size() && isDigit(text[i + 1]))
        return false;
    while (i < text.size() && isDigit(text[i]))
        ++i;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction = ++i;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        // A point needs at least one digit after it.
        if (i == fraction)
            return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        const std::size_t exponent = i;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        if (i == exponent)
            return false;
    }
    // Anything left over, such as a blank, a second point or a quote, makes the text no number.
    return i == text.size();
}

// A number literal that SQLite turns back into exactly this text when it meets a TEXT column:
// an integer of 64 bits, or a decimal of at most 15 significant digits in the form SQLite prints
// (no exponent, no trailing zero after the first fraction digit, no "-0"). Compared with such a
// literal, a TEXT column matches the same rows as with the quoted text, and a column without a
// declared type also matches the integers and reals stored in it.
bool readsBackAsSameText(std::string_view text)
{
    // Exponent forms are numbers, but SQLite would print them differently, so they stay quoted.
    if (!isNumberLiteral(text) || text.find_first_of("eE") != std::string_view::npos)
        return false;
    const bool negative = text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    const std::size_t point = digits.find('.');
    // Without a point, `point` is npos and substr takes all the digits.
    const std::string_view whole = digits.substr(0, point);
    if (point == std::string_view::npos) {
        if (negative && whole == "0")
            return false;
        // The negative range of a 64-bit integer reaches one further than the positive one, hence
        // two limits.
        const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
        // With no leading zeros, a shorter text is a smaller number, and texts of equal length
        // sort as their numbers do. This avoids a conversion that could overflow.
        return whole.size() < limit.size() || (whole.size() == limit.size() && whole <= limit);
    }
    const std::string_view fraction = digits.substr(point + 1);
    // "1.50" would come back as "1.5", so it is refused; the single zero of "5.0" is kept because
    // SQLite prints it.
    if (fraction.size() > 1 && fraction.back() == '0')
        return false;
    std::size_t significant = 0;
    if (whole == "0") {
        const std::size_t leadingZeros = fraction.find_first_not_of('0');
        // Only "0.0" gets through here: longer runs of zeros were refused above, and "-0.0" would
        // lose its sign.
        if (leadingZeros == std::string_view::npos)
            return !negative && fraction.size() == 1; // 0.0
        // Below 0.0001 SQLite prints an exponent.
        if (leadingZeros > 3)
            return false;
        // Zeros right after the point do not count as significant: "0.00012" has five fraction
        // digits, three of them leading zeros, which leaves 2.
        significant = fraction.size() - leadingZeros;
    } else {
        // The lone zero of "100.0" adds nothing, so it counts 3 digits, while "12.34" counts 4.
        significant = whole.size() + (fraction == "0" ? 0 : fraction.size());
    }
    // A double keeps any decimal of up to 15 significant digits through a round trip; with more,
    // the printed text could differ.
    return significant <= 15;
}

// Runs the flavour's own scanner instead of searching for "--", so that the same characters inside
// a string literal are not taken for a comment.
bool endsInLineComment(std::string_view text, SQLFlavor flavor)
{
    const std::u16string units = toUTF16(text);
    sqltext::SQLScanner scanner(flavor, units);
    sqltext::RawToken token;
    bool lineComment = false;
    // Each token overwrites the flag, so the last one decides. A comment starting with a slash is
    // taken as a block comment, which closes itself and cannot swallow what follows.
    while (scanner.next(token))
        lineComment = token.kind == SQLToken::Kind::comment && units[token.location] != u'/';
    return lineComment;
}

bool contains(std::span<const std::string> names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A bit-string column's value as its bit literal: the text of its bits, or MySQL's bytes.
std::optional<std::string> bitLiteralOf(const SQLDialect &dialect, const DBValue &value)
{
    // Bytes are first turned into the text of their bits, so both forms end in the same
    // bitLiteral() check. The result is absent when that check or the flavour refuses, and
    // keyCondition() then tries its other forms.
    if (value.isBytes())
        return dialect.bitLiteral(BitColumn{0, false}.bitsOf(value.bytesValue()));
    return dialect.bitLiteral(value.payload());
}

// A written column value: NULL, a bit-string column's bit literal, else the string literal.
std::string writtenLiteral(const SQLDialect &dialect, const std::string &column,
                           const std::optional<std::string> &value, std::span<const std::string> bitColumns)
{
    // A value that is no bit text, or a flavour without bit literals, falls through to the quoted
    // string.
    if (value && contains(bitColumns, column))
        if (auto literal = dialect.bitLiteral(*value))
            return *literal;
    // An absent value stays absent and becomes NULL; a present but empty one becomes the empty
    // string ''.
    return dialect.quoteLiteral(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

bool isPatternOperator(FilterOperator op)
{
    return op == FilterOperator::contains || op == FilterOperator::notContains || op == FilterOperator::beginsWith ||
           op == FilterOperator::endsWith;
}

} // namespace

SQLDialect::SQLDialect(SQLFlavor flavor, std::optional<bool> backslashEscapes)
    : flavor(flavor),
      backslashEscapes(alwaysEscapesBackslashes(flavor) || backslashEscapes.value_or(defaultBackslashEscapes(flavor)))
{
}

std::string SQLDialect::qualifiedName(const DBObjectRef &table) const
{
    // Schema and name are quoted separately, so a dot inside either one stays part of that name.
    if (table.schema && !table.schema->empty() && !(flavor == SQLFlavor::sqlite && *table.schema == "main"))
        return quoteIdentifier(*table.schema) + "." + quoteIdentifier(table.name);
    return quoteIdentifier(table.name);
}

std::string SQLDialect::quoteLiteral(std::optional<std::string_view> value) const
{
    // Only an absent value is NULL; an empty text goes on and yields two quotes.
    if (!value)
        return "NULL";
    // SQLite ends a statement's text at a NUL: such a text travels as its bytes.
    if (flavor == SQLFlavor::sqlite && value->find('\0') != std::string_view::npos)
        return "CAST(X'" + hexString({reinterpret_cast<const std::uint8_t *>(value->data()), value->size()}) +
               "' AS TEXT)";
    std::string text;
    // Room for the N prefix and the two quotes; escapes may still make the text grow beyond it.
    text.reserve(value->size() + 3);
    if (flavor == SQLFlavor::sqlserver)
        text += 'N';
    text += '\'';
    for (char c : *value) {
        if (c == '\'') {
            // MySQL keeps the doubled quote even when backslashes escape. Elsewhere O'Brien
            // becomes 'O\'Brien' with backslash escapes on and 'O''Brien' with them off.
            text += (backslashEscapes && flavor != SQLFlavor::mysql) ? "\\'" : "''";
        } else if (c == '\\' && backslashEscapes) {
            // A backslash is doubled only where the server would read it as an escape; where it is
            // an ordinary character, doubling it would store two.
            text += "\\\\";
        } else if (flavor == SQLFlavor::mysql && backslashEscapes && (c == '\0' || c == '\x1a')) {
            // The mysql client refuses a raw NUL in a statement (and reads Ctrl-Z as the end of
            // input on some systems): both go as escapes.
            text += c == '\0' ? "\\0" : "\\Z";
        } else if (flavor == SQLFlavor::clickhouse && (c == '\n' || c == '\r' || c == '\0')) {
            // clickhouse-client reads an INSERT's values up to the end of its line, and a NUL
            // ends the text some of its readers take.
            text += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\0";
        } else if (flavor == SQLFlavor::bigquery && (c == '\n' || c == '\r')) {
            // A single-quoted BigQuery string cannot hold a raw line break.
            text += c == '\n' ? "\\n" : "\\r";
        } else {
            text += c;
        }
    }
    text += '\'';
    return text;
}

std::string SQLDialect::bytesLiteral(std::span<const std::uint8_t> bytes) const
{
    switch (flavor) {
    // Going through quoteLiteral() doubles the backslash when the session's strings use escapes,
    // so bytea input still receives \x followed by the digits rather than an already decoded
    // escape.
    case SQLFlavor::postgresql: return quoteLiteral("\\x" + hexString(bytes)) + "::bytea";
    case SQLFlavor::mysql:
    case SQLFlavor::sqlite: return "X'" + hexString(bytes) + "'";
    case SQLFlavor::sqlserver:
    case SQLFlavor::cql: return "0x" + hexString(bytes);
    case SQLFlavor::clickhouse: return "'" + hexEscapes(bytes) + "'";
    case SQLFlavor::bigquery: return "b'" + hexEscapes(bytes) + "'";
    }
    // Reached only by a value that none of the cases names; it gives the function a return on
    // every path.
    return "0x" + hexString(bytes);
}

std::optional<std::string> SQLDialect::bitLiteral(std::string_view bits) const
{
    // The bits go between the quotes without escaping, so this check has to come first.
    if (!BitColumn::isBitText(bits))
        return std::nullopt;
    switch (flavor) {
    case SQLFlavor::mysql: return "b'" + std::string(bits) + "'";
    case SQLFlavor::postgresql: return "B'" + std::string(bits) + "'";
    default: return std::nullopt;
    }
}

std::string SQLDialect::comparedLiteral(std::string_view text) const
{
    // On sqlite 5 stays bare, while 007 and 1.50 are quoted because they would read back as other
    // texts.
    if (flavor == SQLFlavor::sqlite && readsBackAsSameText(text))
        return std::string(text);
    return quoteLiteral(text);
}

std::optional<std::string> SQLDialect::condition(const FilterRule &rule) const
{
    const std::string column = quoteIdentifier(rule.column);
    const std::string &value = rule.value;
    const FilterOperator op = rule.op;
    // Equals and not-equals may have an empty value: they then compare with ''. Other operators
    // that need a value drop the rule instead, since an empty "contains", for example, would
    // become the pattern %%.
    const bool valueRequired = op != FilterOperator::equals && op != FilterOperator::notEquals && needsValue(op);
    if (valueRequired && value.empty())
        return std::nullopt;
    if (isPatternOperator(op) && flavor == SQLFlavor::cql)
        return std::nullopt;

    // On sqlite a number matches both its stored forms: a column without a declared type compares
    // by storage class, so the integer 5 and the text '5' are different values there.
    const bool bothForms = flavor == SQLFlavor::sqlite && readsBackAsSameText(value);
    switch (op) {
    // For the value 5 on sqlite this gives column IN (5, '5'); for 007, or on another flavour, it
    // is a plain comparison with one literal.
    case FilterOperator::equals:
        return bothForms ? column + " IN (" + value + ", " + quoteLiteral(value) + ")"
                         : column + " = " + comparedLiteral(value);
    // NOT IN has to list both forms too, or a row holding the other form of the same number would
    // pass as different.
    case FilterOperator::notEquals:
        return bothForms ? column + " NOT IN (" + value + ", " + quoteLiteral(value) + ")"
                         : column + " <> " + comparedLiteral(value);
    case FilterOperator::less: return column + " < " + comparedLiteral(value);
    case FilterOperator::lessOrEqual: return column + " <= " + comparedLiteral(value);
    case FilterOperator::greater: return column + " > " + comparedLiteral(value);
    case FilterOperator::greaterOrEqual: return column + " >= " + comparedLiteral(value);
    case FilterOperator::isNull: return column + " IS NULL";
    case FilterOperator::isNotNull: return column + " IS NOT NULL";
    // Splits at every comma; there is no quoting, so a list item cannot itself contain one. "a,,
    // b" gives 'a' and 'b'.
    case FilterOperator::inList: {
        std::vector<std::string> literals;
        std::string_view rest = value;
        while (true) {
            std::size_t comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            // An empty piece between commas is skipped, but a piece of blanks alone is trimmed to
            // an empty text and enters the list as ''.
            if (!piece.empty()) {
                const std::string_view item = trimmed(piece, " \t");
                literals.push_back(comparedLiteral(item));
                // As with equals, sqlite gets both forms of a number: the item 5 adds 5 and '5'.
                if (flavor == SQLFlavor::sqlite && readsBackAsSameText(item))
                    literals.push_back(quoteLiteral(item));
            }
            // npos means the piece just handled was the last one, and the prefix removal below
            // needs a real position.
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        // A value such as "," leaves no items, and IN () is not valid in most SQL dialects.
        if (literals.empty())
            return std::nullopt;
        return column + " IN (" + joined(literals, ", ") + ")";
    }
    default: break;
    }

    // Patterns: backslash is the escape character of every LIKE used here.
    std::string escapedValue;
    for (char c : value) {
        // The typed text is to match literally, so 50%_a becomes 50\%\_a. On SQL Server an opening
        // bracket starts a character set and needs the escape as well.
        if (c == '\\' || c == '%' || c == '_' || (c == '[' && flavor == SQLFlavor::sqlserver))
            escapedValue += '\\';
        escapedValue += c;
    }
    std::string pattern = escapedValue;
    // The wildcards are added after the escaping, or they would be escaped too. For ab, contains
    // gives %ab%, beginsWith ab% and endsWith %ab.
    if (op == FilterOperator::contains || op == FilterOperator::notContains || op == FilterOperator::endsWith)
        pattern = "%" + pattern;
    if (op == FilterOperator::contains || op == FilterOperator::notContains || op == FilterOperator::beginsWith)
        pattern += "%";
    // These two flavours compare with case-sensitive LIKE, so the pattern is lowercased here and
    // the column below; both sides must change together.
    if (flavor == SQLFlavor::bigquery || flavor == SQLFlavor::clickhouse)
        pattern = unicodeLowercase(pattern);

    std::string left;
    std::string word = "LIKE";
    std::string escapeSuffix;
    switch (flavor) {
    case SQLFlavor::postgresql:
        // ILIKE works on text only; the cast lets the filter serve numeric, date and other
        // columns.
        left = column + "::text";
        word = "ILIKE";
        break;
    case SQLFlavor::mysql:
        left = column; // backslash is LIKE's escape also without backslash escapes in literals
        break;
    case SQLFlavor::sqlite:
        left = column;
        // SQLite's LIKE has no escape character unless the statement names one, so without this
        // suffix the backslashes added above would be matched literally.
        escapeSuffix = " ESCAPE '\\'";
        break;
    case SQLFlavor::sqlserver:
        // LIKE is applied to the column's text form, so columns of non-text types can be searched
        // too.
        left = "CAST(" + column + " AS NVARCHAR(MAX))";
        escapeSuffix = " ESCAPE '\\'";
        break;
    case SQLFlavor::clickhouse:
        // ILIKE came long after the releases still in use (18.16 refuses it).
        left = "lowerUTF8(toString(" + column + "))";
        break;
    case SQLFlavor::bigquery: left = "LOWER(CAST(" + column + " AS STRING))"; break;
    case SQLFlavor::cql: return std::nullopt;
    }
    // A NULL in the column makes both LIKE and NOT LIKE unknown, so notContains does not return
    // those rows.
    const std::string negation = op == FilterOperator::notContains ? " NOT " : " ";
    // The pattern is escaped a second time, as a literal. Searching for 50% makes the pattern
    // %50\%%, written '%50\\%%' where literals use backslash escapes; the server undoes one layer
    // and LIKE the other.
    return left + negation + word + " " + quoteLiteral(pattern) + escapeSuffix;
}

std::optional<std::string> SQLDialect::whereClause(const std::vector<FilterRule> &filters,
                                                   const std::optional<std::string> &rawWhere) const
{
    std::vector<std::string> parts;
    for (const FilterRule &rule : filters) {
        if (!rule.isEnabled)
            continue;
        // A rule whose condition is absent is left out without an error, so an enabled filter with
        // no value yet does not narrow the rows.
        if (std::optional<std::string> text = condition(rule))
            parts.push_back(std::move(*text));
    }
    // Blank raw text is skipped, as empty parentheses are no condition. The parentheses keep an OR
    // in the raw text together: without them, x = 1 AND a = 2 OR b = 3 would let rows past the
    // first filter.
    if (rawWhere && !trimmed(*rawWhere, " \t\n\r").empty())
        // A text that ends in a line comment would take the closing parenthesis, and all that
        // follows it, into the comment: the parenthesis then goes on a line of its own.
        parts.push_back("(" + *rawWhere + (endsInLineComment(*rawWhere, flavor) ? "\n)" : ")"));
    // Absent rather than empty, so that callers know not to write WHERE.
    if (parts.empty())
        return std::nullopt;
    return joined(parts, " AND ");
}

std::string SQLDialect::selectList(const std::vector<std::string> &columns) const
{
    if (columns.empty())
        return "*";
    std::vector<std::string> quoted;
    quoted.reserve(columns.size());
    for (const std::string &column : columns)
        quoted.push_back(quoteIdentifier(column));
    return joined(quoted, ", ");
}

std::string SQLDialect::selectPage(const DBObjectRef &table, const std::vector<FilterRule> &filters,
                                   const std::optional<std::string> &rawWhere, const std::vector<SortKey> &sortKeys,
                                   std::int64_t limit, std::int64_t offset, const std::optional<KeysetBound> &keyset,
                                   const std::vector<std::string> &columns) const
{
    std::string sql = "SELECT " + selectList(columns) + " FROM " + qualifiedName(table);
    std::vector<std::string> conditions;
    if (std::optional<std::string> where = whereClause(filters, rawWhere))
        conditions.push_back(std::move(*where));
    // The strict comparison leaves out the last row already shown. No order is added for it: the
    // caller's sort keys must put this column first and ascending for the page to follow on.
    if (keyset)
        conditions.push_back(quoteIdentifier(keyset->column) + " > " + boundLiteral(*keyset));
    // The filter text can be joined without further parentheses because its own parts are already
    // joined by AND.
    if (!conditions.empty())
        sql += " WHERE " + joined(conditions, " AND ");

    std::vector<std::string> order;
    for (const SortKey &key : sortKeys)
        order.push_back(quoteIdentifier(key.column) + (key.ascending ? " ASC" : " DESC"));

    switch (flavor) {
    case SQLFlavor::sqlserver:
        // SQL Server accepts OFFSET and FETCH only after an ORDER BY; without sort keys a constant
        // subquery fills the place and imposes no order.
        sql += " ORDER BY " + (order.empty() ? std::string("(SELECT NULL)") : joined(order, ", "));
        // With a keyset the WHERE has already passed the earlier rows, and an offset on top would
        // skip rows never shown.
        sql += " OFFSET " + std::to_string(keyset ? 0 : offset) + " ROWS FETCH NEXT " + std::to_string(limit) +
               " ROWS ONLY";
        break;
    case SQLFlavor::cql:
        // CQL has no OFFSET, so `offset` is not used here, and neither are the sort keys; pages
        // move on by the keyset alone.
        sql += " LIMIT " + std::to_string(limit);
        // Cassandra refuses conditions it cannot answer from the key or an index unless this is
        // given, and it has to come after LIMIT.
        if (!conditions.empty())
            sql += " ALLOW FILTERING";
        break;
    default:
        if (!order.empty())
            sql += " ORDER BY " + joined(order, ", ");
        sql += " LIMIT " + std::to_string(limit);
        if (!keyset)
            sql += " OFFSET " + std::to_string(offset);
        break;
    }
    return sql;
}

// The form picks a typed literal first; a form that cannot be written that way breaks out of the
// switch to the common number or string handling below.
std::string SQLDialect::boundLiteral(const KeysetBound &bound) const
{
    switch (bound.form) {
    case KeysetBound::Form::bytes:
        return bytesLiteral({reinterpret_cast<const std::uint8_t *>(bound.value.data()), bound.value.size()});
    case KeysetBound::Form::singleFloat:
        // Only number text may go into the CAST, because it is written there without quotes.
        if (flavor == SQLFlavor::mysql && isNumberLiteral(bound.value))
            return "CAST(" + bound.value + " AS FLOAT)";
        break;
    case KeysetBound::Form::bits:
        if (auto literal = bitLiteral(bound.value))
            return *literal;
        break;
    case KeysetBound::Form::plain: break;
    }
    // PostgreSQL gives a quoted literal the column's own type, where a bare fraction would
    // compare a real column as double precision and never find the stored value equal; whole
    // numbers are exact either way.
    const bool whole = bound.value.find_first_of(".eE") == std::string::npos;
    // A numeric 42 is bare on every flavour, while 0.5 is bare except on PostgreSQL, where it
    // becomes '0.5'. Text that is no plain number, such as NaN, is quoted even in a numeric
    // column.
    if (bound.isNumeric && isNumberLiteral(bound.value) && (flavor != SQLFlavor::postgresql || whole))
        return bound.value;
    return comparedLiteral(bound.value);
}

std::string SQLDialect::selectAfterKey(const DBObjectRef &table, const std::vector<std::string> &key,
                                       const std::vector<KeysetBound> &after, std::int64_t limit,
                                       const std::vector<std::string> &read) const
{
    // `key` must name at least one column, since the ORDER BY below is always written from it.
    std::string sql = "SELECT " + selectList(read) + " FROM " + qualifiedName(table);
    std::vector<std::string> columns, literals;
    for (const std::string &column : key)
        columns.push_back(quoteIdentifier(column));
    for (const KeysetBound &bound : after)
        literals.push_back(boundLiteral(bound));
    // Without exactly one bound per key column no WHERE is written, and the statement reads the
    // first page.
    if (!after.empty() && after.size() == key.size()) {
        if (key.size() == 1) {
            sql += " WHERE " + columns.front() + " > " + literals.front();
        } else if (flavor == SQLFlavor::postgresql || flavor == SQLFlavor::mysql || flavor == SQLFlavor::sqlite) {
            // A row comparison, which the servers answer from the key's index.
            sql += " WHERE (" + joined(columns, ", ") + ") > (" + joined(literals, ", ") + ")";
        } else {
            // Spells out the row comparison for the other flavours: equal in all earlier columns
            // and greater in this one. For key (a, b) after (1, 2) it gives (a > 1) OR (a = 1 AND
            // b > 2).
            std::vector<std::string> alternatives;
            for (std::size_t i = 0; i < key.size(); ++i) {
                std::vector<std::string> parts;
                for (std::size_t j = 0; j < i; ++j)
                    parts.push_back(columns[j] + " = " + literals[j]);
                parts.push_back(columns[i] + " > " + literals[i]);
                alternatives.push_back("(" + joined(parts, " AND ") + ")");
            }
            sql += " WHERE " + joined(alternatives, " OR ");
        }
    }
    // Every key column ascending, in key order: the same order the > comparison assumes. Changing
    // one without the other would skip or repeat rows.
    std::vector<std::string> order;
    for (const std::string &column : columns)
        order.push_back(column + " ASC");
    sql += " ORDER BY " + joined(order, ", ");
    if (flavor == SQLFlavor::sqlserver)
        sql += " OFFSET 0 ROWS FETCH NEXT " + std::to_string(limit) + " ROWS ONLY";
    else
        sql += " LIMIT " + std::to_string(limit);
    return sql;
}

KeysetBound keysetBoundAfter(std::string column, const DBValue &last, const ResultColumn &type)
{
    // The payload is copied, so the bound stays valid after the page's rows are released. The
    // branches below change only what needs another form.
    KeysetBound bound{std::move(column), std::string(last.payload()), type.isNumeric};
    // Has to be tested before the general bytes case, which would otherwise turn a bit key into a
    // binary literal.
    if (last.isBytes() && type.typeName == "bit") {
        bound.form = KeysetBound::Form::bits;
        bound.value = BitColumn{0, false}.bitsOf(last.bytesValue());
    } else if (last.isBytes()) {
        // The value keeps the payload as it is; boundLiteral() reads its characters back as bytes.
        bound.form = KeysetBound::Form::bytes;
    }
    else if (last.kind() == DBValueKind::boolean)
        bound.value = last.boolValue() ? "true" : "false";
    else if (type.isNumeric && type.typeName == "float")
        bound.form = KeysetBound::Form::singleFloat;
    return bound;
}

std::string SQLDialect::countStatement(const DBObjectRef &table, const std::vector<FilterRule> &filters,
                                       const std::optional<std::string> &rawWhere) const
{
    std::string sql = "SELECT COUNT(*) FROM " + qualifiedName(table);
    // Uses the same clause as selectPage(), so the count covers the rows that paging without a
    // keyset would go through.
    if (std::optional<std::string> where = whereClause(filters, rawWhere)) {
        sql += " WHERE " + *where;
        if (flavor == SQLFlavor::cql)
            sql += " ALLOW FILTERING";
    }
    return sql;
}

std::string SQLDialect::keyCondition(const RowKey &key, std::span<const std::string> exactColumns,
                                     std::span<const std::string> singleFloatColumns,
                                     std::span<const std::string> bitColumns) const
{
    // A condition that is never true: an update or delete built from an empty key changes no row
    // instead of the whole table.
    if (key.empty())
        return "1 = 0";
    std::vector<std::string> parts;
    // The first form that fits the value wins, so the order matters: bit literals, exact text,
    // NULL, bytes, then the typed cases, with the quoted string last. For id 5 and a NULL region
    // PostgreSQL gets "id" = '5' AND "region" IS NULL.
    for (const auto &[column, value] : key) {
        const std::string quoted = quoteIdentifier(column);
        // If the value has no bit literal, the chain below handles it like any other column.
        if (!value.isNull() && contains(bitColumns, column))
            if (const auto literal = bitLiteralOf(*this, value)) {
                parts.push_back(quoted + " = " + *literal);
                continue;
            }
        // Only text values can match exactly; numbers, JSON and NULL in a listed column keep their
        // own comparison.
        const bool exact = value.kind() == DBValueKind::text && contains(exactColumns, column);
        // An exact match keeps the plain comparison first, so that an index on the column serves.
        const std::string literal = exact ? quoteLiteral(*value.stringValue()) : std::string();
        // Under the C collation strings are equal only when their bytes are, so the second half
        // rejects rows that a case-insensitive collation let through the first.
        if (exact && flavor == SQLFlavor::postgresql)
            parts.push_back(quoted + " = " + literal + " AND (" + quoted + "::text COLLATE \"C\") = " + literal);
        else if (exact && flavor == SQLFlavor::mysql)
            // Binary strings compare byte for byte, trailing blanks included; the column's text
            // is first converted to the connection's utf8mb4, the literal's character set.
            parts.push_back(quoted + " = " + literal + " AND CAST(CONVERT(" + quoted +
                            " USING utf8mb4) AS BINARY) = CAST(" + literal + " AS BINARY)");
        else if (exact && flavor == SQLFlavor::sqlite)
            parts.push_back(quoted + " = " + literal + " AND " + quoted + " = " + literal + " COLLATE BINARY");
        else if (value.isNull())
            parts.push_back(quoted + " IS NULL");
        else if (value.isBytes())
            parts.push_back(quoted + " = " + bytesLiteral(value.bytesValue()));
        else if (flavor == SQLFlavor::mysql && value.stringValue() && isNumberLiteral(*value.stringValue()) &&
                 contains(singleFloatColumns, column))
            parts.push_back(quoted + " = CAST(" + *value.stringValue() + " AS FLOAT)");
        else if (value.kind() == DBValueKind::json && flavor == SQLFlavor::postgresql)
            // As values: jsonb keeps no layout, and json has no equality of its own.
            parts.push_back(quoted + "::jsonb = " + quoteLiteral(value.payload()) + "::jsonb");
        else if (value.kind() == DBValueKind::json && flavor == SQLFlavor::mysql)
            parts.push_back(isMariaDB ? "JSON_EQUALS(" + quoted + ", " + quoteLiteral(value.payload()) + ") = 1"
                                      : quoted + " = CAST(" + quoteLiteral(value.payload()) + " AS JSON)");
        else if (value.kind() == DBValueKind::boolean && (flavor == SQLFlavor::mysql || flavor == SQLFlavor::sqlite))
            // Their booleans are integers: 'true' would read as 0 on MySQL (matching the false
            // rows) and match nothing on SQLite.
            parts.push_back(quoted + " = " + quoteLiteral(value.boolValue() ? "1" : "0"));
        else if (value.kind() == DBValueKind::number && flavor == SQLFlavor::sqlite &&
                 isNumberLiteral(*value.stringValue()))
            // SQLite compares by storage class where a column has no type: a stored integer never
            // equals its text.
            parts.push_back(quoted + " = " + std::string(*value.stringValue()));
        else
            parts.push_back(quoted + " = " + quoteLiteral(*value.stringValue()));
    }
    // All parts must hold, so a key of several columns has to be given whole to pin down a single
    // row.
    return joined(parts, " AND ");
}

std::string SQLDialect::updateStatement(const DBObjectRef &table, const ColumnValues &values, const RowKey &key,
                                        std::span<const std::string> exactColumns,
                                        std::span<const std::string> singleFloatColumns,
                                        std::span<const std::string> bitColumns) const
{
    // `values` holds the new contents and `key` the row as it is stored now; when a key column
    // itself is edited, the key must still carry the old value. At least one assignment is needed
    // for a valid statement.
    std::vector<std::string> assignments;
    for (const auto &[column, value] : values)
        assignments.push_back(quoteIdentifier(column) + " = " + writtenLiteral(*this, column, value, bitColumns));
    // ClickHouse changes rows through an ALTER TABLE mutation instead of a plain UPDATE.
    if (flavor == SQLFlavor::clickhouse)
        return "ALTER TABLE " + qualifiedName(table) + " UPDATE " + joined(assignments, ", ") + " WHERE " +
               keyCondition(key, exactColumns, singleFloatColumns, bitColumns);
    return "UPDATE " + qualifiedName(table) + " SET " + joined(assignments, ", ") + " WHERE " +
           keyCondition(key, exactColumns, singleFloatColumns, bitColumns);
}

std::string SQLDialect::insertStatement(const DBObjectRef &table, const ColumnValues &values,
                                        bool overridingSystemValue, std::span<const std::string> bitColumns) const
{
    // A row of defaults only: MySQL has no DEFAULT VALUES and takes two empty lists instead.
    if (values.empty())
        return "INSERT INTO " + qualifiedName(table) +
               (flavor == SQLFlavor::mysql ? " () VALUES ()" : " DEFAULT VALUES");
    std::vector<std::string> columns;
    std::vector<std::string> literals;
    // Both lists grow together, which keeps each literal at the position of its column.
    for (const auto &[column, value] : values) {
        columns.push_back(quoteIdentifier(column));
        literals.push_back(writtenLiteral(*this, column, value, bitColumns));
    }
    // The clause exists only in PostgreSQL, so the flag has no effect elsewhere.
    const bool overriding = overridingSystemValue && flavor == SQLFlavor::postgresql;
    return "INSERT INTO " + qualifiedName(table) + " (" + joined(columns, ", ") + ")" +
           (overriding ? " OVERRIDING SYSTEM VALUE" : "") + " VALUES (" + joined(literals, ", ") + ")";
}

// `exactColumns` comes last here but first in keyCondition() and updateStatement(). All the lists
// have the same type, so a call with them swapped still compiles.
std::string SQLDialect::deleteStatement(const DBObjectRef &table, const RowKey &key,
                                        std::span<const std::string> singleFloatColumns,
                                        std::span<const std::string> bitColumns,
                                        std::span<const std::string> exactColumns) const
{
    if (flavor == SQLFlavor::clickhouse)
        return "ALTER TABLE " + qualifiedName(table) + " DELETE WHERE " + keyCondition(key);
    return "DELETE FROM " + qualifiedName(table) + " WHERE " +
           keyCondition(key, exactColumns, singleFloatColumns, bitColumns);
}

std::string SQLDialect::singleRowGuard(const DBObjectRef &table, const RowKey &key,
                                       std::span<const std::string> singleFloatColumns,
                                       std::span<const std::string> bitColumns) const
{
    // COUNT(*) without grouping returns one row even when nothing matches, so a missing row
    // reaches the ELSE just as duplicates do: counts 0 and 2 both call error(), and only 1 gives
    // 0.
    return "SELECT CASE WHEN COUNT(*) = 1 THEN 0 ELSE error(" + quoteLiteral(singleRowGuardMessage) + ") END FROM " +
           qualifiedName(table) + " WHERE " + keyCondition(key, {}, singleFloatColumns, bitColumns);
}

} // namespace pelmar
