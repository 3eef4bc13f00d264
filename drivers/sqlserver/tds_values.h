// TDS values: the reader over the unread bytes of one reply (pulling further packets of it as
// needed), the column definitions of COLMETADATA, and the decoding of one column value into a
// DBValue with the text forms of numbers, money, decimals, identifiers, dates and times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/query/db_value.h"
#include "core/query/result_rows.h"
#include "drivers/sqlserver/tds_error.h"

namespace pelmar::tds {

// One packet's payload and its end-of-message flag; valid until the next packet is asked for.
struct Packet {
    std::span<const std::uint8_t> payload;
    bool isLast = false;
};

// Where the packets of a reply come from: the connection, or recorded bytes.
class PacketSource {
public:
    virtual ~PacketSource() = default;
    virtual TDSResult<Packet> nextPacket() = 0;
};

// Packets held in memory (a recorded reply: headers and payloads back to back).
class MemoryPacketSource final : public PacketSource {
public:
    explicit MemoryPacketSource(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    TDSResult<Packet> nextPacket() override;
    void rewind() { m_at = 0; }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

class TDSReader {
public:
    // A PLP value may not grow past this; the connection would otherwise hold it whole.
    static constexpr std::size_t largestPLPValue = 256u << 20;

    explicit TDSReader(PacketSource &source) : m_source(source) {}

    // At least `count` unread bytes; pulls packets of the same reply. Past its last packet:
    // ConnectionError protocolViolation "TDS".
    TDSResult<void> ensure(std::size_t count)
    {
        if (m_buffer.size() - m_at >= count) [[likely]]
            return {};
        return pull(count);
    }
    std::size_t available() const { return m_buffer.size() - m_at; }
    bool ended() const { return m_ended; }
    const std::uint8_t *data() const { return m_buffer.data() + m_at; }

    // Unchecked reads: ensure() first.
    std::uint8_t u8() { return m_buffer[m_at++]; }
    std::uint16_t u16()
    {
        std::uint16_t v = std::uint16_t(m_buffer[m_at] | (m_buffer[m_at + 1] << 8));
        m_at += 2;
        return v;
    }
    std::uint32_t u32()
    {
        std::uint32_t v;
        std::memcpy(&v, data(), 4);
        m_at += 4;
        return v;
    }
    std::uint64_t u64()
    {
        std::uint64_t v;
        std::memcpy(&v, data(), 8);
        m_at += 8;
        return v;
    }
    std::span<const std::uint8_t> take(std::size_t count)
    {
        std::span<const std::uint8_t> bytes(data(), count);
        m_at += count;
        return bytes;
    }
    // Skips bytes, pulling packets as needed (for values read past and dropped).
    TDSResult<void> skip(std::size_t count);

    // One PLP value: its bytes, or absent for the PLP null. A value past largestPLPValue fails.
    TDSResult<std::optional<std::string>> readPLP();
    // The same, read past without keeping it.
    TDSResult<void> skipPLP();
    // A B_VARCHAR (1-byte count) or US_VARCHAR (2-byte count) of UTF-16 code units, as text.
    TDSResult<std::string> readBVarchar();
    TDSResult<std::string> readUSVarchar();

private:
    TDSResult<void> pull(std::size_t count);

    PacketSource &m_source;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_at = 0;
    bool m_ended = false;
};

// One result column as COLMETADATA describes it.
struct TDSColumn {
    std::string name;
    std::uint8_t type = 0;
    int length = 0;
    std::uint8_t precision = 0;
    std::uint8_t scale = 0;
    bool isPLP = false;
    // Of varchar, char and text: the code page of the column's collation (0: not known).
    std::uint16_t codePage = 0;

    static TDSResult<TDSColumn> read(TDSReader &reader, bool withName);
    // One value of this column.
    TDSResult<DBValue> readValue(TDSReader &reader) const;
    // The same, appended to the row being built (keep) or read past (not keep).
    TDSResult<void> readValue(TDSReader &reader, ResultRows &rows, bool keep) const;

    std::string typeName() const;
    bool isNumeric() const { return isNumericType(type); }

    static bool isNumericType(std::uint8_t type);
    static DBValue decode(std::span<const std::uint8_t> bytes, std::uint8_t type, std::uint8_t scale,
                          std::uint16_t codePage = 0);
    // Character bytes by `codePage`: text when each byte sequence is a character of it, else the
    // bytes themselves, never an empty or made-up text.
    static DBValue characterValue(std::span<const std::uint8_t> bytes, std::uint16_t codePage);
    static DBValue moneyValue(std::span<const std::uint8_t> bytes);
    static DBValue dateTimeValue(std::span<const std::uint8_t> bytes);
    static DBValue variantValue(std::span<const std::uint8_t> bytes);

    bool operator==(const TDSColumn &) const = default;
};

// The decimal digits of an unsigned integer of any length.
std::string unsignedDecimalText(std::span<const std::uint8_t> littleEndian);
std::string unsignedDecimalTextBigEndian(std::span<const std::uint8_t> bigEndian);

} // namespace pelmar::tds
