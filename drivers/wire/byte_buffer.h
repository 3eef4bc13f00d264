// ByteBuffer: a growable byte array with a reader and a writer index, the read buffer of a
// WireConnection and the tool drivers use to build and decode their messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelmar {

enum class ByteOrder { big, little };

// An allocator whose resize leaves new bytes uninitialised: receive buffers are written by the
// socket right after they grow, so zeroing them first would only cost time.
template <typename T> struct UninitializedAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U> UninitializedAllocator(const UninitializedAllocator<U> &) noexcept {}
    template <typename U> void construct(U *p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args> void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using ByteStorage = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// Reads consume bytes at the reader index and return absent (consuming nothing) when too few are
// readable; `get...` reads peek at an offset from the reader index without consuming. Writes
// append at the writer index. Integer reads and writes are big-endian unless told otherwise.
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t capacity) { m_storage.reserve(capacity); }

    std::size_t readableBytes() const { return m_storage.size() - m_reader; }
    std::size_t readerIndex() const { return m_reader; }
    std::size_t writerIndex() const { return m_storage.size(); }
    std::size_t capacity() const { return m_storage.capacity(); }
    const std::uint8_t *readPointer() const { return m_storage.data() + m_reader; }
    std::span<const std::uint8_t> readableView() const { return {readPointer(), readableBytes()}; }

    // Consumes n bytes; false (and nothing consumed) when fewer are readable.
    bool skip(std::size_t n);
    // Moves the reader index back to an earlier position (at most the writer index).
    void setReaderIndex(std::size_t index);

    std::optional<std::uint8_t> readU8();
    std::optional<std::uint16_t> readU16(ByteOrder order = ByteOrder::big);
    std::optional<std::uint32_t> readU24(ByteOrder order = ByteOrder::big);
    std::optional<std::uint32_t> readU32(ByteOrder order = ByteOrder::big);
    std::optional<std::uint64_t> readU64(ByteOrder order = ByteOrder::big);
    std::optional<std::int8_t> readI8();
    std::optional<std::int16_t> readI16(ByteOrder order = ByteOrder::big);
    std::optional<std::int32_t> readI32(ByteOrder order = ByteOrder::big);
    std::optional<std::int64_t> readI64(ByteOrder order = ByteOrder::big);

    std::optional<std::vector<std::uint8_t>> readBytes(std::size_t n);
    // The next n bytes as they are (no decoding).
    std::optional<std::string> readString(std::size_t n);
    // The bytes before the next zero byte, consumed with the zero; absent when no zero byte is
    // readable. Invalid UTF-8 is replaced by U+FFFD.
    std::optional<std::string> readNullTerminatedString();

    std::optional<std::uint8_t> getU8(std::size_t offset) const;
    std::optional<std::uint16_t> getU16(std::size_t offset, ByteOrder order = ByteOrder::big) const;
    std::optional<std::uint32_t> getU24(std::size_t offset, ByteOrder order = ByteOrder::big) const;
    std::optional<std::uint32_t> getU32(std::size_t offset, ByteOrder order = ByteOrder::big) const;

    void writeU8(std::uint8_t value);
    void writeU16(std::uint16_t value, ByteOrder order = ByteOrder::big);
    void writeU24(std::uint32_t value, ByteOrder order = ByteOrder::big);
    void writeU32(std::uint32_t value, ByteOrder order = ByteOrder::big);
    void writeU64(std::uint64_t value, ByteOrder order = ByteOrder::big);
    void writeI16(std::int16_t value, ByteOrder order = ByteOrder::big) { writeU16(std::uint16_t(value), order); }
    void writeI32(std::int32_t value, ByteOrder order = ByteOrder::big) { writeU32(std::uint32_t(value), order); }
    void writeI64(std::int64_t value, ByteOrder order = ByteOrder::big) { writeU64(std::uint64_t(value), order); }
    void writeBytes(std::span<const std::uint8_t> bytes);
    void writeString(std::string_view text);
    // The text and a terminating zero byte.
    void writeNullTerminatedString(std::string_view text);
    // Overwrites already written bytes at an absolute index (for length fields filled in last).
    void setU32(std::size_t index, std::uint32_t value, ByteOrder order = ByteOrder::big);
    void setU24(std::size_t index, std::uint32_t value, ByteOrder order = ByteOrder::big);
    void setU16(std::size_t index, std::uint16_t value, ByteOrder order = ByteOrder::big);

    // Drops the consumed bytes: the reader index becomes 0.
    void discardReadBytes();
    void clear();

private:
    friend class WireConnection;
    // Takes over `bytes` as the whole content when nothing is readable (no copy), handing back
    // the storage it held.
    ByteStorage exchange(ByteStorage &&bytes)
    {
        m_reader = 0;
        return std::exchange(m_storage, std::move(bytes));
    }

    std::uint64_t getUnsigned(std::size_t offset, std::size_t width, ByteOrder order) const;
    void setUnsigned(std::size_t index, std::uint64_t value, std::size_t width, ByteOrder order);
    void writeUnsigned(std::uint64_t value, std::size_t width, ByteOrder order);

    ByteStorage m_storage;
    std::size_t m_reader = 0;
};

// `bytes` decoded as UTF-8, every invalid sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::span<const std::uint8_t> bytes);

} // namespace pelmar
