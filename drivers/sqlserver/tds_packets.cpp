// TDS packets, PRELOGIN, LOGIN7, SQL batch and the handshake framing.
#include "drivers/sqlserver/tds_packets.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace pelmar::tds {

namespace {

void putHeader(std::vector<std::uint8_t> &out, PacketType type, bool last, std::size_t length, std::uint8_t id)
{
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(last ? 0x01 : 0x00);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(0);
    out.push_back(0);
    out.push_back(id);
    out.push_back(0);
}

void putU16(std::vector<std::uint8_t> &out, std::size_t at, std::uint16_t value)
{
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::vector<std::uint8_t> &out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void appendU32(std::vector<std::uint8_t> &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The next code point of UTF-8 text at `at`, advancing; U+FFFD for an invalid sequence.
char32_t nextCodePoint(std::string_view text, std::size_t &at)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        ++at;
        return 0xFFFD;
    }
    if (at + length > text.size()) {
        ++at;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80) {
            at += i;
            return 0xFFFD;
        }
        value = (value << 6) | (next & 0x3F);
    }
    at += length;
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0xFFFD;
    return value;
}

void appendUnit(std::vector<std::uint8_t> &out, std::uint16_t unit)
{
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

} // namespace

std::vector<std::uint8_t> packets(std::span<const std::uint8_t> payload, PacketType type, int packetSize)
{
    const std::size_t chunk = static_cast<std::size_t>(std::clamp(packetSize, smallestPacketSize, largestPacketSize)) -
                              headerSize;
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + (payload.size() / chunk + 1) * headerSize);
    std::size_t at = 0;
    std::uint8_t id = 1;
    do {
        const std::size_t size = std::min(chunk, payload.size() - at);
        const bool last = at + size == payload.size();
        putHeader(out, type, last, size + headerSize, id++);
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                   payload.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    } while (at < payload.size());
    return out;
}

std::array<std::uint8_t, 8> attentionPacket()
{
    return {0x06, 0x01, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00};
}

std::vector<std::uint8_t> preLoginPayload(TLSMode mode)
{
    return {0x00, 0x00, 0x1A, 0x00, 0x06, // VERSION
            0x01, 0x00, 0x20, 0x00, 0x01, // ENCRYPTION
            0x02, 0x00, 0x21, 0x00, 0x01, // INSTOPT
            0x03, 0x00, 0x22, 0x00, 0x04, // THREADID
            0x04, 0x00, 0x26, 0x00, 0x01, // MARS
            0xFF, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
            static_cast<std::uint8_t>(mode == TLSMode::disabled ? 0x02 : 0x01),
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

std::uint8_t encryptionAnswer(std::span<const std::uint8_t> reply)
{
    for (std::size_t at = 0; at + 5 <= reply.size(); at += 5) {
        if (reply[at] == 0xFF)
            break;
        if (reply[at] != 0x01)
            continue;
        const std::size_t offset = (std::size_t(reply[at + 1]) << 8) | reply[at + 2];
        if (offset < reply.size())
            return reply[offset];
    }
    return 0x02;
}

TLSDecision decideTLS(TLSMode mode, std::uint8_t answer)
{
    if (mode == TLSMode::disabled)
        return answer == 0x00 || answer == 0x02 ? TLSDecision::plaintext : TLSDecision::unverified;
    if (answer == 0x02) {
        // Not supported: "if the server offers it" goes on in plain text, a profile that asks for
        // TLS stops before anything of the login is sent.
        return mode == TLSMode::preferred ? TLSDecision::plaintext : TLSDecision::refused;
    }
    return TLSDecision::asConfigured;
}

std::vector<std::uint8_t> utf16le(std::string_view text)
{
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2);
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = nextCodePoint(text, at);
        if (c < 0x10000) {
            appendUnit(out, static_cast<std::uint16_t>(c));
        } else {
            const char32_t v = c - 0x10000;
            appendUnit(out, static_cast<std::uint16_t>(0xD800 | (v >> 10)));
            appendUnit(out, static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
        }
    }
    return out;
}

void appendUTF8(std::span<const std::uint8_t> bytes, std::string &out)
{
    const std::size_t units = bytes.size() / 2;
    const std::size_t start = out.size();
    // At most three bytes of UTF-8 per UTF-16 code unit (a surrogate pair gives four for two).
    out.resize(start + units * 3);
    char *at = out.data() + start;
    const auto put = [&](char32_t c) {
        if (c < 0x80) {
            *at++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *at++ = static_cast<char>(0xC0 | (c >> 6));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *at++ = static_cast<char>(0xE0 | (c >> 12));
            *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *at++ = static_cast<char>(0xF0 | (c >> 18));
            *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t unit = bytes[2 * i] | (char32_t(bytes[2 * i + 1]) << 8);
        if (unit < 0x80) {
            *at++ = static_cast<char>(unit);
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const char32_t low = bytes[2 * i + 2] | (char32_t(bytes[2 * i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        put(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
    out.resize(std::size_t(at - out.data()));
}

std::string utf16String(std::span<const std::uint8_t> bytes)
{
    std::string out;
    appendUTF8(bytes, out);
    return out;
}

std::vector<std::uint8_t> scrambledPassword(std::string_view password)
{
    std::vector<std::uint8_t> bytes = utf16le(password);
    for (std::uint8_t &b : bytes)
        b = static_cast<std::uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
    return bytes;
}

std::string clientHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    std::vector<std::uint8_t> units = utf16le(name);
    if (units.size() > 256)
        units.resize(256);
    return utf16String(units);
}

Result<std::vector<std::uint8_t>, ConnectionError> login7Message(const LoginFields &fields)
{
    constexpr std::size_t fixed = 94;
    const std::vector<std::uint8_t> variable[] = {
        utf16le(fields.hostName),   utf16le(fields.userName),      scrambledPassword(fields.password),
        utf16le(fields.appName),    utf16le(fields.serverName),    {},
        utf16le(fields.clientLibrary), {},                        utf16le(fields.database),
    };
    // Where each field's offset and length go in the fixed part.
    constexpr std::size_t slots[] = {36, 40, 44, 48, 52, 56, 60, 64, 68};
    std::size_t total = fixed;
    for (const auto &field : variable)
        total += field.size();
    if (total > largestLogin)
        return unexpected(ConnectionError::unsupported(
            "accesso con nome utente, password, host o database troppo lunghi per il messaggio di login di SQL Server"));

    std::vector<std::uint8_t> out(fixed, 0);
    putU32(out, 4, 0x74000004);
    putU32(out, 8, fields.packetSize);
    putU32(out, 12, 0x07000000);
    putU32(out, 16, fields.processID);
    out[24] = 0xE0;
    out[25] = 0x03;
    putU32(out, 32, 1033);
    std::size_t offset = fixed;
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        const std::vector<std::uint8_t> &field = variable[i];
        putU16(out, slots[i], field.empty() ? 0 : static_cast<std::uint16_t>(offset));
        putU16(out, slots[i] + 2, static_cast<std::uint16_t>(field.size() / 2));
        out.insert(out.end(), field.begin(), field.end());
        offset += field.size();
    }
    for (std::size_t slot : {78, 82, 86})
        putU16(out, slot, static_cast<std::uint16_t>(total));
    putU32(out, 0, static_cast<std::uint32_t>(total));
    return out;
}

std::vector<std::uint8_t> sqlBatchPayload(std::string_view sql, std::uint64_t transaction)
{
    std::vector<std::uint8_t> out;
    out.reserve(22 + sql.size() * 2);
    appendU32(out, 22);
    appendU32(out, 18);
    out.push_back(0x02);
    out.push_back(0x00);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(transaction >> (8 * i)));
    appendU32(out, 1);
    const std::vector<std::uint8_t> text = utf16le(sql);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::optional<int> acceptedPacketSize(std::int64_t announced)
{
    if (announced < smallestPacketSize)
        return std::nullopt;
    return static_cast<int>(std::min<std::int64_t>(announced, largestPacketSize));
}

std::vector<std::uint8_t> HandshakeFraming::wrap(std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> out;
    std::uint8_t id = 1;
    for (std::size_t at = 0; at < payload.size(); at += chunkSize) {
        const std::size_t size = std::min(chunkSize, payload.size() - at);
        putHeader(out, PacketType::preLogin, at + size == payload.size(), size + headerSize, id++);
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                   payload.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    return out;
}

void HandshakeFraming::unwrap(std::span<const std::uint8_t> received, std::vector<std::uint8_t> &payload)
{
    m_pending.insert(m_pending.end(), received.begin(), received.end());
    std::size_t at = 0;
    while (m_pending.size() - at >= headerSize) {
        const std::size_t length = (std::size_t(m_pending[at + 2]) << 8) | m_pending[at + 3];
        // A header shorter than itself never completes; the handshake's own time limit ends it.
        if (length < headerSize || m_pending.size() - at < length)
            break;
        payload.insert(payload.end(), m_pending.begin() + static_cast<std::ptrdiff_t>(at + headerSize),
                       m_pending.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
}

std::vector<std::uint8_t> HandshakeFraming::takePending()
{
    return std::exchange(m_pending, {});
}

} // namespace pelmar::tds
