// DuckDB's literal for a nested value (list, array, struct, map) that its program printed as
// JSON: [..] for lists and arrays, {'name': ..} for structs, MAP {key: ..} for maps, as the
// column's type says at each level, every scalar inside as a string and the whole cast to the
// column's type, so that each (dates, decimals, non-finite floats, map keys printed as names)
// reads back in its own type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// Absent when `json` is no JSON text or nests deeper than DuckDB's types may.
std::optional<std::string> duckdbNestedLiteral(std::string_view json, std::string_view type);

} // namespace pelmar
