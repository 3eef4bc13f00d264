// Hash mixing for the records that hash over all their fields.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelmar::detail {

inline void hashMix(std::size_t &seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
void hashField(std::size_t &seed, const T &value);
template <typename T>
void hashField(std::size_t &seed, const std::optional<T> &value);
template <typename T>
void hashField(std::size_t &seed, const std::vector<T> &values);

template <typename T>
void hashField(std::size_t &seed, const T &value)
{
    hashMix(seed, std::hash<T>{}(value));
}

template <typename T>
void hashField(std::size_t &seed, const std::optional<T> &value)
{
    hashMix(seed, value.has_value());
    if (value)
        hashField(seed, *value);
}

template <typename T>
void hashField(std::size_t &seed, const std::vector<T> &values)
{
    hashMix(seed, values.size());
    for (const T &value : values)
        hashField(seed, value);
}

template <typename... Fields>
std::size_t hashFields(const Fields &...fields)
{
    std::size_t seed = 0;
    (hashField(seed, fields), ...);
    return seed;
}

} // namespace pelmar::detail
