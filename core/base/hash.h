// hashCombine: folds one more value into a running hash, for records that hash all their fields.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace pelmar {

template <typename T> void hashCombine(std::size_t &seed, const T &value)
{
    seed ^= std::hash<T>{}(value) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
}

// Presence first, then the value.
template <typename T> void hashCombine(std::size_t &seed, const std::optional<T> &value)
{
    hashCombine(seed, value.has_value());
    if (value)
        hashCombine(seed, *value);
}

template <typename T> void hashCombine(std::size_t &seed, const std::vector<T> &values)
{
    hashCombine(seed, values.size());
    for (const T &value : values)
        hashCombine(seed, value);
}

} // namespace pelmar
