// Sums and conversions of sizes that stop at the largest value instead of wrapping: a size a
// peer announces may be anything up to 2^64 - 1.
#pragma once

#include <cstdint>
#include <limits>

namespace pelmar {

inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// An unsigned size as a signed one: beyond what it can hold, the largest it can.
inline std::int64_t clampedSize(std::uint64_t size)
{
    constexpr auto largest = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return std::int64_t(size > largest ? largest : size);
}

} // namespace pelmar
