// The piecewise text decoder: where a piece may end inside a character, and the decoding of
// whole characters.
#include "export/csv/text_decoder.h"

#include <cstdint>

#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace pelmar {

namespace {

std::optional<std::string> decodeUTF16(std::string_view bytes, bool littleEndian)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) -> char16_t {
        auto a = std::uint8_t(bytes[i]), b = std::uint8_t(bytes[i + 1]);
        return littleEndian ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size())
                return std::nullopt;
            char16_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            appendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            appendUTF8(out, u);
        }
    }
    return out;
}

// Windows-1252 at 0x80-0x9F; zero marks the five bytes the code page leaves undefined.
constexpr char16_t windows1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                          0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::optional<std::string> decodeSingleByte(std::string_view bytes, bool windows1252)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char byte : bytes) {
        auto b = std::uint8_t(byte);
        char32_t c = b;
        if (windows1252 && b >= 0x80 && b <= 0x9F) {
            c = windows1252High[b - 0x80];
            if (c == 0)
                return std::nullopt;
        }
        appendUTF8(out, c);
    }
    return out;
}

std::optional<std::string> decodeWhole(std::string_view bytes, TextEncoding encoding)
{
    switch (encoding) {
    case TextEncoding::utf8:
        if (!isValidUTF8(bytes))
            return std::nullopt;
        return std::string(bytes);
    case TextEncoding::utf16LittleEndian: return decodeUTF16(bytes, true);
    case TextEncoding::utf16BigEndian: return decodeUTF16(bytes, false);
    case TextEncoding::windows1252: return decodeSingleByte(bytes, true);
    case TextEncoding::isoLatin1: return decodeSingleByte(bytes, false);
    }
    return std::nullopt;
}

// Where the whole characters of `bytes` end: before a UTF-8 sequence that its lead byte says is
// longer than what is left, or before a lone UTF-16 byte or high surrogate.
std::size_t wholeEnd(std::string_view bytes, TextEncoding encoding)
{
    const std::size_t size = bytes.size();
    switch (encoding) {
    case TextEncoding::utf8:
        for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
            const auto byte = std::uint8_t(bytes[size - back]);
            if ((byte & 0xC0) == 0x80)
                continue;
            const std::size_t length = utf8Lead(byte).length;
            return length > back ? size - back : size;
        }
        return size;
    case TextEncoding::utf16LittleEndian:
    case TextEncoding::utf16BigEndian: {
        std::size_t end = size - size % 2;
        if (end >= 2) {
            const bool little = encoding == TextEncoding::utf16LittleEndian;
            const auto high = std::uint8_t(bytes[end - (little ? 1 : 2)]);
            if (high >= 0xD8 && high <= 0xDB)
                end -= 2;
        }
        return end;
    }
    case TextEncoding::windows1252:
    case TextEncoding::isoLatin1: return size;
    }
    return size;
}

constexpr std::string_view utf8Mark = "\xEF\xBB\xBF";

} // namespace

std::optional<std::string> TextDecoder::decode(std::string_view bytes, bool last)
{
    if (m_failed)
        return std::nullopt;
    std::string joined;
    if (!m_carry.empty()) {
        joined = std::move(m_carry) + std::string(bytes);
        m_carry.clear();
        bytes = joined;
    }
    const std::size_t end = last ? bytes.size() : wholeEnd(bytes, m_encoding);
    auto text = decodeWhole(bytes.substr(0, end), m_encoding);
    if (!text) {
        m_failed = true;
        return std::nullopt;
    }
    m_carry.assign(bytes.substr(end));
    if (!m_started && !text->empty()) {
        m_started = true;
        if (text->starts_with(utf8Mark))
            text->erase(0, utf8Mark.size());
    }
    return text;
}

} // namespace pelmar
