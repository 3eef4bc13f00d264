// The row order of a grid sorted by one column, in DBValue's order, with each cell's sort group
// and number read once instead of at every comparison.
#pragma once

#include <cstddef>
#include <vector>

#include "core/query/query_result.h"

namespace pelmar {

// Indices into `rows`, stable: ascending puts NULL first; descending compares with the operands
// swapped, which puts NULL last. A row too short for `column` sorts as NULL.
std::vector<std::size_t> sortedRowOrder(const ResultRows &rows, std::size_t column, bool ascending);

} // namespace pelmar
