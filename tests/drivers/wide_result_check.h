// The check of a result the test peers send for a wide statement (columns c1..cN, a row of 1..N
// and a row NULL in every even column): the first resultColumnLimit columns kept with their
// values in place, and past the bound the message that says how many came.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/query/query_result.h"

namespace pelmar::test {

inline void expectFirstColumnsKept(const QueryResult &result, std::size_t width)
{
    const std::size_t kept = std::min(width, resultColumnLimit);
    ASSERT_EQ(result.columns.size(), kept);
    EXPECT_EQ(result.columns.back().name, "c" + std::to_string(kept));
    ASSERT_EQ(result.rows.size(), 2u);
    for (std::size_t row = 0; row < 2; ++row) {
        ASSERT_EQ(result.rows[row].size(), kept);
        for (std::size_t i = 0; i < kept; ++i) {
            const DBValue expected = row == 1 && (i + 1) % 2 == 0 ? DBValue() : DBValue::number(std::to_string(i + 1));
            ASSERT_EQ(result.rows[row][i], expected) << "row " << row << " column " << i;
        }
    }
    const bool cut = width > resultColumnLimit;
    const auto said = std::ranges::find(result.messages, columnsCutMessage(width));
    ASSERT_EQ(said != result.messages.end(), cut);
    if (cut) {
        EXPECT_EQ(*said, "Il server ha inviato " + std::to_string(width) +
                             " colonne: sono mostrate solo le prime 4096, le altre non sono state lette.");
    }
}

} // namespace pelmar::test
