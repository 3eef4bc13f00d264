// The reader of one TDS reply, column definitions and the rendering of values.
#include "drivers/sqlserver/tds_values.h"


#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "drivers/common/number_text.h"
#include "drivers/sqlserver/tds_collation.h"
#include "drivers/sqlserver/tds_packets.h"

namespace pelmar::tds {

namespace {

std::int64_t signedLittleEndian(std::span<const std::uint8_t> bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        value |= std::uint64_t(bytes[i]) << (8 * i);
    const unsigned bits = unsigned(bytes.size() * 8);
    if (bits < 64 && (value >> (bits - 1)) & 1)
        value |= ~std::uint64_t(0) << bits;
    return static_cast<std::int64_t>(value);
}

std::uint64_t unsignedLittleEndian(std::span<const std::uint8_t> bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
        value |= std::uint64_t(bytes[i]) << (8 * i);
    return value;
}

DBValue integerValue(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() == 1)
        return DBValue::number(std::to_string(bytes[0]));
    if (bytes.size() >= 2 && bytes.size() <= 8)
        return DBValue::number(std::to_string(signedLittleEndian(bytes)));
    return DBValue::bytes(bytes);
}

DBValue floatValue(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() == 4) {
        float value;
        std::memcpy(&value, bytes.data(), 4);
        return DBValue::number(numberText(double(value)));
    }
    if (bytes.size() == 8) {
        double value;
        std::memcpy(&value, bytes.data(), 8);
        return DBValue::number(numberText(value));
    }
    return DBValue::bytes(bytes);
}

// Year, month, day of a count of days since 1970-01-01 (proleptic Gregorian).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civilFromDays(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t year = std::int64_t(yearOfEra) + era * 400;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {month <= 2 ? year + 1 : year, month, day};
}

constexpr std::int64_t daysFrom0001To1970 = 719162;
constexpr std::int64_t daysFrom1900To1970 = 25567;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string dateText(std::int64_t daysSince1970)
{
    const CivilDate date = civilFromDays(daysSince1970);
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::int64_t powerOfTen(unsigned scale)
{
    std::int64_t value = 1;
    for (unsigned i = 0; i < scale; ++i)
        value *= 10;
    return value;
}

// Seconds of the day and the fraction in units of 10^-scale, as text.
std::string timeText(std::int64_t seconds, std::int64_t fraction, unsigned scale)
{
    std::string text = fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
    if (scale > 0)
        text += fmt::format(".{:0{}}", fraction, scale);
    return text;
}

std::string timeRule(std::span<const std::uint8_t> bytes, unsigned scale)
{
    const std::int64_t count = static_cast<std::int64_t>(unsignedLittleEndian(bytes));
    const std::int64_t unit = powerOfTen(scale);
    return timeText(count / unit, count % unit, scale);
}

std::string dateRule(std::span<const std::uint8_t> bytes)
{
    return dateText(std::int64_t(unsignedLittleEndian(bytes.first(3))) - daysFrom0001To1970);
}

DBValue offsetValue(std::span<const std::uint8_t> bytes, unsigned scale)
{
    if (bytes.size() <= 5)
        return DBValue::bytes(bytes);
    const std::size_t timeBytes = bytes.size() - 5;
    const std::int64_t offset = signedLittleEndian(bytes.subspan(bytes.size() - 2));
    const std::int64_t days = std::int64_t(unsignedLittleEndian(bytes.subspan(timeBytes, 3)));
    // Past 9999-12-31 the moment no longer fits the arithmetic below.
    if (days > 3'652'058)
        return DBValue::bytes(bytes);
    const std::int64_t unit = powerOfTen(scale);
    const std::int64_t perDay = 86400 * unit;
    const std::int64_t local =
        days * perDay + std::int64_t(unsignedLittleEndian(bytes.first(timeBytes))) + offset * 60 * unit;
    const std::int64_t localDays = floorDiv(local, perDay);
    const std::int64_t ofDay = local - localDays * perDay;
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    return DBValue::temporal(fmt::format("{} {} {}{:02}:{:02}", dateText(localDays - daysFrom0001To1970),
                                         timeText(ofDay / unit, ofDay % unit, scale), offset < 0 ? '-' : '+',
                                         magnitude / 60, magnitude % 60));
}

std::string guidText(std::span<const std::uint8_t> b)
{
    if (b.size() != 16)
        return {};
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
                       "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

// The digits of a magnitude; one that fits 64 bits skips the general conversion.
std::string magnitudeDigits(std::span<const std::uint8_t> magnitude)
{
    std::size_t used = magnitude.size();
    while (used > 0 && magnitude[used - 1] == 0)
        --used;
    if (used > 8)
        return unsignedDecimalText(magnitude);
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, unsignedLittleEndian(magnitude.first(used))).ptr;
    return std::string(buffer, end);
}

DBValue decimalValue(std::span<const std::uint8_t> bytes, unsigned scale)
{
    if (bytes.empty())
        return DBValue::null();
    std::string digits = magnitudeDigits(bytes.subspan(1));
    std::string text = decimalText(digits, int(scale));
    if (bytes[0] == 0 && digits.find_first_not_of('0') != std::string::npos)
        text.insert(text.begin(), '-');
    return DBValue::number(text);
}

// An integer of 1 to 8 bytes (tinyint unsigned, the others signed).
bool isFixedWidthInteger(std::uint8_t type, std::size_t size)
{
    const bool integer = type == 0x26 || type == 0x30 || type == 0x34 || type == 0x38 || type == 0x7F;
    return integer && size >= 1 && size <= 8;
}

bool isTwoByteLength(std::uint8_t type)
{
    return type == 0xA5 || type == 0xA7 || type == 0xAD || type == 0xAF || type == 0xE7 || type == 0xEF;
}

bool isUTF16Type(std::uint8_t type)
{
    return type == 0x63 || type == 0xE7 || type == 0xEF || type == 0xF1;
}

bool isCharacterType(std::uint8_t type)
{
    return type == 0x23 || type == 0xA7 || type == 0xAF;
}

TDSError tooLarge()
{
    return TDSError(ConnectionError::protocolViolation(
        fmt::format("valore di oltre {} MiB in una risposta di SQL Server", TDSReader::largestPLPValue >> 20)));
}

} // namespace

TDSResult<Packet> MemoryPacketSource::nextPacket()
{
    if (m_bytes.size() - m_at < headerSize)
        return unexpected(tdsViolation());
    const std::uint8_t *header = m_bytes.data() + m_at;
    const std::size_t length = (std::size_t(header[2]) << 8) | header[3];
    if (length < headerSize || m_bytes.size() - m_at < length)
        return unexpected(tdsViolation());
    Packet packet{m_bytes.subspan(m_at + headerSize, length - headerSize), (header[1] & 0x01) != 0};
    m_at += length;
    return packet;
}

TDSResult<void> TDSReader::pull(std::size_t count)
{
    while (m_buffer.size() - m_at < count) {
        if (m_ended)
            return unexpected(tdsViolation());
        auto packet = m_source.nextPacket();
        if (!packet)
            return unexpected(std::move(packet).error());
        m_ended = packet->isLast;
        if (m_at == m_buffer.size()) {
            m_buffer.clear();
        } else if (m_at > 0) {
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_at));
        }
        m_at = 0;
        m_buffer.insert(m_buffer.end(), packet->payload.begin(), packet->payload.end());
    }
    return {};
}

TDSResult<void> TDSReader::skip(std::size_t count)
{
    while (count > 0) {
        if (available() == 0)
            if (auto more = ensure(1); !more)
                return more;
        const std::size_t step = std::min(count, available());
        m_at += step;
        count -= step;
    }
    return {};
}

TDSResult<std::optional<std::string>> TDSReader::readPLP()
{
    if (auto ok = ensure(8); !ok)
        return unexpected(std::move(ok).error());
    if (u64() == ~std::uint64_t(0))
        return std::optional<std::string>();
    std::string value;
    for (;;) {
        if (auto ok = ensure(4); !ok)
            return unexpected(std::move(ok).error());
        const std::uint32_t chunk = u32();
        if (chunk == 0)
            return std::optional<std::string>(std::move(value));
        if (value.size() + chunk > largestPLPValue)
            return unexpected(tooLarge());
        if (auto ok = ensure(chunk); !ok)
            return unexpected(std::move(ok).error());
        value.append(reinterpret_cast<const char *>(data()), chunk);
        m_at += chunk;
    }
}

TDSResult<void> TDSReader::skipPLP()
{
    if (auto ok = ensure(8); !ok)
        return ok;
    if (u64() == ~std::uint64_t(0))
        return {};
    for (;;) {
        if (auto ok = ensure(4); !ok)
            return ok;
        const std::uint32_t chunk = u32();
        if (chunk == 0)
            return {};
        if (auto ok = skip(chunk); !ok)
            return ok;
    }
}

TDSResult<std::string> TDSReader::readBVarchar()
{
    if (auto ok = ensure(1); !ok)
        return unexpected(std::move(ok).error());
    const std::size_t count = u8();
    if (auto ok = ensure(count * 2); !ok)
        return unexpected(std::move(ok).error());
    return utf16String(take(count * 2));
}

TDSResult<std::string> TDSReader::readUSVarchar()
{
    if (auto ok = ensure(2); !ok)
        return unexpected(std::move(ok).error());
    const std::size_t count = u16();
    if (auto ok = ensure(count * 2); !ok)
        return unexpected(std::move(ok).error());
    return utf16String(take(count * 2));
}

std::string unsignedDecimalText(std::span<const std::uint8_t> littleEndian)
{
    // Base 10^9 limbs, least significant first.
    std::vector<std::uint32_t> limbs{0};
    for (std::size_t i = littleEndian.size(); i-- > 0;) {
        std::uint64_t carry = littleEndian[i];
        for (std::uint32_t &limb : limbs) {
            const std::uint64_t value = std::uint64_t(limb) * 256 + carry;
            limb = static_cast<std::uint32_t>(value % 1'000'000'000);
            carry = value / 1'000'000'000;
        }
        while (carry > 0) {
            limbs.push_back(static_cast<std::uint32_t>(carry % 1'000'000'000));
            carry /= 1'000'000'000;
        }
    }
    std::string text = std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;)
        text += fmt::format("{:09}", limbs[i]);
    return text;
}

std::string unsignedDecimalTextBigEndian(std::span<const std::uint8_t> bigEndian)
{
    std::vector<std::uint8_t> reversed(bigEndian.rbegin(), bigEndian.rend());
    return unsignedDecimalText(reversed);
}

DBValue TDSColumn::characterValue(std::span<const std::uint8_t> bytes, std::uint16_t codePage)
{
    if (std::optional<std::string> text = codePageText(bytes, codePage))
        return DBValue::text(*text);
    return DBValue::bytes(bytes);
}

bool TDSColumn::isNumericType(std::uint8_t type)
{
    switch (type) {
    case 0x26: case 0x30: case 0x34: case 0x37: case 0x38: case 0x3B: case 0x3C: case 0x3E:
    case 0x3F: case 0x6A: case 0x6C: case 0x6D: case 0x6E: case 0x7A: case 0x7F: return true;
    default: return false;
    }
}

DBValue TDSColumn::moneyValue(std::span<const std::uint8_t> bytes)
{
    std::int64_t count;
    if (bytes.size() == 4) {
        count = signedLittleEndian(bytes);
    } else if (bytes.size() == 8) {
        const std::int64_t high = signedLittleEndian(bytes.first(4));
        const std::uint64_t low = unsignedLittleEndian(bytes.subspan(4, 4));
        count = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    } else {
        return DBValue::bytes(bytes);
    }
    const std::uint64_t magnitude = count < 0 ? 0 - static_cast<std::uint64_t>(count) : std::uint64_t(count);
    return DBValue::number(fmt::format("{}{}.{:04}", count < 0 ? "-" : "", magnitude / 10000, magnitude % 10000));
}

DBValue TDSColumn::dateTimeValue(std::span<const std::uint8_t> bytes)
{
    std::int64_t days;
    std::int64_t seconds;
    std::int64_t milliseconds = 0;
    if (bytes.size() == 4) {
        days = std::int64_t(unsignedLittleEndian(bytes.first(2)));
        seconds = std::int64_t(unsignedLittleEndian(bytes.subspan(2, 2))) * 60;
    } else if (bytes.size() == 8) {
        days = signedLittleEndian(bytes.first(4));
        const std::int64_t ticks = std::int64_t(unsignedLittleEndian(bytes.subspan(4, 4)));
        seconds = ticks / 300;
        milliseconds = std::min<std::int64_t>((ticks % 300 * 1000 + 150) / 300, 999);
    } else {
        return DBValue::bytes(bytes);
    }
    days += seconds / 86400;
    seconds %= 86400;
    return DBValue::temporal(fmt::format("{} {}.{:03}", dateText(days - daysFrom1900To1970),
                                         timeText(seconds, 0, 0), milliseconds));
}

DBValue TDSColumn::variantValue(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 2)
        return DBValue::null();
    const std::uint8_t base = bytes[0];
    const std::size_t properties = bytes[1];
    if (bytes.size() < properties + 2)
        return DBValue::null();
    const std::span<const std::uint8_t> value = bytes.subspan(properties + 2);
    std::uint8_t scale = 0;
    if ((base == 0x37 || base == 0x3F || base == 0x6A || base == 0x6C) && properties >= 2)
        scale = bytes[3];
    else if ((base == 0x29 || base == 0x2A || base == 0x2B) && properties >= 1)
        scale = bytes[2];
    if (base == 0x30)
        return DBValue::number(std::to_string(value.empty() ? 0 : value[0]));
    // A character base's properties are its collation and its largest length.
    if (isCharacterType(base))
        return characterValue(value, properties >= 5 ? collationCodePage(bytes.subspan(2).first<5>()) : 0);
    return decode(value, base, scale);
}

DBValue TDSColumn::decode(std::span<const std::uint8_t> bytes, std::uint8_t type, std::uint8_t scale,
                          std::uint16_t codePage)
{
    if (isCharacterType(type))
        return characterValue(bytes, codePage);
    if (isUTF16Type(type))
        return DBValue::text(utf16String(bytes));
    switch (type) {
    case 0x24: return DBValue::text(guidText(bytes));
    case 0x26: case 0x30: case 0x34: case 0x38: case 0x7F: return integerValue(bytes);
    case 0x32: case 0x68: return DBValue::boolean(!bytes.empty() && bytes[0] != 0);
    case 0x3B: case 0x3E: case 0x6D: return floatValue(bytes);
    case 0x37: case 0x3F: case 0x6A: case 0x6C: return decimalValue(bytes, scale);
    case 0x3C: case 0x6E: case 0x7A: return moneyValue(bytes);
    case 0x3A: case 0x3D: case 0x6F: return dateTimeValue(bytes);
    case 0x28: return bytes.size() >= 3 ? DBValue::temporal(dateRule(bytes)) : DBValue::bytes(bytes);
    default: break;
    }
    // Fractions of a second have at most seven digits; a larger scale is not a server's.
    if ((type == 0x29 || type == 0x2A || type == 0x2B) && scale > 7)
        return DBValue::bytes(bytes);
    switch (type) {
    // A time takes 3 to 5 bytes.
    case 0x29: return bytes.size() <= 5 ? DBValue::temporal(timeRule(bytes, scale)) : DBValue::bytes(bytes);
    case 0x2A:
        if (bytes.size() < 3 || bytes.size() > 8)
            return DBValue::bytes(bytes);
        return DBValue::temporal(dateRule(bytes.subspan(bytes.size() - 3)) + " " +
                                 timeRule(bytes.first(bytes.size() - 3), scale));
    case 0x2B: return bytes.size() > 10 ? DBValue::bytes(bytes) : offsetValue(bytes, scale);
    default: return DBValue::bytes(bytes);
    }
}

TDSResult<TDSColumn> TDSColumn::read(TDSReader &reader, bool withName)
{
    TDSColumn column;
    if (auto ok = reader.ensure(7); !ok)
        return unexpected(std::move(ok).error());
    reader.u32(); // UserType
    reader.u16(); // Flags
    column.type = reader.u8();
    const auto need = [&](std::size_t count) { return reader.ensure(count); };
    switch (column.type) {
    case 0x1F: case 0x28: case 0x30: case 0x32: case 0x34: case 0x38: case 0x3A: case 0x3B: case 0x3C:
    case 0x3D: case 0x3E: case 0x7A: case 0x7F: break;
    case 0x24: case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F:
        if (auto ok = need(1); !ok)
            return unexpected(std::move(ok).error());
        column.length = reader.u8();
        break;
    case 0x37: case 0x3F: case 0x6A: case 0x6C:
        if (auto ok = need(3); !ok)
            return unexpected(std::move(ok).error());
        column.length = reader.u8();
        column.precision = reader.u8();
        column.scale = reader.u8();
        break;
    case 0x29: case 0x2A: case 0x2B:
        if (auto ok = need(1); !ok)
            return unexpected(std::move(ok).error());
        column.scale = reader.u8();
        break;
    case 0xA5: case 0xAD: case 0xA7: case 0xAF: case 0xE7: case 0xEF: {
        const bool collated = column.type != 0xA5 && column.type != 0xAD;
        if (auto ok = need(collated ? 7 : 2); !ok)
            return unexpected(std::move(ok).error());
        column.length = reader.u16();
        column.isPLP = column.length == 0xFFFF;
        if (collated)
            column.codePage = collationCodePage(reader.take(5).first<5>());
        break;
    }
    case 0x22: case 0x23: case 0x63: {
        const bool collated = column.type != 0x22;
        if (auto ok = need(collated ? 10 : 5); !ok)
            return unexpected(std::move(ok).error());
        column.length = static_cast<int>(std::min<std::uint32_t>(reader.u32(), INT32_MAX));
        if (collated)
            column.codePage = collationCodePage(reader.take(5).first<5>());
        const std::size_t parts = reader.u8();
        for (std::size_t i = 0; i < parts; ++i)
            if (auto part = reader.readUSVarchar(); !part)
                return unexpected(std::move(part).error());
        break;
    }
    case 0x62:
        if (auto ok = need(4); !ok)
            return unexpected(std::move(ok).error());
        column.length = static_cast<int>(std::min<std::uint32_t>(reader.u32(), INT32_MAX));
        break;
    case 0xF0: {
        if (auto ok = need(2); !ok)
            return unexpected(std::move(ok).error());
        reader.u16();
        for (int i = 0; i < 3; ++i)
            if (auto part = reader.readBVarchar(); !part)
                return unexpected(std::move(part).error());
        if (auto part = reader.readUSVarchar(); !part)
            return unexpected(std::move(part).error());
        column.isPLP = true;
        break;
    }
    case 0xF1: {
        if (auto ok = need(1); !ok)
            return unexpected(std::move(ok).error());
        if (reader.u8() != 0) {
            for (int i = 0; i < 2; ++i)
                if (auto part = reader.readBVarchar(); !part)
                    return unexpected(std::move(part).error());
            if (auto part = reader.readUSVarchar(); !part)
                return unexpected(std::move(part).error());
        }
        column.isPLP = true;
        break;
    }
    default:
        return unexpected(TDSError(ConnectionError::unsupported(fmt::format("tipo SQL Server 0x{:02X}", column.type))));
    }
    if (withName) {
        auto name = reader.readBVarchar();
        if (!name)
            return unexpected(std::move(name).error());
        column.name = std::move(name).value();
    }
    return column;
}

namespace {

// The size of a fixed-length type's value; 0 for the others.
std::size_t fixedSize(std::uint8_t type)
{
    switch (type) {
    case 0x30: case 0x32: return 1;
    case 0x34: return 2;
    case 0x38: case 0x3B: case 0x7A: case 0x3A: return 4;
    case 0x7F: case 0x3E: case 0x3C: case 0x3D: return 8;
    default: return 0;
    }
}

} // namespace

TDSResult<void> TDSColumn::readValue(TDSReader &reader, ResultRows &rows, bool keep) const
{
    const auto emit = [&](std::span<const std::uint8_t> bytes) {
        if (!keep)
            return;
        if (isUTF16Type(type)) {
            thread_local std::string scratch;
            scratch.clear();
            appendUTF8(bytes, scratch);
            rows.append(DBValueKind::text, scratch);
            return;
        }
        if (isFixedWidthInteger(type, bytes.size())) {
            char buffer[24];
            const char *end = bytes.size() == 1
                                  ? std::to_chars(buffer, buffer + sizeof buffer, unsigned(bytes[0])).ptr
                                  : std::to_chars(buffer, buffer + sizeof buffer, signedLittleEndian(bytes)).ptr;
            rows.append(DBValueKind::number, std::string_view(buffer, std::size_t(end - buffer)));
            return;
        }
        if (isCharacterType(type)) {
            rows.append(characterValue(bytes, codePage));
            return;
        }
        rows.append(decode(bytes, type, scale));
    };
    const auto null = [&] {
        if (keep)
            rows.appendNull();
    };
    if (type == 0x1F) {
        null();
        return {};
    }
    if (const std::size_t size = fixedSize(type)) {
        if (auto ok = reader.ensure(size); !ok)
            return ok;
        emit(reader.take(size));
        return {};
    }
    if (isPLP) {
        if (!keep)
            return reader.skipPLP();
        auto value = reader.readPLP();
        if (!value)
            return unexpected(std::move(value).error());
        if (!*value)
            null();
        else
            emit({reinterpret_cast<const std::uint8_t *>((*value)->data()), (*value)->size()});
        return {};
    }
    if (type == 0x22 || type == 0x23 || type == 0x63) {
        if (auto ok = reader.ensure(1); !ok)
            return ok;
        const std::size_t pointer = reader.u8();
        if (pointer == 0) {
            null();
            return {};
        }
        if (auto ok = reader.skip(pointer + 8); !ok)
            return ok;
        if (auto ok = reader.ensure(4); !ok)
            return ok;
        const std::uint32_t length = reader.u32();
        if (length > TDSReader::largestPLPValue)
            return unexpected(tooLarge());
        if (!keep)
            return reader.skip(length);
        if (auto ok = reader.ensure(length); !ok)
            return ok;
        emit(reader.take(length));
        return {};
    }
    if (type == 0x62) {
        if (auto ok = reader.ensure(4); !ok)
            return ok;
        const std::uint32_t length = reader.u32();
        if (length > TDSReader::largestPLPValue)
            return unexpected(tooLarge());
        if (auto ok = reader.ensure(length); !ok)
            return ok;
        const auto bytes = reader.take(length);
        if (keep)
            rows.append(length == 0 ? DBValue::null() : variantValue(bytes));
        return {};
    }
    std::size_t length;
    if (isTwoByteLength(type)) {
        if (auto ok = reader.ensure(2); !ok)
            return ok;
        length = reader.u16();
        if (length == 0xFFFF) {
            null();
            return {};
        }
    } else {
        if (auto ok = reader.ensure(1); !ok)
            return ok;
        length = reader.u8();
        if (length == 0) {
            null();
            return {};
        }
    }
    if (auto ok = reader.ensure(length); !ok)
        return ok;
    emit(reader.take(length));
    return {};
}

TDSResult<DBValue> TDSColumn::readValue(TDSReader &reader) const
{
    ResultRows rows;
    rows.beginRow(1);
    if (auto ok = readValue(reader, rows, true); !ok)
        return unexpected(std::move(ok).error());
    return DBValue(rows.front()[0]);
}

std::string TDSColumn::typeName() const
{
    switch (type) {
    case 0x22: return "image";
    case 0x23: return "text";
    case 0x24: return "uniqueidentifier";
    case 0x26: return length == 1 ? "tinyint" : length == 2 ? "smallint" : length == 4 ? "int" : "bigint";
    case 0x28: return "date";
    case 0x29: return "time";
    case 0x2A: return "datetime2";
    case 0x2B: return "datetimeoffset";
    case 0x30: return "tinyint";
    case 0x32: case 0x68: return "bit";
    case 0x34: return "smallint";
    case 0x37: case 0x6A: return fmt::format("decimal({},{})", precision, scale);
    case 0x38: return "int";
    case 0x3A: return "smalldatetime";
    case 0x3B: return "real";
    case 0x3C: return "money";
    case 0x3D: return "datetime";
    case 0x3E: return "float";
    case 0x3F: case 0x6C: return fmt::format("numeric({},{})", precision, scale);
    case 0x62: return "sql_variant";
    case 0x63: return "ntext";
    case 0x6D: return length == 4 ? "real" : "float";
    case 0x6E: return length == 8 ? "money" : "smallmoney";
    case 0x6F: return length == 4 ? "smalldatetime" : "datetime";
    case 0x7A: return "smallmoney";
    case 0x7F: return "bigint";
    case 0xA5: return isPLP ? "varbinary(max)" : "varbinary";
    case 0xA7: return isPLP ? "varchar(max)" : "varchar";
    case 0xAD: return "binary";
    case 0xAF: return "char";
    case 0xE7: return isPLP ? "nvarchar(max)" : "nvarchar";
    case 0xEF: return "nchar";
    case 0xF0: return "udt";
    case 0xF1: return "xml";
    default: return fmt::format("0x{:02X}", type);
    }
}

} // namespace pelmar::tds
