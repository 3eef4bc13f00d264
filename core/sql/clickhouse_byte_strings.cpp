// The hex reads of ClickHouse's string columns, and their answers turned back into bytes.
#include "core/sql/clickhouse_byte_strings.h"

#include "core/base/hex.h"
#include "core/base/unicode.h"

namespace pelmar {

namespace {

std::string_view inside(std::string_view type, std::string_view wrapper)
{
    if (type.size() > wrapper.size() + 2 && type.starts_with(wrapper) && type[wrapper.size()] == '(' &&
        type.back() == ')')
        return type.substr(wrapper.size() + 1, type.size() - wrapper.size() - 2);
    return type;
}

// Text for UTF-8, bytes for anything else; the hex as it came when it is not hex.
void appendRestored(ResultRows &rows, const DBValue &cell)
{
    if (cell.isNull() || cell.kind() != DBValueKind::text) {
        rows.append(cell);
        return;
    }
    const std::optional<Bytes> bytes = bytesFromHex(cell.payload());
    if (!bytes) {
        rows.append(cell);
        return;
    }
    const std::string_view value(reinterpret_cast<const char *>(bytes->data()), bytes->size());
    rows.append(isValidUTF8(value) ? DBValueKind::text : DBValueKind::bytes, value);
}

} // namespace

std::string_view clickHouseValueType(std::string_view type)
{
    return inside(inside(inside(type, "LowCardinality"), "Nullable"), "LowCardinality");
}

bool isClickHouseByteStringType(std::string_view type)
{
    type = clickHouseValueType(type);
    return type == "String" || (type.starts_with("FixedString(") && type.ends_with(")"));
}

bool isClickHouseTemporalType(std::string_view type)
{
    return clickHouseValueType(type).starts_with("Date");
}

ClickHouseByteStrings::ClickHouseByteStrings(const SQLDialect &dialect, const TableStructure &structure)
{
    std::vector<std::string> list;
    bool anyString = false;
    for (const ColumnInfo &column : structure.columns) {
        if (column.attributes.isInvisible)
            continue;
        const bool isString = isClickHouseByteStringType(column.dataType);
        anyString = anyString || isString;
        const std::string quoted = dialect.quoteIdentifier(column.name);
        list.push_back(isString ? "hex(" + quoted + ") AS " + quoted : quoted);
        m_columns.push_back({column.name, column.dataType, isString});
    }
    if (!anyString)
        return;
    m_head = "SELECT ";
    for (std::size_t i = 0; i < list.size(); ++i)
        m_head += (i ? ", " : "") + list[i];
    // The read stays whole inside: its own WHERE and ORDER BY see the stored columns, never
    // the hex of the outer list.
    m_head += " FROM (";
}

std::string ClickHouseByteStrings::wrapped(const std::string &read) const
{
    if (m_head.empty())
        return read;
    return m_head + read + "\n)";
}

bool ClickHouseByteStrings::reads(std::string_view statement) const
{
    return !m_head.empty() && statement.starts_with(m_head) && statement.ends_with("\n)");
}

std::vector<std::size_t> ClickHouseByteStrings::hexColumns(const std::vector<ResultColumn> &columns) const
{
    // The wrapped read lists the columns itself, in this order; their names may reach the result
    // made readable (a name that is not UTF-8), so the places are what counts.
    std::vector<std::size_t> places;
    if (m_head.empty() || columns.size() != m_columns.size())
        return places;
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (m_columns[i].isString)
            places.push_back(i);
    return places;
}

ResultRows ClickHouseByteStrings::restored(const ResultRows &rows, const std::vector<std::size_t> &hexColumns)
{
    ResultRows out;
    out.reserve(rows.size());
    for (const ResultRow row : rows) {
        out.beginRow(row.size());
        std::size_t next = 0;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (next < hexColumns.size() && hexColumns[next] == i) {
                ++next;
                appendRestored(out, row[i]);
            } else {
                out.append(row[i]);
            }
        }
    }
    return out;
}

void ClickHouseByteStrings::restore(QueryResult &result) const
{
    if (!reads(result.statement))
        return;
    const std::vector<std::size_t> places = hexColumns(result.columns);
    if (places.empty())
        return;
    result.rows = restored(result.rows, places);
    for (std::size_t place : places)
        result.columns[place].typeName = m_columns[place].type;
}

} // namespace pelmar
