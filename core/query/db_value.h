// DBValue: one cell of a result row, the engine-neutral form of every server value. Its plain and
// grid texts, inline editability, equality (canonical equivalence), hash and sort order.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmar {

// The case numbers are part of the hash.
enum class DBValueKind : std::uint8_t {
    null = 0,
    text = 1,
    number = 2,
    boolean = 3,
    bytes = 4,
    json = 5,
    temporal = 6
};

class ResultRows;

// Sixteen bytes: payloads up to 14 bytes sit inline, longer ones in one heap block. A result of
// many small cells then costs about its text size plus one word per cell. Inside ResultRows a
// long payload lives in the rows' own storage instead; a copy made from such a cell owns its
// payload again.
class DBValue {
public:
    DBValue() noexcept
    {
        m_storage[sizeFlagIndex] = 0;
        m_storage[kindIndex] = std::uint8_t(DBValueKind::null);
    }
    DBValue(const DBValue &other);
    DBValue(DBValue &&other) noexcept;
    DBValue &operator=(const DBValue &other);
    DBValue &operator=(DBValue &&other) noexcept;
    ~DBValue() { release(); }

    static DBValue null() { return {}; }
    static DBValue text(std::string_view text) { return DBValue(DBValueKind::text, text); }
    // Decimal text exactly as the server sent it; never converted to a binary number.
    static DBValue number(std::string_view text) { return DBValue(DBValueKind::number, text); }
    static DBValue boolean(bool value);
    static DBValue bytes(std::span<const std::uint8_t> bytes);
    static DBValue bytes(std::string_view rawBytes) { return DBValue(DBValueKind::bytes, rawBytes); }
    static DBValue json(std::string_view text) { return DBValue(DBValueKind::json, text); }
    static DBValue temporal(std::string_view text) { return DBValue(DBValueKind::temporal, text); }

    DBValueKind kind() const { return DBValueKind(m_storage[kindIndex]); }
    bool isNull() const { return kind() == DBValueKind::null; }
    bool isNumber() const { return kind() == DBValueKind::number; }
    bool isBytes() const { return kind() == DBValueKind::bytes; }

    // The boolean of a `boolean` value; false for every other case.
    bool boolValue() const { return kind() == DBValueKind::boolean && m_storage[0] != 0; }
    // The text of text, number, json and temporal values, the raw bytes of a bytes value; empty
    // for null and boolean.
    std::string_view payload() const;
    std::span<const std::uint8_t> bytesValue() const;

    // Plain text: absent for null, "true"/"false", "0x" + lowercase hex for bytes, else the payload.
    std::optional<std::string> stringValue() const;
    // What a grid cell shows: "NULL", a text cut at 400 characters with its line feeds marked,
    // or a 32-byte hex preview with the size.
    std::string cellText() const;
    // Whether the grid may open an in-place editor on the cell.
    bool isInlineEditable() const;

    // Consistent with ==: the case number, then the payload (texts in canonical composition).
    std::size_t hash() const;

    // Same case and equal payload; texts compare by canonical equivalence.
    friend bool operator==(const DBValue &left, const DBValue &right);

    // The grid's sort order, a strict weak order over all values. NULL comes first. Values that
    // are both `number` and read as C-locale floating-point numbers compare numerically; numbers
    // that read as NaN follow them, then numbers that do not read, in Unicode scalar order. Every
    // other value follows all numbers and compares by its plain text with the locale's file-list
    // collation (letters before case, digit runs by value); two booleans compare false < true.
    // Within one case this is the pairwise order users expect; across cases the fixed group order
    // keeps a column that mixes cases sortable without cycles.
    friend bool operator<(const DBValue &left, const DBValue &right) { return compare(left, right) < 0; }
    friend bool operator>(const DBValue &left, const DBValue &right) { return compare(right, left) < 0; }
    friend bool operator<=(const DBValue &left, const DBValue &right) { return !(compare(right, left) < 0); }
    friend bool operator>=(const DBValue &left, const DBValue &right) { return !(compare(left, right) < 0); }

    // -1, 0 or 1 in the sort order above; 0 also for values that are distinct but sort together
    // (the numbers 1.0 and 1, the text and the boolean true).
    static int compare(const DBValue &left, const DBValue &right);

    static constexpr std::size_t inlineCapacity = 14;

private:
    friend class ResultRows;

    static constexpr std::size_t sizeFlagIndex = 14;
    static constexpr std::size_t kindIndex = 15;
    static constexpr std::uint8_t heapFlag = 0xFF;
    // The payload belongs to the ResultRows holding the cell: a pointer, then a 48-bit size.
    static constexpr std::uint8_t borrowedFlag = 0xFE;

    DBValue(DBValueKind kind, std::string_view payload);
    bool onHeap() const { return m_storage[sizeFlagIndex] == heapFlag; }
    bool isBorrowed() const { return m_storage[sizeFlagIndex] == borrowedFlag; }
    // setBorrowed only ResultRows uses, in place, for payloads it keeps.
    void setInline(DBValueKind kind, std::string_view payload)
    {
        m_storage[kindIndex] = static_cast<std::uint8_t>(kind);
        if (!payload.empty())
            std::memcpy(m_storage, payload.data(), payload.size());
        m_storage[sizeFlagIndex] = static_cast<std::uint8_t>(payload.size());
    }
    void setBorrowed(DBValueKind kind, const char *payload, std::size_t size)
    {
        m_storage[kindIndex] = static_cast<std::uint8_t>(kind);
        std::memcpy(m_storage, &payload, sizeof payload);
        const std::uint64_t size48 = size;
        std::memcpy(m_storage + sizeof payload, &size48, 6); // little-endian: the low six bytes
        m_storage[sizeFlagIndex] = borrowedFlag;
    }
    char *heapBlock() const
    {
        char *block;
        std::memcpy(&block, m_storage, sizeof block);
        return block;
    }
    void release() noexcept;
    void assign(DBValueKind kind, std::string_view payload);

    alignas(8) std::uint8_t m_storage[16];
};

static_assert(sizeof(DBValue) == 16);
static_assert(std::endian::native == std::endian::little, "borrowed sizes are stored little-endian");

std::size_t hashValue(const DBValue &value);

inline std::string_view DBValue::payload() const
{
    const DBValueKind k = kind();
    if (k == DBValueKind::null || k == DBValueKind::boolean)
        return {};
    if (onHeap()) {
        const char *block = heapBlock();
        std::size_t size;
        std::memcpy(&size, block, sizeof size);
        return {block + sizeof size, size};
    }
    if (isBorrowed()) {
        std::uint64_t size = 0;
        std::memcpy(&size, m_storage + sizeof(char *), 6);
        return {heapBlock(), std::size_t(size)};
    }
    return {reinterpret_cast<const char *>(m_storage), m_storage[sizeFlagIndex]};
}

} // namespace pelmar

template <> struct std::hash<pelmar::DBValue> {
    std::size_t operator()(const pelmar::DBValue &value) const noexcept { return value.hash(); }
};
