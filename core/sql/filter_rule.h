// The table browser's filters, sort keys and keyset bound, and the argument shapes of the
// statement builder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/hash.h"
#include "core/base/uuid.h"
#include "core/query/db_value.h"

namespace pelmar {

enum class FilterOperator {
    equals,
    notEquals,
    less,
    lessOrEqual,
    greater,
    greaterOrEqual,
    contains,
    notContains,
    beginsWith,
    endsWith,
    isNull,
    isNotNull,
    inList,
};

inline constexpr std::array<FilterOperator, 13> allFilterOperators{
    FilterOperator::equals,     FilterOperator::notEquals,      FilterOperator::less,     FilterOperator::lessOrEqual,
    FilterOperator::greater,    FilterOperator::greaterOrEqual, FilterOperator::contains, FilterOperator::notContains,
    FilterOperator::beginsWith, FilterOperator::endsWith,       FilterOperator::isNull,   FilterOperator::isNotNull,
    FilterOperator::inList};

// The case name ("lessOrEqual").
std::string_view rawValue(FilterOperator op);
std::optional<FilterOperator> filterOperatorFromRawValue(std::string_view text);
// What the filter bar shows: "=", "≠", ..., "contiene", "è NULL", "in elenco".
std::string label(FilterOperator op);
constexpr bool needsValue(FilterOperator op)
{
    return op != FilterOperator::isNull && op != FilterOperator::isNotNull;
}

struct FilterRule {
    Uuid id{};
    std::string column{}; // as the result names it
    FilterOperator op = FilterOperator::equals;
    std::string value{}; // exactly as typed
    bool isEnabled = true;

    FilterRule() : id(Uuid::random()) {}
    // A new rule with a fresh id.
    FilterRule(std::string column, FilterOperator op, std::string value, bool isEnabled = true)
        : id(Uuid::random()), column(std::move(column)), op(op), value(std::move(value)), isEnabled(isEnabled)
    {
    }

    bool operator==(const FilterRule &) const = default;
};

struct SortKey {
    std::string column{};
    bool ascending = true;

    bool operator==(const SortKey &) const = default;
};

// The page starts after the row whose key column has this value.
struct KeysetBound {
    // How the value is written so that it compares in the key column's own type.
    enum class Form : std::uint8_t {
        plain,
        // `value` holds the raw bytes of a binary key, written in the flavour's binary form.
        bytes,
        // A single-precision float that MySQL would otherwise compare as a double, never equal
        // to the stored value.
        singleFloat,
        // `value` holds the bits of a bit-string key ("000000101100"), written as a bit literal:
        // MySQL compares a BIT column with a binary literal neither as a number nor byte for byte.
        bits,
    };

    std::string column{};
    std::string value{};
    // The key column holds numbers: a value that is a plain number is written bare, so that it
    // compares as a number whatever the column's declared type.
    bool isNumeric = false;
    Form form = Form::plain;

    bool operator==(const KeysetBound &) const = default;
};

// Column name and value; an absent value is SQL NULL.
using ColumnValues = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Column name and value of the columns that identify one row, in key order.
using RowKey = std::vector<std::pair<std::string, DBValue>>;

} // namespace pelmar

template <> struct std::hash<pelmar::FilterRule> {
    std::size_t operator()(const pelmar::FilterRule &r) const noexcept
    {
        return pelmar::hashOf(r.id, r.column, r.op, r.value, r.isEnabled);
    }
};

template <> struct std::hash<pelmar::SortKey> {
    std::size_t operator()(const pelmar::SortKey &k) const noexcept { return pelmar::hashOf(k.column, k.ascending); }
};

template <> struct std::hash<pelmar::KeysetBound> {
    std::size_t operator()(const pelmar::KeysetBound &k) const noexcept { return pelmar::hashOf(k.column, k.value, k.form); }
};
