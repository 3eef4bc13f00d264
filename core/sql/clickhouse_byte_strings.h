// ClickHouse's JSON answers replace the bytes of a String or FixedString that are not UTF-8. A
// read built from the catalogue therefore asks each such column as its hex, and its answer is
// turned back into the stored bytes: valid UTF-8 as text, any other bytes as bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/query/query_result.h"
#include "core/query/table_structure.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {

// The type of the values themselves: inside Nullable(...) and LowCardinality(...).
std::string_view clickHouseValueType(std::string_view type);
// String and FixedString(N), also inside Nullable(...) and LowCardinality(...).
bool isClickHouseByteStringType(std::string_view type);
// Date, Date32, DateTime and DateTime64 with their parameters, also inside Nullable(...) and
// LowCardinality(...); never an Enum whose labels name them.
bool isClickHouseTemporalType(std::string_view type);

class ClickHouseByteStrings {
public:
    // The columns a `SELECT *` of the table brings, in the catalogue's order (MATERIALIZED and
    // ALIAS columns are left out, as the server leaves them out).
    ClickHouseByteStrings(const SQLDialect &dialect, const TableStructure &structure);

    // `read` (a statement whose columns are the table's, `SELECT *`) with each string column
    // asked as its hex; `read` itself when the table has none.
    std::string wrapped(const std::string &read) const;
    // Whether `statement` is one that wrapped() made.
    bool reads(std::string_view statement) const;

    // The places in `columns` (the answer of a wrapped read) of the columns that arrive as hex.
    std::vector<std::size_t> hexColumns(const std::vector<ResultColumn> &columns) const;
    // `rows` with the cells at `hexColumns` as their bytes. A cell that is not hex (a server
    // that answered something else) stays as it came.
    static ResultRows restored(const ResultRows &rows, const std::vector<std::size_t> &hexColumns);
    // A whole answer of a statement that wrapped() made, its columns given their own types
    // again; any other answer stays as it is.
    void restore(QueryResult &result) const;

private:
    struct Column {
        std::string name;
        std::string type;
        bool isString;
    };
    std::string m_head;
    std::vector<Column> m_columns;
};

} // namespace pelmar
