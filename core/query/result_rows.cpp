// ResultRows: block and arena management, copies and comparison.
#include "core/query/result_rows.h"

#include "core/base/large_pages.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace pelmar {

namespace {

// The largest blocks are big enough for large pages (see newBlock).
constexpr std::size_t firstCellBlock = 32;        // cells
constexpr std::size_t largestCellBlock = 262'144; // cells: 4 MiB
constexpr std::size_t firstByteBlock = 1'024;     // bytes
constexpr std::size_t largestByteBlock = 4'194'304;
// A payload this long gets a block of its own and leaves the current one in use.
constexpr std::size_t ownBlockPayload = 262'144;

} // namespace

ResultRows::ResultRows(std::initializer_list<std::vector<DBValue>> rows)
{
    m_rows.reserve(rows.size());
    for (const std::vector<DBValue> &row : rows)
        push_back(row);
}

ResultRows::ResultRows(const ResultRows &other)
{
    m_rows.reserve(other.size());
    for (ResultRow row : other)
        push_back(row);
}

ResultRows &ResultRows::operator=(const ResultRows &other)
{
    if (this != &other) {
        ResultRows copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ResultRow ResultRows::at(std::size_t index) const
{
    if (index >= m_rows.size())
        throw std::out_of_range("ResultRows::at");
    return (*this)[index];
}

void ResultRows::push_back(std::span<const DBValue> cells)
{
    beginRow(cells.size());
    for (const DBValue &cell : cells)
        append(cell);
}

void ResultRows::appendBoolean(bool value)
{
    *nextCell() = DBValue::boolean(value);
}

void ResultRows::append(const DBValue &value)
{
    switch (value.kind()) {
    case DBValueKind::null: appendNull(); return;
    case DBValueKind::boolean: appendBoolean(value.boolValue()); return;
    default: append(value.kind(), value.payload()); return;
    }
}

void ResultRows::limitWidth(std::size_t count)
{
    for (Row &row : m_rows)
        row.count = std::min(row.count, count);
}

void ResultRows::clear()
{
    *this = ResultRows();
}

std::byte *ResultRows::newBlock(std::size_t bytes)
{
    // Left uninitialised: cells are constructed as they are added, payload bytes copied in.
    // A block of whole large pages is placed on a large page's boundary inside one more large
    // page of room, so that all of it can be backed by them (malloc's header would leave half of
    // a 4 MiB block in small pages); the room around it is never touched. Plain malloc, not an
    // aligned allocation, so that a freed block is taken again whole by the next result.
    constexpr std::size_t largePage = std::size_t(1) << 21;
    const bool large = bytes >= largePage && bytes % largePage == 0;
    void *memory = std::malloc(large ? bytes + largePage : bytes);
    if (!memory)
        throw std::bad_alloc();
    if (!m_firstBlock)
        m_firstBlock = Block(static_cast<std::byte *>(memory));
    else
        m_blocks.push_back(Block(static_cast<std::byte *>(memory)));
    std::byte *block = static_cast<std::byte *>(memory);
    if (large) {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(memory);
        block += ((address + largePage - 1) & ~(largePage - 1)) - address;
    }
    // A result of a million rows fills a hundred megabytes of fresh memory: page by page, the
    // faults would cost more than the copies.
    preferLargePages(block, bytes);
    return block;
}

void ResultRows::growRows()
{
    std::vector<Row> larger;
    larger.reserve(std::max<std::size_t>(64, m_rows.capacity() * 2));
    preferLargePages(larger.data(), larger.capacity() * sizeof(Row));
    larger.assign(m_rows.begin(), m_rows.end());
    m_rows.swap(larger);
}

void ResultRows::newCellBlock(std::size_t room, bool carryLastRow)
{
    const std::size_t carried = carryLastRow ? m_rows.back().count : 0;
    m_fill.lastCellBlock =
        std::min(largestCellBlock, m_fill.lastCellBlock == 0 ? firstCellBlock : m_fill.lastCellBlock * 2);
    const std::size_t cells = std::max(m_fill.lastCellBlock, carried + room);
    auto *block = reinterpret_cast<DBValue *>(newBlock(cells * sizeof(DBValue)));
    if (carryLastRow) {
        // Cells own nothing (inline or borrowed), so their bytes move as they are.
        if (carried > 0)
            std::memcpy(static_cast<void *>(block), m_rows.back().cells, carried * sizeof(DBValue));
        m_rows.back().cells = block;
    }
    m_fill.cellNext = block + carried;
    m_fill.cellEnd = block + cells;
}

char *ResultRows::keepInNewBlock(std::size_t size)
{
    if (size >= ownBlockPayload)
        return reinterpret_cast<char *>(newBlock(size));
    m_fill.lastByteBlock =
        std::min(largestByteBlock, m_fill.lastByteBlock == 0 ? firstByteBlock : m_fill.lastByteBlock * 2);
    const std::size_t bytes = std::max(m_fill.lastByteBlock, size);
    char *block = reinterpret_cast<char *>(newBlock(bytes));
    m_fill.byteNext = block + size;
    m_fill.byteEnd = block + bytes;
    return block;
}

bool operator==(const ResultRows &left, const ResultRows &right)
{
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](ResultRow a, ResultRow b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); });
}

} // namespace pelmar
