// ByteBuffer reads, writes and the lossy UTF-8 decoding of received text.
#include "drivers/wire/byte_buffer.h"

#include <cassert>
#include <cstring>

#include "core/base/utf8.h"

namespace pelmar {

// All or nothing: with fewer than n bytes unread it returns false and leaves the cursor where it
// was. The read methods below keep the same rule, so a failed read consumes nothing.
bool ByteBuffer::skip(std::size_t n)
{
    if (readableBytes() < n)
        return false;
    m_reader += n;
    return true;
}

// The index is an absolute position in m_storage, not a distance from the cursor. An index equal
// to the size is valid and leaves nothing unread; a larger one trips the assert, or is clamped to
// the end where asserts are compiled out.
void ByteBuffer::setReaderIndex(std::size_t index)
{
    assert(index <= m_storage.size());
    m_reader = index <= m_storage.size() ? index : m_storage.size();
}

// Does no bounds check, so callers compare offset + width with readableBytes() first. The offset
// counts from the cursor, which stays put.
std::uint64_t ByteBuffer::getUnsigned(std::size_t offset, std::size_t width, ByteOrder order) const
{
    const std::uint8_t *p = readPointer() + offset;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // Bytes are folded in from the most significant down, so little-endian walks backwards: 01
        // 02 gives 0x0102 as big and 0x0201 as little.
        const std::size_t index = order == ByteOrder::big ? i : width - 1 - i;
        value = (value << 8) | p[index];
    }
    return value;
}

// The cursor advances only after the width check has passed. For the signed types the cast
// reinterprets the bits: FF FE read by readI16 as big-endian is 0xFFFE, which becomes -2.
#define PELMAR_BUFFER_READ(name, type, width)                                                                          \
    std::optional<type> ByteBuffer::name(ByteOrder order)                                                              \
    {                                                                                                                  \
        if (readableBytes() < width)                                                                                   \
            return std::nullopt;                                                                                       \
        const auto value = static_cast<type>(getUnsigned(0, width, order));                                            \
        m_reader += width;                                                                                             \
        return value;                                                                                                  \
    }

PELMAR_BUFFER_READ(readU16, std::uint16_t, 2)
PELMAR_BUFFER_READ(readU24, std::uint32_t, 3)
PELMAR_BUFFER_READ(readU32, std::uint32_t, 4)
PELMAR_BUFFER_READ(readU64, std::uint64_t, 8)
PELMAR_BUFFER_READ(readI16, std::int16_t, 2)
PELMAR_BUFFER_READ(readI32, std::int32_t, 4)
PELMAR_BUFFER_READ(readI64, std::int64_t, 8)
#undef PELMAR_BUFFER_READ

std::optional<std::uint8_t> ByteBuffer::readU8()
{
    if (readableBytes() < 1)
        return std::nullopt;
    return m_storage[m_reader++];
}

std::optional<std::int8_t> ByteBuffer::readI8()
{
    auto value = readU8();
    if (!value)
        return std::nullopt;
    return static_cast<std::int8_t>(*value);
}

// Returns a copy, so the result stays valid when the buffer later grows or is discarded. A count
// of 0 yields an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> ByteBuffer::readBytes(std::size_t n)
{
    if (readableBytes() < n)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(readPointer(), readPointer() + n);
    m_reader += n;
    return bytes;
}

// Copies the bytes as they are, without the UTF-8 decoding that readNullTerminatedString applies.
std::optional<std::string> ByteBuffer::readString(std::size_t n)
{
    if (readableBytes() < n)
        return std::nullopt;
    std::string text(reinterpret_cast<const char *>(readPointer()), n);
    m_reader += n;
    return text;
}

std::optional<std::string> ByteBuffer::readNullTerminatedString()
{
    // The search covers unread bytes only; if no zero is among them, nothing is consumed.
    const void *zero = std::memchr(readPointer(), 0, readableBytes());
    if (!zero)
        return std::nullopt;
    const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t *>(zero) - readPointer());
    std::string text = decodeUtf8Lossy({readPointer(), length});
    // Advances by the raw byte length, not text.size(), because decoding may change the length.
    // The extra 1 steps over the terminator: for 61 62 00 the length is 2 and the cursor moves 3.
    m_reader += length + 1;
    return text;
}

// The get methods peek: offset is relative to the cursor, which does not move.
std::optional<std::uint8_t> ByteBuffer::getU8(std::size_t offset) const
{
    if (readableBytes() < offset + 1)
        return std::nullopt;
    return readPointer()[offset];
}

std::optional<std::uint16_t> ByteBuffer::getU16(std::size_t offset, ByteOrder order) const
{
    if (readableBytes() < offset + 2)
        return std::nullopt;
    return static_cast<std::uint16_t>(getUnsigned(offset, 2, order));
}

std::optional<std::uint32_t> ByteBuffer::getU24(std::size_t offset, ByteOrder order) const
{
    if (readableBytes() < offset + 3)
        return std::nullopt;
    return static_cast<std::uint32_t>(getUnsigned(offset, 3, order));
}

std::optional<std::uint32_t> ByteBuffer::getU32(std::size_t offset, ByteOrder order) const
{
    if (readableBytes() < offset + 4)
        return std::nullopt;
    return static_cast<std::uint32_t>(getUnsigned(offset, 4, order));
}

void ByteBuffer::writeUnsigned(std::uint64_t value, std::size_t width, ByteOrder order)
{
    const std::size_t start = m_storage.size();
    // The room must exist first, since setUnsigned only overwrites bytes already stored.
    m_storage.resize(start + width);
    setUnsigned(start, value, width, order);
}

// Overwrites in place at an absolute index, leaving size and cursor alone; index + width must lie
// within the storage. For 0x0102 in two bytes, big-endian shifts by 8 then 0 and stores 01 02,
// little-endian stores 02 01.
void ByteBuffer::setUnsigned(std::size_t index, std::uint64_t value, std::size_t width, ByteOrder order)
{
    assert(index + width <= m_storage.size());
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t shift = 8 * (order == ByteOrder::big ? width - 1 - i : i);
        m_storage[index + i] = static_cast<std::uint8_t>(value >> shift);
    }
}

void ByteBuffer::writeU8(std::uint8_t value)
{
    m_storage.push_back(value);
}
void ByteBuffer::writeU16(std::uint16_t value, ByteOrder order)
{
    writeUnsigned(value, 2, order);
}
void ByteBuffer::writeU24(std::uint32_t value, ByteOrder order)
{
    // Only the low 24 bits are written: 0x01020304 goes out big-endian as 02 03 04.
    writeUnsigned(value & 0xFFFFFF, 3, order);
}
void ByteBuffer::writeU32(std::uint32_t value, ByteOrder order)
{
    writeUnsigned(value, 4, order);
}
void ByteBuffer::writeU64(std::uint64_t value, ByteOrder order)
{
    writeUnsigned(value, 8, order);
}
void ByteBuffer::setU32(std::size_t index, std::uint32_t value, ByteOrder order)
{
    setUnsigned(index, value, 4, order);
}
void ByteBuffer::setU24(std::size_t index, std::uint32_t value, ByteOrder order)
{
    setUnsigned(index, value & 0xFFFFFF, 3, order);
}
void ByteBuffer::setU16(std::size_t index, std::uint16_t value, ByteOrder order)
{
    setUnsigned(index, value, 2, order);
}

void ByteBuffer::writeBytes(std::span<const std::uint8_t> bytes)
{
    // Grown uninitialised, then one copy: a range insert would construct byte by byte through
    // the allocator.
    if (bytes.empty())
        return;
    // The old size is where the new bytes start, so it is taken before the resize. The resize may
    // reallocate, so bytes must not point into this buffer.
    const std::size_t end = m_storage.size();
    m_storage.resize(end + bytes.size());
    std::memcpy(m_storage.data() + end, bytes.data(), bytes.size());
}

void ByteBuffer::writeString(std::string_view text)
{
    writeBytes({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
}

// A zero inside text is written too, and readNullTerminatedString would stop there.
void ByteBuffer::writeNullTerminatedString(std::string_view text)
{
    writeString(text);
    m_storage.push_back(0);
}

// Moves the unread bytes to the front, so absolute indexes taken earlier no longer match: with the
// cursor at 4, old index 7 becomes 3.
void ByteBuffer::discardReadBytes()
{
    if (m_reader == 0)
        return;
    m_storage.erase(m_storage.begin(), m_storage.begin() + static_cast<std::ptrdiff_t>(m_reader));
    m_reader = 0;
}

void ByteBuffer::clear()
{
    m_storage.clear();
    // Reset together with the storage, as a cursor left behind would lie past the end of the empty
    // buffer.
    m_reader = 0;
}

std::string decodeUtf8Lossy(std::span<const std::uint8_t> bytes)
{
    return decodeUTF8ReplacingInvalid({reinterpret_cast<const char *>(bytes.data()), bytes.size()});
}

} // namespace pelmar
