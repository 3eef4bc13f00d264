// ResultRows: the rows of a QueryResult. Cells sit side by side in large blocks and payloads longer
// than a cell's inline room go to a byte arena of the same rows, so a result of a million rows
// costs a few hundred allocations and is freed at once. Rows are read-only once added; a cell
// copied out of them owns its payload.
#pragma once

#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/query/db_value.h"

namespace pelmar {

// One row of a result: its values in column order, valid while the rows holding it live.
class ResultRow : public std::span<const DBValue> {
public:
    using std::span<const DBValue>::span;
    ResultRow(std::span<const DBValue> cells) : std::span<const DBValue>(cells) {}
    // Throws std::out_of_range past the last cell.
    const DBValue &at(std::size_t index) const
    {
        if (index >= size())
            throw std::out_of_range("ResultRow::at");
        return (*this)[index];
    }
};

class ResultRows {
    struct Row {
        DBValue *cells;
        std::size_t count;
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = ResultRow;
        using difference_type = std::ptrdiff_t;
        using reference = ResultRow;
        using pointer = void;

        const_iterator() = default;
        ResultRow operator*() const { return {m_row->cells, m_row->count}; }
        ResultRow operator[](difference_type offset) const { return *(*this + offset); }
        const_iterator &operator++()
        {
            ++m_row;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++m_row;
            return before;
        }
        const_iterator &operator--()
        {
            --m_row;
            return *this;
        }
        const_iterator operator--(int)
        {
            const_iterator before = *this;
            --m_row;
            return before;
        }
        const_iterator &operator+=(difference_type offset)
        {
            m_row += offset;
            return *this;
        }
        const_iterator &operator-=(difference_type offset)
        {
            m_row -= offset;
            return *this;
        }
        friend const_iterator operator+(const_iterator it, difference_type offset) { return it += offset; }
        friend const_iterator operator+(difference_type offset, const_iterator it) { return it += offset; }
        friend const_iterator operator-(const_iterator it, difference_type offset) { return it -= offset; }
        friend difference_type operator-(const_iterator left, const_iterator right) { return left.m_row - right.m_row; }
        friend bool operator==(const_iterator left, const_iterator right) { return left.m_row == right.m_row; }
        friend auto operator<=>(const_iterator left, const_iterator right) { return left.m_row <=> right.m_row; }

    private:
        friend class ResultRows;
        explicit const_iterator(const Row *row) : m_row(row) {}
        const Row *m_row = nullptr;
    };
    using iterator = const_iterator;
    using value_type = ResultRow;
    using size_type = std::size_t;

    ResultRows() = default;
    ResultRows(std::initializer_list<std::vector<DBValue>> rows);
    ResultRows(const ResultRows &other);
    ResultRows &operator=(const ResultRows &other);
    // The blocks change hands, so the rows' pointers into them stay valid; `other` is left empty.
    ResultRows(ResultRows &&other) noexcept = default;
    ResultRows &operator=(ResultRows &&other) noexcept = default;
    // Frees the blocks only: every cell is inline or borrowed and owns nothing.
    ~ResultRows() = default;

    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    ResultRow operator[](std::size_t index) const { return {m_rows[index].cells, m_rows[index].count}; }
    // Throws std::out_of_range past the last row.
    ResultRow at(std::size_t index) const;
    ResultRow front() const { return (*this)[0]; }
    ResultRow back() const { return (*this)[m_rows.size() - 1]; }
    const_iterator begin() const { return const_iterator(m_rows.data()); }
    const_iterator end() const { return const_iterator(m_rows.data() + m_rows.size()); }

    // A new row holding copies of `cells`.
    void push_back(std::span<const DBValue> cells);
    void push_back(std::initializer_list<DBValue> cells)
    {
        push_back(std::span<const DBValue>(cells.begin(), cells.size()));
    }

    // A row built in place: beginRow, then one append per cell. `cellHint` is how many cells the
    // row will probably hold (room for them is made at once).
    void beginRow(std::size_t cellHint = 0)
    {
        if (std::size_t(m_fill.cellEnd - m_fill.cellNext) < cellHint)
            newCellBlock(cellHint, false);
        if (m_rows.size() == m_rows.capacity()) [[unlikely]]
            growRows();
        m_rows.push_back(Row{m_fill.cellNext, 0});
    }
    // A value with a payload: text, number, bytes, json or temporal.
    void append(DBValueKind kind, std::string_view payload)
    {
        assert(kind != DBValueKind::null && kind != DBValueKind::boolean);
        DBValue *cell = nextCell();
        if (payload.size() <= DBValue::inlineCapacity) {
            cell->setInline(kind, payload);
            return;
        }
        char *kept = keep(payload.size());
        std::memcpy(kept, payload.data(), payload.size());
        cell->setBorrowed(kind, kept, payload.size());
    }
    // The same where at least `readable` bytes may be read from payload.data() (the rest of a
    // packet): short payloads are then copied in fixed-size blocks instead of by their length.
    void append(DBValueKind kind, std::string_view payload, std::size_t readable)
    {
        assert(kind != DBValueKind::null && kind != DBValueKind::boolean && readable >= payload.size());
        constexpr std::size_t wide = 32;
        if (readable < wide) {
            append(kind, payload);
            return;
        }
        DBValue *cell = nextCell();
        if (payload.size() <= DBValue::inlineCapacity) {
            // Bytes past the payload land in the size and kind bytes, set right after.
            std::memcpy(cell->m_storage, payload.data(), sizeof cell->m_storage);
            cell->m_storage[DBValue::sizeFlagIndex] = static_cast<std::uint8_t>(payload.size());
            cell->m_storage[DBValue::kindIndex] = static_cast<std::uint8_t>(kind);
            return;
        }
        char *kept;
        if (payload.size() <= wide && std::size_t(m_fill.byteEnd - m_fill.byteNext) >= wide) {
            // The bytes past the payload are overwritten by the next one kept.
            kept = m_fill.byteNext;
            m_fill.byteNext += payload.size();
            std::memcpy(kept, payload.data(), wide);
        } else {
            kept = keep(payload.size());
            std::memcpy(kept, payload.data(), payload.size());
        }
        cell->setBorrowed(kind, kept, payload.size());
    }
    void appendNull() { nextCell(); }
    void appendBoolean(bool value);
    void append(const DBValue &value);

    // Cuts every row to at most `count` cells.
    void limitWidth(std::size_t count);
    void clear();
    void reserve(std::size_t rowCount) { m_rows.reserve(rowCount); }

    friend bool operator==(const ResultRows &left, const ResultRows &right);

private:
    // A null cell at the end of the last row.
    DBValue *nextCell()
    {
        assert(!m_rows.empty());
        if (m_fill.cellNext == m_fill.cellEnd) [[unlikely]]
            newCellBlock(1, true);
        ++m_rows.back().count;
        return new (m_fill.cellNext++) DBValue;
    }
    // Doubles the room for rows (as push_back would, with large pages for a big array).
    void growRows();
    // A cell block with room for `room` more cells; the last row moves into it when it is the one
    // being built.
    void newCellBlock(std::size_t room, bool carryLastRow);
    // Room for a payload of `size` bytes in the arena.
    char *keep(std::size_t size)
    {
        if (std::size_t(m_fill.byteEnd - m_fill.byteNext) < size) [[unlikely]]
            return keepInNewBlock(size);
        char *kept = m_fill.byteNext;
        m_fill.byteNext += size;
        return kept;
    }
    char *keepInNewBlock(std::size_t size);
    std::byte *newBlock(std::size_t bytes);

    std::vector<Row> m_rows;
    struct FreeBlock {
        void operator()(std::byte *block) const { std::free(block); }
    };
    using Block = std::unique_ptr<std::byte[], FreeBlock>;
    // Cell and payload blocks alike: the first apart, so that a small result (one row of a
    // round trip) allocates no list of blocks.
    Block m_firstBlock;
    std::vector<Block> m_blocks;
    // Where the next cell and the next payload byte go, and the sizes of the last blocks: they
    // point into the blocks, so a move takes them along and leaves the source's as a new
    // ResultRows has them. Kept apart so that everything else moves by the default, which
    // cannot leave a member out.
    struct Fill {
        DBValue *cellNext = nullptr;
        DBValue *cellEnd = nullptr;
        char *byteNext = nullptr;
        char *byteEnd = nullptr;
        std::size_t lastCellBlock = 0; // cells
        std::size_t lastByteBlock = 0; // bytes

        Fill() = default;
        Fill(const Fill &) = default;
        Fill &operator=(const Fill &) = default;
        Fill(Fill &&other) noexcept : Fill(std::as_const(other)) { other.empty(); }
        Fill &operator=(Fill &&other) noexcept
        {
            const Fill taken = other;
            other.empty();
            return *this = taken;
        }
        void empty()
        {
            const Fill none;
            *this = none;
        }
    };
    Fill m_fill;
};

} // namespace pelmar
