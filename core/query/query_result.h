// QueryResult: one statement's columns, rows, counts, messages and timing, with its result
// columns and where their values come from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/hash.h"
#include "core/base/uuid.h"
#include "core/query/db_value.h"
#include "core/query/result_rows.h"

namespace pelmar {

// The table column a result column's values come from, by name.
struct ColumnOrigin {
    std::optional<std::string> schema{};
    std::string table{};
    std::string column{};

    bool operator==(const ColumnOrigin &) const = default;
};

// The same, by number, as a PostgreSQL-style server identifies it in a row description.
struct ColumnOriginID {
    std::uint32_t table = 0; // the table's object identifier
    std::int16_t column = 0; // the column's number within the table

    bool operator==(const ColumnOriginID &) const = default;
};

struct ResultColumn {
    std::string name{};     // the column's label in the result
    std::string typeName{}; // the server's name for the column's type
    bool isNumeric = false;
    std::optional<ColumnOrigin> origin{};
    std::optional<ColumnOriginID> originID{};
    // The significant digits the engine's own client shows of the column's floating-point values
    // (SQLite's 15); 0 shows every digit as sent. Only what is shown follows it: copies and
    // exports keep the exact text.
    int shownDigits = 0;

    bool operator==(const ResultColumn &) const = default;
};

// What a grid or the tool's table shows of a cell under `column`: its cellText(), except that a
// number with a fraction or an exponent under a column with shownDigits reads with that many
// significant digits, as the engine's own client shows it ("61.6" for 61.599999999999994 under
// 15), and keeps a point (310.0, 1.0e+20) so that it never reads as an integer.
std::string shownCellText(const DBValue &value, const ResultColumn &column);

// The most columns a result keeps. A server may announce tens of thousands (TDS) or millions (CQL)
// and each costs a slot in every row and a section in the grid: the columns past this are read
// past, never kept, and the result says so with columnsCutMessage().
inline constexpr std::size_t resultColumnLimit = 4096;

// "Il server ha inviato <count> colonne: sono mostrate solo le prime 4096, le altre non sono state
// lette." for a result that came with more than resultColumnLimit columns.
std::string columnsCutMessage(std::uint64_t count);
// "Il server ha inviato un risultato di <count> colonne: se ne leggono al massimo 4096." for a
// reply refused whole for its columns.
std::string columnsRefusedMessage(std::uint64_t count);

// A plain value identified by `id`, which every newly built result draws afresh; it has no
// equality of its own.
struct QueryResult {
    Uuid id = Uuid::random();
    std::string statement{};
    std::vector<ResultColumn> columns{}; // empty when the statement returned no row set
    ResultRows rows{};                   // values in column order
    std::optional<std::int64_t> affectedRows{};
    std::optional<std::string> commandTag{};
    std::vector<std::string> messages{}; // notices and warnings sent with the statement
    std::chrono::nanoseconds duration{0};
    bool isTruncated = false; // rows stopped at the caller's row limit

    bool hasColumns() const { return !columns.empty(); }

    // The status line: "<n> righe[ (troncate)] · D", "<n> righe interessate · D" (for one: "1 riga",
    // "1 riga interessata") or "<tag or OK> · D", counts grouped for the current locale.
    std::string summary() const;
    // The same for a named ICU locale ("it_IT").
    std::string summary(const std::string &localeName) const;
    // summary() of a result whose rows went elsewhere as they arrived: `rowCount` of them.
    std::string streamedSummary(std::int64_t rowCount) const;

    // "<1 ms", whole milliseconds ("999 ms"), or seconds with two decimals ("1.50 s").
    static std::string formatDuration(std::chrono::nanoseconds duration);

    // The first column whose name equals `name` exactly (case-sensitive).
    std::optional<std::size_t> columnIndex(std::string_view name) const;
    // The value at `row` under column `column`; NULL for an unknown column, a row outside
    // `rows` (negative included) or a short row.
    const DBValue &value(std::ptrdiff_t row, std::string_view column) const;
};

} // namespace pelmar

template <> struct std::hash<pelmar::ColumnOrigin> {
    std::size_t operator()(const pelmar::ColumnOrigin &o) const noexcept
    {
        return pelmar::hashOf(o.schema, o.table, o.column);
    }
};

template <> struct std::hash<pelmar::ColumnOriginID> {
    std::size_t operator()(const pelmar::ColumnOriginID &o) const noexcept { return pelmar::hashOf(o.table, o.column); }
};

template <> struct std::hash<pelmar::ResultColumn> {
    std::size_t operator()(const pelmar::ResultColumn &c) const noexcept
    {
        return pelmar::hashOf(c.name, c.typeName, c.isNumeric, c.origin, c.originID);
    }
};
