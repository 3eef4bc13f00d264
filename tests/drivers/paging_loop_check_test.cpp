// PagingLoopCheck on sequences of paging states: loops of every kind of length, after a run of
// other states or none, are caught within their bound, also loops far longer than any number of
// states a read could keep, and a read of distinct states is never taken for a loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "drivers/cassandra/paging_loop_check.h"

namespace pelmar {
namespace {

// The state number of the read at `index`: `before` states of their own, then `length` states
// over and over. Digests are spread so that neighbours share no low bits.
std::uint64_t stateAt(std::uint64_t index, std::uint64_t before, std::uint64_t length)
{
    const std::uint64_t number = index < before ? index : before + (index - before) % length;
    return (number + 1) * 0x9E3779B97F4A7C15ull;
}

TEST(PagingLoopCheck, ALoopIsCaughtAfterOneTurnAndWithinItsBound)
{
    const struct {
        std::uint64_t before;
        std::uint64_t length;
    } loops[] = {{0, 1},       {0, 2},      {0, 3},       {5, 1},      {0, 40},      {1, 40},
                 {39, 40},     {64, 63},    {0, 65'536},  {0, 65'537}, {3, 100'000}, {100'000, 7},
                 {70'000, 70'001}};
    for (const auto &loop : loops) {
        SCOPED_TRACE(testing::Message() << loop.before << " before, " << loop.length << " round");
        PagingLoopCheck check;
        const std::uint64_t bound = 2 * std::max(loop.before + 2, loop.length) + loop.length;
        std::uint64_t caughtAt = 0;
        for (std::uint64_t index = 0; index < bound && caughtAt == 0; ++index)
            if (check.comesBack(stateAt(index, loop.before, loop.length)))
                caughtAt = index + 1;
        ASSERT_NE(caughtAt, 0u) << "not caught within " << bound << " states";
        // A state can only come back once the whole loop has passed.
        EXPECT_GT(caughtAt, loop.before + loop.length);
    }
}

TEST(PagingLoopCheck, DistinctStatesAreNeverALoop)
{
    PagingLoopCheck check;
    for (std::uint64_t index = 0; index < 1'000'000; ++index)
        ASSERT_FALSE(check.comesBack(stateAt(index, 1'000'000, 1))) << index;
}

} // namespace
} // namespace pelmar
