// ResultRows: rows built cell by cell across block boundaries, payloads kept in the rows' arena,
// and copies, moves and cells taken out that stay whole after the rows are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/query/result_rows.h"

namespace pelmar {
namespace {

// A payload of `size` bytes that differs for every (row, column).
std::string payloadFor(std::size_t row, std::size_t column, std::size_t size)
{
    std::string text = std::to_string(row) + ":" + std::to_string(column) + ":";
    while (text.size() < size)
        text.push_back(char('a' + (row + column + text.size()) % 26));
    text.resize(size);
    return text;
}

// A mix of every case, payload sizes around the inline limit and past the arena's own-block size.
DBValue cellFor(std::size_t row, std::size_t column)
{
    static const std::size_t sizes[] = {0, 1, 13, 14, 15, 16, 40, 1'000};
    std::size_t size = sizes[(row * 7 + column) % std::size(sizes)];
    if (column == 3 && row % 50 == 10)
        size = 300'000;
    else if (column == 3 && row % 50 == 13)
        size = 70'000;
    switch ((row + column) % 7) {
    case 0: return DBValue::null();
    case 1: return DBValue::boolean(row % 2 == 0);
    case 2: return DBValue::number(payloadFor(row, column, size));
    case 3: return DBValue::bytes(payloadFor(row, column, size));
    case 4: return DBValue::json(payloadFor(row, column, size));
    case 5: return DBValue::temporal(payloadFor(row, column, size));
    default: return DBValue::text(payloadFor(row, column, size));
    }
}

void expectRows(const ResultRows &rows, std::size_t count, std::size_t (*widthOf)(std::size_t))
{
    ASSERT_EQ(rows.size(), count);
    std::size_t index = 0;
    for (ResultRow row : rows) {
        ASSERT_EQ(row.size(), widthOf(index)) << "row " << index;
        for (std::size_t column = 0; column < row.size(); ++column)
            ASSERT_EQ(row[column], cellFor(index, column)) << "row " << index << " column " << column;
        ++index;
    }
}

std::size_t variedWidth(std::size_t row)
{
    // Empty rows, narrow rows and rows wider than the first blocks.
    static const std::size_t widths[] = {0, 1, 3, 10, 31, 33, 200};
    return widths[row % std::size(widths)];
}

ResultRows builtCellByCell(std::size_t count, bool withHints)
{
    ResultRows rows;
    for (std::size_t row = 0; row < count; ++row) {
        rows.beginRow(withHints ? variedWidth(row) : 0);
        for (std::size_t column = 0; column < variedWidth(row); ++column)
            rows.append(cellFor(row, column));
    }
    return rows;
}

TEST(ResultRows, RowsBuiltInPlaceKeepEveryCellAcrossBlocks)
{
    for (bool withHints : {true, false}) {
        SCOPED_TRACE(withHints ? "with hints" : "without hints");
        expectRows(builtCellByCell(700, withHints), 700, variedWidth);
    }

    // The same through push_back, and the typed appends agree with the generic one.
    ResultRows pushed;
    for (std::size_t row = 0; row < 700; ++row) {
        std::vector<DBValue> cells;
        for (std::size_t column = 0; column < variedWidth(row); ++column)
            cells.push_back(cellFor(row, column));
        pushed.push_back(cells);
    }
    EXPECT_EQ(pushed, builtCellByCell(700, true));

    // Enough cells and payload bytes to reach the largest blocks of both kinds.
    ResultRows many;
    for (std::size_t row = 0; row < 300'000; ++row) {
        many.beginRow(1);
        many.append(DBValueKind::text, payloadFor(row, 0, 20));
    }
    ASSERT_EQ(many.size(), 300'000u);
    for (std::size_t row = 0; row < many.size(); ++row)
        ASSERT_EQ(many[row][0], DBValue::text(payloadFor(row, 0, 20))) << row;
    EXPECT_EQ(many.back()[0], DBValue::text(payloadFor(299'999, 0, 20)));

    ResultRows typed;
    typed.beginRow();
    typed.appendNull();
    typed.appendBoolean(true);
    typed.append(DBValueKind::text, std::string(100, 'x'));
    typed.append(DBValueKind::bytes, std::string("\0\1", 2));
    EXPECT_EQ(typed, (ResultRows{{DBValue::null(), DBValue::boolean(true), DBValue::text(std::string(100, 'x')),
                                  DBValue::bytes(std::string("\0\1", 2))}}));
}

TEST(ResultRows, AppendsFromAPacketMatchPlainAppends)
{
    // Cells cut from one long buffer, as a driver cuts them from a packet: the wide copies read
    // past each payload but keep only its bytes, across arena blocks and at the buffer's end.
    std::string packet;
    for (std::size_t i = 0; packet.size() < 200'000; ++i)
        packet += payloadFor(i, 1, 1 + i % 40);
    const std::size_t sizes[] = {0, 1, 14, 15, 31, 32, 33, 40};
    ResultRows fromPacket, plain;
    std::size_t offset = 0, index = 0;
    while (offset < packet.size()) {
        const std::size_t size = std::min(sizes[index % std::size(sizes)], packet.size() - offset);
        const DBValueKind kind = index % 3 == 0 ? DBValueKind::bytes : DBValueKind::text;
        const std::string_view payload(packet.data() + offset, size);
        if (index % 5 == 0) {
            fromPacket.beginRow();
            plain.beginRow();
        }
        fromPacket.append(kind, payload, packet.size() - offset);
        plain.append(kind, payload);
        offset += size;
        ++index;
    }
    EXPECT_EQ(fromPacket, plain);
    EXPECT_EQ(fromPacket.back().back().payload(), plain.back().back().payload());
}

TEST(ResultRows, CopiesMovesAndTakenCellsOutliveTheOriginal)
{
    std::optional<ResultRows> original(builtCellByCell(300, true));
    const ResultRows copy = *original;
    DBValue taken = (*original)[10][3]; // a 300,000-byte text in its own block
    ASSERT_EQ(taken.payload().size(), 300'000u);
    DBValue moved = std::move(const_cast<DBValue &>((*original)[13][3])); // a 70,000-byte payload
    ResultRows target;
    target = std::move(*original);

    // The moved-from rows are empty and build again without touching the target's blocks.
    EXPECT_TRUE(original->empty());
    original->push_back({DBValue::text(std::string(50, 'z'))});
    expectRows(target, 300, variedWidth);
    original.reset();

    expectRows(copy, 300, variedWidth);
    // Moved into a new one, the same: the source builds again apart from the blocks it gave, and
    // the two grow side by side without writing into each other's cells.
    std::optional<ResultRows> source(builtCellByCell(40, true));
    ResultRows constructed(std::move(*source));
    EXPECT_TRUE(source->empty());
    expectRows(constructed, 40, variedWidth);
    source->push_back({DBValue::text(std::string(50, 'y')), DBValue::number("7")});
    constructed.push_back({DBValue::text(std::string(50, 'x')), DBValue::null()});
    ASSERT_EQ(source->size(), 1u);
    EXPECT_EQ((*source)[0][0], DBValue::text(std::string(50, 'y')));
    EXPECT_EQ((*source)[0][1], DBValue::number("7"));
    source.reset();
    ASSERT_EQ(constructed.size(), 41u);
    EXPECT_EQ(constructed[40][0], DBValue::text(std::string(50, 'x')));
    EXPECT_TRUE(constructed[40][1].isNull());
    EXPECT_EQ(constructed[39][0], cellFor(39, 0));
    target.clear();
    EXPECT_TRUE(target.empty());
    target.push_back({DBValue::text(std::string(20, 'q'))});
    EXPECT_EQ(target[0][0], DBValue::text(std::string(20, 'q')));
    EXPECT_EQ(taken, cellFor(10, 3));
    EXPECT_EQ(moved, cellFor(13, 3));
}

TEST(ResultRows, WidthLimitAndBoundsChecks)
{
    ResultRows rows{{DBValue::number("1"), DBValue::number("2"), DBValue::number("3")}, {DBValue::number("4")}};
    rows.limitWidth(2);
    EXPECT_EQ(rows, (ResultRows{{DBValue::number("1"), DBValue::number("2")}, {DBValue::number("4")}}));
    EXPECT_NE(rows, (ResultRows{{DBValue::number("1"), DBValue::number("2")}}));
    EXPECT_EQ(rows.at(1).at(0), DBValue::number("4"));
    EXPECT_THROW(rows.at(2), std::out_of_range);
    EXPECT_THROW(rows.at(1).at(1), std::out_of_range);
    EXPECT_EQ(rows.end() - rows.begin(), 2);
}

} // namespace
} // namespace pelmar
