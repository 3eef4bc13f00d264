// The JSON scanning steps shared by the streaming reply readers.
#include "drivers/remote/json_scan.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/base/hex.h"
#include "core/base/utf8.h"

namespace pelmar::json_scan {

namespace {

constexpr std::uint64_t everyByte(unsigned char value)
{
    return 0x0101010101010101ull * value;
}

// Whether any of the eight bytes of `word` is below `bound` (at most 0x80).
constexpr bool anyByteBelow(std::uint64_t word, unsigned char bound)
{
    return ((word - everyByte(bound)) & ~word & everyByte(0x80)) != 0;
}

// Whether eight bytes hold nothing that ends or interrupts a string's plain run: a quote, a
// backslash or a control byte.
constexpr bool plainWord(std::uint64_t word)
{
    return !anyByteBelow(word, 0x20) && !anyByteBelow(word ^ everyByte('"'), 1) &&
           !anyByteBelow(word ^ everyByte('\\'), 1);
}

// `at` moved past the eight-byte words from it that plainWord passes; with `passed`, the words
// passed are or-ed into it, so that the caller learns whether any byte had its high bit set.
std::size_t afterPlainWords(std::string_view text, std::size_t at, std::uint64_t *passed = nullptr)
{
    while (text.size() - at >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        if (!plainWord(word))
            break;
        if (passed)
            *passed |= word;
        at += 8;
    }
    return at;
}

} // namespace

Scan scanString(std::string_view text, std::size_t at, std::size_t &end, bool &plain, bool &high)
{
    plain = true;
    high = false;
    // Most of a reply is the plain runs inside its strings: they are passed eight bytes at a step.
    std::uint64_t highBits = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        i = afterPlainWords(text, i, &highBits);
        if (i >= text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            end = i + 1;
            high = high || (highBits & everyByte(0x80)) != 0;
            return Scan::complete;
        }
        if (c == '\\') {
            plain = false;
            ++i;
            continue;
        }
        if (c < 0x20)
            return Scan::invalid;
        high = high || c >= 0x80;
    }
    return Scan::incomplete;
}

static std::optional<unsigned> codeUnit(std::string_view raw, std::size_t at)
{
    if (raw.size() - at < 4)
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(raw[at + i]);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + unsigned(digit);
    }
    return value;
}

bool decodeString(std::string_view raw, std::string &out, LoneSurrogate lone)
{
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= raw.size())
            return false;
        switch (raw[i]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            auto unit = codeUnit(raw, i + 1);
            if (!unit)
                return false;
            i += 4;
            unsigned code = *unit;
            if (code >= 0xD800 && code <= 0xDBFF && i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
                const auto low = codeUnit(raw, i + 3);
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    i += 6;
                }
            }
            if (code >= 0xD800 && code <= 0xDFFF) {
                if (lone == LoneSurrogate::refused)
                    return false;
                code = 0xFFFD;
            }
            appendUTF8(out, char32_t(code));
            break;
        }
        default: return false;
        }
    }
    return true;
}

Scan scanNumber(std::string_view text, std::size_t at, std::size_t &end)
{
    std::size_t i = at;
    const auto digits = [&]() -> Scan {
        if (i >= text.size())
            return Scan::incomplete;
        if (!isDigit(text[i]))
            return Scan::invalid;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        return i < text.size() ? Scan::complete : Scan::incomplete;
    };
    if (text[i] == '-')
        ++i;
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (Scan s = digits(); s != Scan::complete) {
        return s;
    }
    if (i >= text.size())
        return Scan::incomplete;
    if (text[i] == '.') {
        ++i;
        if (Scan s = digits(); s != Scan::complete)
            return s;
    }
    if (text[i] == 'e' || text[i] == 'E') {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (Scan s = digits(); s != Scan::complete)
            return s;
    }
    end = i;
    return Scan::complete;
}

static Scan scanLiteral(std::string_view text, std::size_t at, std::string_view literal, std::size_t &end)
{
    const std::size_t have = std::min(literal.size(), text.size() - at);
    if (text.substr(at, have) != literal.substr(0, have))
        return Scan::invalid;
    if (have < literal.size())
        return Scan::incomplete;
    end = at + literal.size();
    return Scan::complete;
}

// An array or object from its opening bracket at `at`, to the bracket that closes it.
static Scan scanNested(std::string_view text, std::size_t at, std::size_t &end)
{
    // What each byte outside strings is to the nesting: nearly all are nothing, one look-up each.
    enum : unsigned char { other, quote, opening, closing };
    static constexpr std::array<unsigned char, 256> kinds = [] {
        std::array<unsigned char, 256> table{};
        table['"'] = quote;
        table['['] = table['{'] = opening;
        table[']'] = table['}'] = closing;
        return table;
    }();
    const std::size_t size = text.size();
    std::size_t depth = 0;
    for (std::size_t i = at; i < size; ++i) {
        switch (kinds[static_cast<unsigned char>(text[i])]) {
        case other: break;
        case quote:
            // To the string's closing quote: past its plain words, then a byte at a time.
            for (++i;; ++i) {
                i = afterPlainWords(text, i);
                if (i >= size)
                    return Scan::incomplete;
                if (text[i] == '"')
                    break;
                if (text[i] == '\\' && ++i >= size)
                    return Scan::incomplete;
            }
            break;
        case opening:
            if (++depth > deepestNesting)
                return Scan::tooDeep;
            break;
        default:
            if (--depth == 0) {
                end = i + 1;
                return Scan::complete;
            }
        }
    }
    return Scan::incomplete;
}

Scan scanValue(std::string_view text, std::size_t at, std::size_t &end)
{
    const char c = text[at];
    if (c == '"') {
        bool plain = true, high = false;
        return scanString(text, at + 1, end, plain, high);
    }
    if (c == '[' || c == '{')
        return scanNested(text, at, end);
    if (c == '-' || isDigit(c))
        return scanNumber(text, at, end);
    if (c == 't')
        return scanLiteral(text, at, "true", end);
    if (c == 'f')
        return scanLiteral(text, at, "false", end);
    if (c == 'n')
        return scanLiteral(text, at, "null", end);
    return Scan::invalid;
}

std::size_t arrayLength(std::string_view text)
{
    std::size_t at = skipSpace(text, 0);
    if (at == text.size() || text[at] != '[')
        return 0;
    at = skipSpace(text, at + 1);
    std::size_t count = 0;
    while (at < text.size() && text[at] != ']') {
        std::size_t end = 0;
        if (scanValue(text, at, end) != Scan::complete)
            return count;
        ++count;
        at = skipSpace(text, end);
        if (at < text.size() && text[at] == ',')
            at = skipSpace(text, at + 1);
    }
    return count;
}

} // namespace pelmar::json_scan
