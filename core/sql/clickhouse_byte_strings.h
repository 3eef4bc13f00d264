// What a ClickHouse column's type says of its values: the type inside its wrappers, whether the
// values are strings of bytes (which the readers keep as bytes where they are not UTF-8), and
// whether they are dates and times.
#pragma once

#include <string_view>

namespace pelmar {

// The type of the values themselves: inside Nullable(...) and LowCardinality(...).
std::string_view clickHouseValueType(std::string_view type);
// String and FixedString(N), also inside Nullable(...) and LowCardinality(...).
bool isClickHouseByteStringType(std::string_view type);
// Date, Date32, DateTime and DateTime64 with their parameters, also inside Nullable(...) and
// LowCardinality(...); never an Enum whose labels name them.
bool isClickHouseTemporalType(std::string_view type);

} // namespace pelmar
