// The TabSeparatedWithNamesAndTypes reader of the ClickHouse executor.
#include "drivers/clickhouse/tab_separated_stream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/base/hex.h"
#include "core/base/json.h"
#include "core/base/unicode.h"
#include "core/query/non_finite.h"
#include "core/sql/clickhouse_byte_strings.h"
#include "drivers/clickhouse/compact_stream.h"
#include "drivers/remote/cloud_http.h"
#include "drivers/remote/json_cells.h"

namespace pelmar {

namespace {

// How much of the server's error text is kept.
constexpr std::size_t errorTextRoom = 64 * 1024;
// Nesting of arrays and tuples in one literal.
constexpr int deepestLiteral = 64;

ConnectionError cutReply()
{
    return ConnectionError::protocolViolation(
        "la risposta di ClickHouse si è interrotta prima della fine del risultato.");
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

ConnectionError notTabSeparated()
{
    return ConnectionError::protocolViolation(
        "la risposta di ClickHouse non è nel formato TabSeparatedWithNamesAndTypes atteso.");
}

// A type as the server names one: a name of letters, digits and underscores, then its
// parameters in parentheses.
bool looksLikeType(std::string_view type)
{
    if (type.empty() || !((type[0] >= 'A' && type[0] <= 'Z') || (type[0] >= 'a' && type[0] <= 'z')))
        return false;
    std::size_t at = 0;
    while (at < type.size() && (isDigit(type[at]) || type[at] == '_' || (type[at] >= 'A' && type[at] <= 'Z') ||
                                (type[at] >= 'a' && type[at] <= 'z')))
        ++at;
    return at == type.size() || (type[at] == '(' && type.back() == ')');
}

// "Code: 60, e.displayText() = ..." (before 19.x) or "Code: 60. DB::Exception: ..." at a line's
// start: the server's error written after the rows.
bool isErrorLine(std::string_view line)
{
    if (!line.starts_with("Code: "))
        return false;
    std::size_t at = 6;
    while (at < line.size() && isDigit(line[at]))
        ++at;
    if (at == 6)
        return false;
    const std::string_view rest = line.substr(at);
    return rest.starts_with(", e.displayText() = ") || rest.starts_with(". DB::Exception: ");
}

// The character an escape of this format stands for.
char unescaped(char c)
{
    switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'r': return '\r';
    case 'n': return '\n';
    case 't': return '\t';
    case '0': return '\0';
    case 'a': return '\a';
    case 'v': return '\v';
    default: return c;
    }
}

// One escaped field of a row, unescaped into `out`.
void unescapeInto(std::string &out, std::string_view field)
{
    out.clear();
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char next = field[++i];
        if (next == 'x' && i + 2 < field.size() && hexDigitValue(field[i + 1]) >= 0 &&
            hexDigitValue(field[i + 2]) >= 0) {
            out += char(hexDigitValue(field[i + 1]) * 16 + hexDigitValue(field[i + 2]));
            i += 2;
        } else {
            out += unescaped(next);
        }
    }
}

std::string unescapedField(std::string_view field)
{
    std::string out;
    unescapeInto(out, field);
    return out;
}

class LiteralReader {
public:
    explicit LiteralReader(std::string_view text) : m_text(text) {}

    std::optional<Json> whole()
    {
        auto value = next(0);
        skipSpace();
        if (!value || m_at != m_text.size())
            return std::nullopt;
        return value;
    }

private:
    void skipSpace()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\t'))
            ++m_at;
    }
    std::optional<Json> next(int depth)
    {
        skipSpace();
        if (m_at >= m_text.size() || depth > deepestLiteral)
            return std::nullopt;
        const char c = m_text[m_at];
        if (c == '[' || c == '(')
            return sequence(c == '[' ? ']' : ')', depth);
        if (c == '\'')
            return quoted();
        std::size_t end = m_at;
        while (end < m_text.size() && m_text[end] != ',' && m_text[end] != ']' && m_text[end] != ')' &&
               m_text[end] != ' ')
            ++end;
        const std::string_view word = m_text.substr(m_at, end - m_at);
        if (word.empty())
            return std::nullopt;
        m_at = end;
        if (word == "NULL")
            return Json(nullptr);
        if (auto number = parsedBody(word); number && number->is_number())
            return number;
        return Json(utf8Text(word));
    }
    std::optional<Json> sequence(char close, int depth)
    {
        ++m_at;
        Json items = Json::array();
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == close) {
            ++m_at;
            return items;
        }
        for (;;) {
            auto item = next(depth + 1);
            if (!item)
                return std::nullopt;
            items.push_back(std::move(*item));
            skipSpace();
            if (m_at >= m_text.size())
                return std::nullopt;
            if (m_text[m_at] == close) {
                ++m_at;
                return items;
            }
            if (m_text[m_at] != ',')
                return std::nullopt;
            ++m_at;
        }
    }
    std::optional<Json> quoted()
    {
        ++m_at;
        std::string raw;
        while (m_at < m_text.size() && m_text[m_at] != '\'') {
            if (m_text[m_at] == '\\' && m_at + 1 < m_text.size()) {
                raw += '\\';
                raw += m_text[m_at + 1];
                m_at += 2;
            } else {
                raw += m_text[m_at++];
            }
        }
        if (m_at >= m_text.size())
            return std::nullopt;
        ++m_at;
        return Json(utf8Text(unescapedField(raw)));
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

} // namespace

std::optional<std::string> clickHouseLiteralJSON(std::string_view literal)
{
    auto value = LiteralReader(literal).whole();
    if (!value)
        return std::nullopt;
    return compactText(*value);
}

TabSeparatedStream::TabSeparatedStream(std::string_view statement, std::optional<std::size_t> maxRows) : m_cap(maxRows)
{
    m_result.statement = std::string(statement);
}

void TabSeparatedStream::fail(SessionError reason)
{
    if (m_failed)
        return;
    m_failed = true;
    m_reason = std::move(reason);
}

bool TabSeparatedStream::feed(std::string_view piece)
{
    if (m_ended || (m_failed && !m_inError))
        return false;
    if (m_inError) {
        m_errorText.append(piece.substr(0, std::min(piece.size(), errorTextRoom - m_errorText.size())));
        return m_errorText.size() < errorTextRoom;
    }
    if (!m_pending.empty()) {
        // The line begun in an earlier piece: completed here, or still waiting.
        const std::size_t end = piece.find('\n');
        m_pending.append(piece.substr(0, end));
        if (end == std::string_view::npos) {
            piece = {};
        } else {
            const std::size_t readable = m_pending.size();
            if (takeLine(m_pending, piece.substr(end + 1), readable))
                m_pending.clear();
            piece.remove_prefix(end + 1);
        }
    }
    if (m_pending.empty())
        readLines(piece);
    if (!m_failed && !m_ended && m_pending.size() > largestLine)
        fail(ConnectionError::protocolViolation("ClickHouse ha inviato una riga più grande di 1 GiB."));
    if (m_inError)
        return m_errorText.size() < errorTextRoom;
    return !m_ended && !m_failed;
}

void TabSeparatedStream::readLines(std::string_view data)
{
    const char *const dataEnd = data.data() + data.size();
    while (!m_failed && !m_ended && !data.empty()) {
        const auto *end = static_cast<const char *>(std::memchr(data.data(), '\n', data.size()));
        if (!end) {
            m_pending.assign(data);
            return;
        }
        const std::string_view line(data.data(), std::size_t(end - data.data()));
        const std::string_view after(end + 1, std::size_t(dataEnd - end - 1));
        if (!takeLine(line, after, std::size_t(dataEnd - line.data())))
            return;
        data = after;
    }
}

bool TabSeparatedStream::takeLine(std::string_view line, std::string_view after, std::size_t readable)
{
    if (isErrorLine(line) && !couldBeRow(line)) {
        m_inError = true;
        m_errorText = std::string(line.substr(0, errorTextRoom));
        if (m_errorText.size() < errorTextRoom) {
            m_errorText += '\n';
            m_errorText.append(after.substr(0, errorTextRoom - m_errorText.size()));
        }
        fail(SessionError(clickHouseError(m_errorText)));
        return false;
    }
    return readLine(line, readable);
}

bool TabSeparatedStream::couldBeRow(std::string_view line) const
{
    // One column: a value can be any text. Several: the server's text has a tab in each place
    // only by chance, and ends as its texts end.
    const std::size_t columns = m_result.columns.size();
    if (m_header < 2 || columns < 2 || std::size_t(std::count(line.begin(), line.end(), '\t')) != columns - 1)
        return false;
    return !line.ends_with(", e.what() = DB::Exception") && line.find(" (version ") == std::string_view::npos;
}

void TabSeparatedStream::split(std::string_view line, std::size_t most)
{
    m_fields.clear();
    const char *at = line.data();
    const char *const end = at + line.size();
    for (;;) {
        const auto *tab = static_cast<const char *>(std::memchr(at, '\t', std::size_t(end - at)));
        if (!tab) {
            m_fields.emplace_back(at, std::size_t(end - at));
            return;
        }
        m_fields.emplace_back(at, std::size_t(tab - at));
        // A line wider than the result is not split further: its width is counted when told.
        if (m_fields.size() > most)
            return;
        at = tab + 1;
    }
}

bool TabSeparatedStream::readLine(std::string_view line, std::size_t readable)
{
    if (m_header == 0) {
        // The width is checked before the line is split, so that a line of tabs costs no more
        // than its bytes.
        const std::size_t width = std::size_t(std::count(line.begin(), line.end(), '\t')) + 1;
        if (width > mostColumns) {
            fail(ConnectionError::protocolViolation(columnsRefusedMessage(width)));
            return false;
        }
        split(line, width);
        for (std::string_view name : m_fields) {
            ResultColumn column;
            column.name = utf8Text(unescapedField(name));
            m_result.columns.push_back(std::move(column));
        }
        m_header = 1;
        return true;
    }
    const std::size_t columns = m_result.columns.size();
    split(line, columns);
    if (m_fields.size() != columns) {
        const std::size_t width = std::size_t(std::count(line.begin(), line.end(), '\t')) + 1;
        const std::string what =
            m_header == 1 ? fmt::format("{} tipi", width) : fmt::format("una riga di {} valori", width);
        fail(
            ConnectionError::protocolViolation(fmt::format("ClickHouse ha inviato {} per {} colonne.", what, columns)));
        return false;
    }
    if (m_header == 1) {
        for (std::size_t i = 0; i < m_fields.size(); ++i) {
            ResultColumn &column = m_result.columns[i];
            column.typeName = utf8Text(unescapedField(m_fields[i]));
            if (!looksLikeType(column.typeName)) {
                fail(notTabSeparated());
                return false;
            }
            column.isNumeric = isNumericTypeName(column.typeName);
            const std::string_view type = clickHouseValueType(column.typeName);
            const bool literal = type.starts_with("Array(") || type.starts_with("Tuple(") ||
                                 type.starts_with("Nested(") || type.starts_with("Map(");
            m_kinds.push_back(literal                            ? CellKind::literal
                              : column.isNumeric                 ? CellKind::numeric
                              : isClickHouseTemporalType(type)   ? CellKind::temporal
                              : isClickHouseByteStringType(type) ? CellKind::bytes
                                                                 : CellKind::text);
        }
        m_header = 2;
        return true;
    }
    ++m_rowsSeen;
    if (m_cap && m_rowsSeen > *m_cap) {
        m_result.isTruncated = true;
        m_ended = true;
        return false;
    }
    // Most lines hold no escape at all: one look for a backslash spares one in each field.
    const bool escaped = std::memchr(line.data(), '\\', line.size()) != nullptr;
    m_result.rows.beginRow(columns);
    for (std::size_t i = 0; i < columns; ++i) {
        const std::string_view field = m_fields[i];
        appendCell(i, field, readable - std::size_t(field.data() - line.data()), escaped);
    }
    return true;
}

void TabSeparatedStream::appendCell(std::size_t column, std::string_view field, std::size_t readable, bool escaped)
{
    ResultRows &rows = m_result.rows;
    // \N is NULL wherever the type may hold one; a String's own value "\N" arrives as \\N.
    if (field == "\\N") {
        rows.appendNull();
        return;
    }
    const CellKind kind = m_kinds[column];
    if (kind == CellKind::literal) {
        if (auto json = clickHouseLiteralJSON(field))
            rows.append(DBValueKind::json, *json);
        else
            rows.append(DBValueKind::text, utf8Text(field));
        return;
    }
    // Most fields hold no escape: their bytes go into the rows as they lie in the reply.
    std::string_view value = field;
    if (escaped && std::memchr(field.data(), '\\', field.size())) {
        unescapeInto(m_unescaped, field);
        value = m_unescaped;
        readable = value.size();
    }
    switch (kind) {
    case CellKind::numeric:
        // ClickHouse spells the non-finite floats inf, -inf and nan.
        if (auto spelled = nonFiniteSpelling(value))
            rows.append(DBValueKind::number, *spelled);
        else
            rows.append(DBValueKind::number, value, readable);
        break;
    case CellKind::temporal: rows.append(DBValueKind::temporal, value, readable); break;
    case CellKind::bytes:
        rows.append(isValidUTF8(value) ? DBValueKind::text : DBValueKind::bytes, value, readable);
        break;
    case CellKind::text:
        if (isValidUTF8(value))
            rows.append(DBValueKind::text, value, readable);
        else
            rows.append(DBValueKind::text, utf8Text(value));
        break;
    case CellKind::literal: break;
    }
}

SessionResult<QueryResult> TabSeparatedStream::finish()
{
    if (!m_failed && !m_ended) {
        if (m_pending.empty() && m_header == 0) {
            QueryResult ok;
            ok.id = m_result.id;
            ok.statement = std::move(m_result.statement);
            ok.commandTag = "OK";
            return ok;
        }
        const std::string_view rest = m_pending;
        // The server's error with no line end of its own.
        if (isErrorLine(rest))
            return unexpected(SessionError(clickHouseError(rest)));
        if (m_header < 2)
            fail(notTabSeparated());
        else if (!rest.empty())
            fail(cutReply());
    }
    if (m_failed)
        return unexpected(m_inError ? SessionError(clickHouseError(m_errorText)) : *m_reason);
    return std::move(m_result);
}

} // namespace pelmar
