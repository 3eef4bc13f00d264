// The check of a sort's work in the benchmarks: an order of row indices that holds every row once,
// sorted by a comparison and stable (ties in index order).
#pragma once

#include <cstddef>
#include <vector>

namespace pelmar::bench {

// `less(a, b)`: row a goes before row b.
template <typename Less> bool isStableOrder(const std::vector<std::size_t> &order, std::size_t count, Less less)
{
    if (order.size() != count)
        return false;
    std::vector<bool> seen(count);
    for (const std::size_t index : order) {
        if (index >= count || seen[index])
            return false;
        seen[index] = true;
    }
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::size_t a = order[i - 1], b = order[i];
        if (less(b, a) || (!less(a, b) && b < a))
            return false;
    }
    return true;
}

} // namespace pelmar::bench
