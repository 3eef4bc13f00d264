// WOFF 1.0: a 44-byte header, a directory of 20 bytes per table, and each table as stored or
// zlib-compressed. The plain file is the 12-byte offset table, 16 bytes per table, and the
// tables, each padded to four bytes.
#include "app/kit/woff_font.h"

#include <cstdint>
#include <vector>

#include <zlib.h>

namespace pelmar::app {

namespace {

constexpr int headerSize = 44;
constexpr int directoryEntrySize = 20;
// A font of the program's own is some tens of kilobytes; more than this is not one.
constexpr std::uint64_t largestFont = 64u << 20;
// A font file's table directory states its search range in 16 bits: 16 times the greatest power
// of two at most the count, so at most 4,095 tables.
constexpr std::uint16_t mostTables = 4095;

std::uint32_t readBig32(const QByteArray &bytes, qsizetype at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint16_t readBig16(const QByteArray &bytes, qsizetype at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return std::uint16_t((p[0] << 8) | p[1]);
}

void appendBig32(QByteArray &out, std::uint32_t value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void appendBig16(QByteArray &out, std::uint16_t value)
{
    const char bytes[2] = {char(value >> 8), char(value)};
    out.append(bytes, 2);
}

struct Table {
    std::uint32_t tag = 0;
    std::uint32_t checksum = 0;
    QByteArray data;
};

} // namespace

std::optional<QByteArray> sfntFromWoff(const QByteArray &woff)
{
    if (woff.size() < headerSize || readBig32(woff, 0) != 0x774F4646) // "wOFF"
        return std::nullopt;
    const std::uint32_t flavor = readBig32(woff, 4);
    const std::uint32_t length = readBig32(woff, 8);
    const std::uint16_t tableCount = readBig16(woff, 12);
    const std::uint32_t sfntSize = readBig32(woff, 16);
    if (length != std::uint64_t(woff.size()) || tableCount == 0 || tableCount > mostTables || sfntSize > largestFont ||
        headerSize + std::uint64_t(tableCount) * directoryEntrySize > std::uint64_t(woff.size()))
        return std::nullopt;

    std::vector<Table> tables;
    tables.reserve(tableCount);
    std::uint64_t unpacked = 12 + 16u * std::uint64_t(tableCount);
    for (int i = 0; i < tableCount; ++i) {
        const qsizetype entry = headerSize + qsizetype(i) * directoryEntrySize;
        Table table{readBig32(woff, entry), readBig32(woff, entry + 16), {}};
        const std::uint32_t offset = readBig32(woff, entry + 4);
        const std::uint32_t storedLength = readBig32(woff, entry + 8);
        const std::uint32_t tableLength = readBig32(woff, entry + 12);
        unpacked += (std::uint64_t(tableLength) + 3) & ~std::uint64_t(3);
        if (storedLength > tableLength || std::uint64_t(offset) + storedLength > std::uint64_t(woff.size()) ||
            unpacked > largestFont)
            return std::nullopt;
        if (storedLength == tableLength) {
            table.data = woff.mid(offset, storedLength);
        } else {
            // Into exactly the stated length: a stream that would unpack to more fails here.
            table.data.resize(qsizetype(tableLength));
            uLongf unpackedLength = tableLength;
            if (::uncompress(reinterpret_cast<Bytef *>(table.data.data()), &unpackedLength,
                             reinterpret_cast<const Bytef *>(woff.constData() + offset), storedLength) != Z_OK ||
                unpackedLength != tableLength)
                return std::nullopt;
        }
        tables.push_back(std::move(table));
    }

    std::uint16_t entrySelector = 0;
    while ((2u << entrySelector) <= tableCount)
        ++entrySelector;
    const std::uint16_t searchRange = std::uint16_t(16u << entrySelector);
    QByteArray sfnt;
    sfnt.reserve(qsizetype(unpacked));
    appendBig32(sfnt, flavor);
    appendBig16(sfnt, tableCount);
    appendBig16(sfnt, searchRange);
    appendBig16(sfnt, entrySelector);
    appendBig16(sfnt, std::uint16_t(tableCount * 16 - searchRange));
    std::uint32_t dataOffset = 12 + 16u * tableCount;
    for (const Table &table : tables) {
        appendBig32(sfnt, table.tag);
        appendBig32(sfnt, table.checksum);
        appendBig32(sfnt, dataOffset);
        appendBig32(sfnt, std::uint32_t(table.data.size()));
        dataOffset += (std::uint32_t(table.data.size()) + 3) & ~3u;
    }
    for (const Table &table : tables) {
        sfnt.append(table.data);
        sfnt.append(QByteArray((4 - table.data.size() % 4) % 4, '\0'));
    }
    return sfnt;
}

} // namespace pelmar::app
