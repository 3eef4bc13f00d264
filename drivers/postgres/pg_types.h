// PostgreSQL type OIDs and the typing of text-format cells into DBValue.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/query/db_value.h"
#include "core/query/result_rows.h"

namespace pelmar::pg {

inline constexpr std::uint32_t boolOID = 16;
inline constexpr std::uint32_t byteaOID = 17;
inline constexpr std::uint32_t textOID = 25;
inline constexpr std::uint32_t jsonOID = 114;
inline constexpr std::uint32_t jsonbOID = 3802;

// int8, int2, int4, oid, float4, float8, money, numeric.
bool isNumericType(std::uint32_t oid);
// date, time, timestamp, timestamptz, interval, timetz.
bool isTemporalType(std::uint32_t oid);

// What a column's cells become, decided once per column.
enum class CellKind : std::uint8_t { text, boolean, bytea, json, number, temporal };
CellKind cellKind(std::uint32_t typeOID);

// One present cell of that kind: bool is "t"; bytea is "\x" + hex, else text; texts are decoded
// as UTF-8 with invalid sequences replaced.
DBValue cellValue(std::string_view bytes, CellKind kind);
// The same cell added at the end of the row being built. `readable`: how many bytes may be read
// from bytes.data() (the rest of the message); `valid`: they are already known to be UTF-8.
void appendCell(ResultRows &rows, std::string_view bytes, CellKind kind, std::size_t readable, bool valid);
inline void appendCell(ResultRows &rows, std::string_view bytes, CellKind kind)
{
    appendCell(rows, bytes, kind, bytes.size(), false);
}
inline DBValue cellValue(std::string_view bytes, std::uint32_t typeOID)
{
    return cellValue(bytes, cellKind(typeOID));
}

} // namespace pelmar::pg
