// hashCombine: folds one more value into a running hash; hashOf: the hash of a record's fields.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace pelmar {

// Declared first so that each overload finds the others for nested optionals and vectors.
template <typename T> void hashCombine(std::size_t &seed, const std::optional<T> &value);
template <typename T> void hashCombine(std::size_t &seed, const std::vector<T> &values);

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

// All the values folded in order into a hash that starts at 0.
template <typename... T> std::size_t hashOf(const T &...values)
{
    std::size_t seed = 0;
    (hashCombine(seed, values), ...);
    return seed;
}

} // namespace pelmar
