// TabSeparatedStream: ClickHouse's TabSeparatedWithNamesAndTypes reply read piece by piece as the
// body arrives. Unlike its JSON answers, this one keeps the bytes of a String or FixedString that
// are not UTF-8: such a value becomes bytes, valid UTF-8 text. Arrays and tuples arrive as
// ClickHouse literals and become compact JSON, as in the JSON answers. Rows go into the result as
// each line is complete; the reader says when it has read enough (one row past the cap).
//
// The format has no end of its own: a reply that ends inside a line, or before its two header
// lines, is cut. An error after the first rows arrives as the server's "Code: N, ..." text at the
// start of a line, which no escaped row of this format begins with unless its first value does.
// Such a line is taken as the server's error unless it is a row of several columns (a tab in each
// place) that does not end as the server's texts end: a value made to look like one fails the
// read rather than hiding a real failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/query/query_result.h"
#include "core/session/session_error.h"

namespace pelmar {

class TabSeparatedStream {
public:
    // One line (one row, or one header line) may not be larger.
    static constexpr std::size_t largestLine = std::size_t(1) << 30;
    // Nor may a result have more columns.
    static constexpr std::size_t mostColumns = resultColumnLimit;

    TabSeparatedStream(std::string_view statement, std::optional<std::size_t> maxRows);

    // The next piece of the body. False once the reader needs no more: one row past the cap has
    // arrived, or the reply has failed and the text after the failure is gathered.
    bool feed(std::string_view piece);
    // The result once the body has ended or feed() answered false. An empty body is "OK".
    SessionResult<QueryResult> finish();

    const std::vector<ResultColumn> *columns() const { return m_header == 2 ? &m_result.columns : nullptr; }
    ResultRows takeRows() { return std::exchange(m_result.rows, ResultRows()); }

private:
    enum class CellKind { numeric, temporal, bytes, text, literal };

    // The complete lines of `data`; what follows the last line end waits in m_pending.
    void readLines(std::string_view data);
    // One line; `after` is what follows its line end, kept as the server's error text when the
    // line starts one. `readable` is how many bytes may be read from line.data(). False when
    // the reading ends there.
    bool takeLine(std::string_view line, std::string_view after, std::size_t readable);
    bool readLine(std::string_view line, std::size_t readable);
    // The fields of `line` into m_fields, at most `most` of them (one more when it holds more).
    void split(std::string_view line, std::size_t most);
    // `escaped`: whether the field's line holds a backslash anywhere.
    void appendCell(std::size_t column, std::string_view field, std::size_t readable, bool escaped);
    // Whether a line that starts like the server's error text may be a row all the same.
    bool couldBeRow(std::string_view line) const;
    void fail(SessionError reason);

    QueryResult m_result;
    std::optional<std::size_t> m_cap;
    std::vector<CellKind> m_kinds;
    // The start of a line whose end has not arrived yet; lines that arrive whole in one piece
    // are read where they lie, without a copy.
    std::string m_pending;
    int m_header = 0; // header lines read
    std::size_t m_rowsSeen = 0;
    bool m_ended = false;
    bool m_failed = false;
    std::optional<SessionError> m_reason;
    // The server's error text after the rows: gathered up to a bound, then told.
    bool m_inError = false;
    std::string m_errorText;
    // The fields of the line being read, inside the piece or m_pending.
    std::vector<std::string_view> m_fields;
    // A field with escapes, unescaped; kept to spare an allocation per such cell.
    std::string m_unescaped;
};

// A ClickHouse literal of an array or tuple as compact JSON: arrays and tuples as arrays, quoted
// strings as strings (their bytes that are not UTF-8 replaced), numbers as numbers, NULL as null;
// absent when the text is no such literal.
std::optional<std::string> clickHouseLiteralJSON(std::string_view literal);

} // namespace pelmar
