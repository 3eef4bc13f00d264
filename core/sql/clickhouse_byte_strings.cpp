// The value types of ClickHouse's columns.
#include "core/sql/clickhouse_byte_strings.h"

namespace pelmar {

namespace {

// Strips wrappers from a type's text and classifies what is left, so
// LowCardinality(Nullable(String)) counts as String. The results are views into the caller's text,
// which must outlive them.
std::string_view inside(std::string_view type, std::string_view wrapper)
{
    if (type.size() > wrapper.size() + 2 && type.starts_with(wrapper) && type[wrapper.size()] == '(' &&
        type.back() == ')')
        return type.substr(wrapper.size() + 1, type.size() - wrapper.size() - 2);
    return type;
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
    // Enum8('Date' = 1) begins with Enum, so its label cannot match.
    return clickHouseValueType(type).starts_with("Date");
}

} // namespace pelmar
