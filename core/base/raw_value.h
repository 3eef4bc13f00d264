// Enumerations stored as the raw value texts of their rawValue() overloads: the value a text
// names, and a hash of the text.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace pelmar {

// The one of `values` whose raw value is `text`: exact, case-sensitive, no trimming.
template <typename Enum, typename Values = std::initializer_list<Enum>>
constexpr std::optional<Enum> enumFromRawValue(const Values &values, std::string_view text)
{
    for (Enum value : values)
        if (rawValue(value) == text)
            return value;
    return std::nullopt;
}

// For std::hash specializations that hash the raw value text.
template <typename Enum> struct RawValueHash {
    std::size_t operator()(Enum value) const noexcept { return std::hash<std::string_view>{}(rawValue(value)); }
};

} // namespace pelmar
