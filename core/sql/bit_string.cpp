// Bit-string columns: their types, their bits and the check of typed values.
#include "core/sql/bit_string.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace pelmar {
namespace {

// The largest width any of the engines allows (PostgreSQL's 83,886,080 bits); a typed text past
// it is no bit string.
constexpr std::size_t widestBitString = 83'886'080;

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "(5)" after the type's name, with blanks around; absent for no length, 0 for a malformed one.
std::optional<std::size_t> lengthOf(std::string_view rest)
{
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ')
        rest.remove_suffix(1);
    if (rest.empty())
        return std::nullopt;
    if (rest.size() < 3 || rest.front() != '(' || rest.back() != ')')
        return 0;
    rest = rest.substr(1, rest.size() - 2);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end != rest.data() + rest.size() || value > widestBitString)
        return 0;
    return value;
}

} // namespace

std::optional<BitColumn> BitColumn::of(SQLFlavor flavor, std::string_view dataType)
{
    if (flavor != SQLFlavor::mysql && flavor != SQLFlavor::postgresql)
        return std::nullopt;
    const std::string type = lowered(dataType);
    const std::string_view text(type);
    struct Kind {
        std::string_view name;
        std::size_t unnamedWidth; // the width of the type written without one
        bool exact;
    };
    // MySQL's BIT(n) takes at most n bits; PostgreSQL's bit(n) exactly n, bit varying(n) at most n.
    const bool postgres = flavor == SQLFlavor::postgresql;
    const Kind kinds[] = {{"bit varying", 0, false}, {"varbit", 0, false}, {"bit", 1, postgres}};
    for (const Kind &kind : kinds) {
        if (!text.starts_with(kind.name) || (!postgres && kind.name != "bit"))
            continue;
        const auto length = lengthOf(text.substr(kind.name.size()));
        if (length && *length == 0)
            return std::nullopt;
        return BitColumn{length.value_or(kind.unnamedWidth), kind.exact};
    }
    return std::nullopt;
}

std::string BitColumn::bitsOf(std::span<const std::uint8_t> bytes) const
{
    std::string all;
    all.reserve(bytes.size() * 8);
    for (std::uint8_t byte : bytes)
        for (int bit = 7; bit >= 0; --bit)
            all.push_back(((byte >> bit) & 1) != 0 ? '1' : '0');
    if (width == 0 || width == all.size())
        return all;
    if (width < all.size())
        return all.substr(all.size() - width);
    return std::string(width - all.size(), '0') + all;
}

std::vector<std::uint8_t> BitColumn::bytesOf(std::string_view bits)
{
    std::vector<std::uint8_t> bytes((bits.size() + 7) / 8, 0);
    // The last bit is the lowest bit of the last byte.
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[bits.size() - 1 - i] == '1')
            bytes[bytes.size() - 1 - i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return bytes;
}

bool BitColumn::isBitText(std::string_view text)
{
    return text.size() <= widestBitString &&
           std::all_of(text.begin(), text.end(), [](char c) { return c == '0' || c == '1'; });
}

std::optional<std::string> BitColumn::refusal(std::string_view text) const
{
    const std::string bits = width == 1 ? std::string("1 bit") : std::to_string(width) + " bit";
    if (!isBitText(text))
        return "Un valore di bit si scrive con le sole cifre 0 e 1 (per esempio 10101).";
    if (exact && text.size() != width)
        return "La colonna vuole esattamente " + bits + ": il valore ne ha " + std::to_string(text.size()) + ".";
    if (width != 0 && text.size() > width)
        return "La colonna tiene al più " + bits + ": il valore ne ha " + std::to_string(text.size()) + ".";
    return std::nullopt;
}

} // namespace pelmar
