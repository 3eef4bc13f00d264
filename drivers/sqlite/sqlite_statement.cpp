// The statement core of the SQLite session.
#include "drivers/sqlite/sqlite_statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/query/non_finite.h"
#include "drivers/wire/byte_buffer.h"

namespace pelmar {

namespace {

std::string_view valueText(sqlite3_value *value)
{
    const unsigned char *text = sqlite3_value_text(value);
    const int size = sqlite3_value_bytes(value);
    if (text == nullptr || size <= 0)
        return {};
    return {reinterpret_cast<const char *>(text), std::size_t(size)};
}

// A REAL in the shortest text that reads back as the same double, in SQLite's own look (a
// fraction or exponent always shows, infinity in the value model's spelling; plain digits from
// 1e-4 up to 1e15, as sqlite3 writes 300000.0 where the shortest form would be 3e+05); SQLite's
// text form keeps only 15 digits.
std::string_view realText(double number, std::array<char, 40> &buffer)
{
    if (std::isinf(number))
        return number > 0 ? positiveInfinityText : negativeInfinityText;
    const double magnitude = std::fabs(number);
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e15);
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + 32, number,
                                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    if (error != std::errc())
        return {};
    std::string_view text(buffer.data(), std::size_t(end - buffer.data()));
    if (text.find('.') != std::string_view::npos || std::isnan(number))
        return text;
    // "3" becomes "3.0" and "1e+20" "1.0e+20": a real never reads as an integer.
    const std::size_t exponent = text.find('e');
    const std::size_t at = exponent == std::string_view::npos ? text.size() : exponent;
    std::memmove(buffer.data() + at + 2, buffer.data() + at, text.size() - at);
    buffer[at] = '.';
    buffer[at + 1] = '0';
    return {buffer.data(), text.size() + 2};
}

struct Finalizer {
    sqlite3_stmt *statement;
    ~Finalizer() { sqlite3_finalize(statement); }
};

} // namespace

bool isNumericSQLiteType(std::string_view declaredType)
{
    const std::string upper = asciiUppercased(declaredType);
    for (std::string_view word : {"INT", "REAL", "FLOA", "DOUB", "NUMERIC", "DECIMAL"})
        if (upper.find(word) != std::string::npos)
            return true;
    return false;
}

namespace {

// Whether the text holds a statement; blanks, comments and empty statements do not count.
// Preparing runs nothing.
bool holdsStatement(sqlite3 *db, std::string_view text)
{
    sqlite3_stmt *statement = nullptr;
    const int status =
        sqlite3_prepare_v2(db, text.data(), int(std::min<std::size_t>(text.size(), INT32_MAX)), &statement, nullptr);
    const bool holds = status != SQLITE_OK || statement != nullptr;
    sqlite3_finalize(statement);
    return holds;
}

} // namespace

Result<QueryResult, DatabaseError> runSQLiteStatement(SQLiteHandle &handle, std::string_view sql,
                                                      std::optional<std::int64_t> maxRows, RowSinkFeed *feed)
{
    sqlite3 *db = handle.get();
    if (db == nullptr)
        return unexpected(handle.lastError());
    SQLiteHandle::Running running(handle);
    const auto start = std::chrono::steady_clock::now();

    // Empty statements before the first one (";;SELECT 1") are skipped.
    sqlite3_stmt *statement = nullptr;
    std::size_t consumed = 0;
    while (statement == nullptr && consumed < sql.size()) {
        const std::string_view rest = sql.substr(consumed);
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(db, rest.data(), int(std::min<std::size_t>(rest.size(), INT32_MAX)), &statement,
                               &tail) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return unexpected(handle.lastError());
        }
        const std::size_t used = tail && tail > rest.data() && tail <= rest.data() + rest.size()
                                     ? std::size_t(tail - rest.data())
                                     : rest.size();
        consumed += used;
    }
    QueryResult result;
    result.statement = std::string(sql);
    if (statement == nullptr) {
        // Only blanks or comments.
        result.commandTag = "OK";
        return result;
    }
    Finalizer finalizer{statement};
    // A text is checked and guarded as one statement: one that goes on after its first is refused
    // whole, before anything runs, instead of running only the first.
    if (consumed < sql.size() && holdsStatement(db, sql.substr(consumed)))
        return unexpected(DatabaseError{"Il testo contiene più di un'istruzione: SQLite ne esegue una per volta. "
                                        "Eseguile una alla volta, o tutte con «Esegui tutto»."});
    const int columnCount = sqlite3_column_count(statement);
    result.columns.reserve(std::size_t(columnCount));
    for (int i = 0; i < columnCount; ++i) {
        ResultColumn column;
        const char *name = sqlite3_column_name(statement, i);
        column.name = name ? name : "";
        const char *declared = sqlite3_column_decltype(statement, i);
        column.typeName = declared ? asciiLowercased(declared) : "";
        column.isNumeric = declared && isNumericSQLiteType(declared);
        // The sqlite3 shell's rule for REAL values: 15 significant digits.
        column.shownDigits = 15;
        const char *table = sqlite3_column_table_name(statement, i);
        const char *origin = sqlite3_column_origin_name(statement, i);
        if (table && origin) {
            ColumnOrigin columnOrigin;
            if (const char *database = sqlite3_column_database_name(statement, i))
                columnOrigin.schema = database;
            columnOrigin.table = table;
            columnOrigin.column = origin;
            column.origin = std::move(columnOrigin);
        }
        result.columns.push_back(std::move(column));
    }

    // What the untyped columns showed in the rows kept.
    std::vector<unsigned char> showedNumber(std::size_t(columnCount), 0);
    std::vector<unsigned char> showedText(std::size_t(columnCount), 0);
    const std::int64_t cap = maxRows ? std::max<std::int64_t>(*maxRows, 0) : -1;
    // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE; a statement of
    // another kind (CREATE, DROP) would report that old count as its own.
    const sqlite3_int64 totalBefore = sqlite3_total_changes64(db);

    // An untyped column is numeric when the rows read so far showed numbers and no text: all the
    // rows of a kept result, the first batch of a streamed one (its columns go out before it).
    const auto settleNumericColumns = [&] {
        for (std::size_t i = 0; i < result.columns.size(); ++i)
            if (result.columns[i].typeName.empty())
                result.columns[i].isNumeric = showedNumber[i] && !showedText[i];
    };
    std::size_t batchedBytes = 0;
    const auto handOn = [&] {
        if (!feed->columnsSent()) {
            settleNumericColumns();
            feed->columns(result.columns);
        }
        feed->rows(result.rows);
        result.rows.clear();
        batchedBytes = 0;
    };
    std::array<char, 40> realBuffer{};
    std::int64_t kept = 0;
    while (true) {
        if (feed && (result.rows.size() >= RowSinkFeed::batchRows || batchedBytes >= RowSinkFeed::batchBytes)) {
            handOn();
            if (feed->failure())
                break;
        }
        const int step = sqlite3_step(statement);
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW)
            return unexpected(handle.lastError());
        // Counted over every row kept, also those already handed on.
        if (cap >= 0 && kept >= cap) {
            result.isTruncated = true;
            break;
        }
        ++kept;
        result.rows.beginRow(std::size_t(columnCount));
        for (int i = 0; i < columnCount; ++i) {
            // One call that takes the connection's lock per cell instead of three: the value is
            // read before the next step, and only this thread uses the connection meanwhile (the
            // session's turn; a cancel only interrupts).
            sqlite3_value *value = sqlite3_column_value(statement, i);
            switch (sqlite3_value_type(value)) {
            case SQLITE_INTEGER:
                result.rows.append(DBValueKind::number, valueText(value));
                showedNumber[std::size_t(i)] = 1;
                break;
            case SQLITE_FLOAT:
                result.rows.append(DBValueKind::number, realText(sqlite3_value_double(value), realBuffer));
                showedNumber[std::size_t(i)] = 1;
                break;
            case SQLITE_TEXT: {
                // SQLite keeps whatever bytes were stored as text; invalid UTF-8 is repaired here,
                // unless the rows stream to a writer that puts the stored bytes out.
                const std::string_view text = valueText(value);
                batchedBytes += text.size();
                if (feed || isAscii(text) || isValidUTF8(text))
                    result.rows.append(DBValueKind::text, text);
                else
                    result.rows.append(
                        DBValueKind::text,
                        decodeUtf8Lossy({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()}));
                showedText[std::size_t(i)] = 1;
                break;
            }
            case SQLITE_BLOB: {
                const void *blob = sqlite3_value_blob(value);
                const int size = sqlite3_value_bytes(value);
                batchedBytes += std::size_t(std::max(size, 0));
                result.rows.append(DBValueKind::bytes,
                                   blob && size > 0
                                       ? std::string_view(static_cast<const char *>(blob), std::size_t(size))
                                       : std::string_view());
                break;
            }
            default: result.rows.appendNull(); break;
            }
        }
    }

    if (feed && columnCount > 0 && !feed->failure())
        handOn();
    else if (!feed)
        settleNumericColumns();
    result.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);

    if (columnCount == 0) {
        if (!sqlite3_stmt_readonly(statement))
            result.affectedRows = sqlite3_total_changes64(db) == totalBefore ? 0 : sqlite3_changes64(db);
        result.commandTag = "OK";
    }
    return result;
}

} // namespace pelmar
