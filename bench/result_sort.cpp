// Sorting 100,000 rows (PELMAR_BENCH_ROWS) by a text column and by a number column in the grid's
// order, and a fiftieth as many rows of texts of 100,000 characters (distinct from the start, or
// alike up to their last words),
// each in alternation with its anchor: std::stable_sort of the row indices by the cells' bytes,
// or by their numbers read once (the grid's order adds NULLs, locale-aware text and exact
// decimals on top). Each side's order is checked after its timed sort: a permutation of the rows,
// sorted and stable by that side's own comparison (the grid's by DBValue::compare); a wrong one
// ends the benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string_view>

#include "bench/bench_env.h"
#include "bench/bench_order.h"
#include "core/query/row_order.h"

namespace {

pelmar::ResultRows makeRows()
{
    std::mt19937 random(3);
    pelmar::ResultRows rows;
    const std::int64_t count = pelmar::bench::benchRows(100'000);
    rows.reserve(std::size_t(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const auto n = random();
        rows.push_back({pelmar::DBValue::text("Item " + std::to_string(n % 50000) + (n % 3 ? " alfa" : " Beta")),
                        pelmar::DBValue::number(std::to_string(static_cast<int>(n % 2000000) - 1000000) + "." +
                                                std::to_string(n % 100)),
                        n % 50 == 0 ? pelmar::DBValue::null() : pelmar::DBValue::text("x")});
    }
    return rows;
}

using pelmar::bench::compareAlternately;
using pelmar::bench::isStableOrder;
using pelmar::bench::Side;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The anchors: the sort timed, then its order checked; the seconds, or -1 for a wrong order.
double plainSortByBytes(const pelmar::ResultRows &rows, std::size_t column, bool ascending)
{
    const auto start = Clock::now();
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    const auto less = [&](std::size_t a, std::size_t b) {
        const std::string_view left = rows[a][column].payload(), right = rows[b][column].payload();
        return ascending ? left < right : right < left;
    };
    std::stable_sort(order.begin(), order.end(), less);
    benchmark::DoNotOptimize(order.data());
    const double seconds = secondsSince(start);
    return isStableOrder(order, rows.size(), less) ? seconds : -1;
}

double plainSortByNumber(const pelmar::ResultRows &rows, std::size_t column, bool ascending)
{
    const auto start = Clock::now();
    std::vector<double> numbers;
    numbers.reserve(rows.size());
    for (const pelmar::ResultRow &row : rows)
        numbers.push_back(std::strtod(std::string(row[column].payload()).c_str(), nullptr));
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    const auto less = [&](std::size_t a, std::size_t b) {
        return ascending ? numbers[a] < numbers[b] : numbers[b] < numbers[a];
    };
    std::stable_sort(order.begin(), order.end(), less);
    benchmark::DoNotOptimize(order.data());
    const double seconds = secondsSince(start);
    return isStableOrder(order, rows.size(), less) ? seconds : -1;
}

// The grid's order, timed, then checked against DBValue::compare (NULL first when ascending, last
// when descending).
double gridOrder(const pelmar::ResultRows &rows, std::size_t column, bool ascending)
{
    const auto start = Clock::now();
    const std::vector<std::size_t> order = pelmar::sortedRowOrder(rows, column, ascending);
    benchmark::DoNotOptimize(order.data());
    const double seconds = secondsSince(start);
    const auto less = [&](std::size_t a, std::size_t b) {
        const int compared = pelmar::DBValue::compare(rows[a][column], rows[b][column]);
        return ascending ? compared < 0 : compared > 0;
    };
    return isStableOrder(order, rows.size(), less) ? seconds : -1;
}

template <typename Anchor>
void compareSort(benchmark::State &state, const pelmar::ResultRows &rows, std::size_t column, bool ascending,
                 const char *anchorName, Anchor anchor)
{
    compareAlternately(state, Side{"grid_order", [&] { return gridOrder(rows, column, ascending); }},
                       Side{anchorName, [&] { return anchor(rows, column, ascending); }}, std::nullopt,
                       "an order was not sorted");
}

void BM_SortByText(benchmark::State &state)
{
    compareSort(state, makeRows(), 0, state.range(0) != 0, "std_sort_bytes", plainSortByBytes);
}
BENCHMARK(BM_SortByText)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_SortByNumber(benchmark::State &state)
{
    compareSort(state, makeRows(), 1, state.range(0) != 0, "std_sort_numbers", plainSortByNumber);
}
BENCHMARK(BM_SortByNumber)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// 2,000 texts of 100,000 characters; with `sharedPrefix` they differ only in their last words.
pelmar::ResultRows makeHugeTexts(bool sharedPrefix)
{
    std::mt19937 random(5);
    const std::string filler(99'980, 'a');
    pelmar::ResultRows rows;
    // One huge text for every fifty rows of the other cases.
    const std::int64_t count = std::max<std::int64_t>(1, pelmar::bench::benchRows(100'000) / 50);
    rows.reserve(std::size_t(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string word = "Voce " + std::to_string(random() % 100'000) + " è";
        std::string text = sharedPrefix ? filler + word : word + filler;
        text.resize(100'000, 'z');
        rows.push_back({pelmar::DBValue::text(text)});
    }
    return rows;
}

void BM_SortByHugeText(benchmark::State &state)
{
    compareSort(state, makeHugeTexts(state.range(0) != 0), 0, true, "std_sort_bytes", plainSortByBytes);
}
BENCHMARK(BM_SortByHugeText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
