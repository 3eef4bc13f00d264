// ASCII case folding, decimal integers and the syntax of decimal numbers.
#include "core/base/ascii.h"

#include <charconv>

namespace pelmar {

namespace {

// `leadingZeros`: whether an integer part of more than one digit may start with 0.
bool isDecimalNumberText(std::string_view text, bool leadingZeros)
{
    // `i` is the shared cursor: each part moves it past what it accepts, and `digits` fails unless
    // it consumed at least one digit.
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-')
        ++i;
    // Without leading zeros a first 0 ends the integer part: "007" stops at index 1, finds neither
    // "." nor an exponent, and fails the final length check, while "0.5" passes.
    if (!leadingZeros && i < text.size() && text[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == text.size();
}

} // namespace

std::string asciiLowercased(std::string_view text)
{
    std::string lower(text);
    // Explicit ranges keep the result independent of the locale and leave the bytes of multibyte
    // UTF-8 characters unchanged.
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // Equal sizes also make every index of `a` valid in `b`.
    if (a.size() != b.size())
        return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string asciiUppercased(std::string_view text)
{
    std::string upper(text);
    for (char &c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

std::optional<std::int64_t> readDecimalInteger(std::string_view text)
{
    // from_chars takes a minus sign but no plus sign.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus)
        text.remove_prefix(1);
    // Once the plus is removed, "+-5" would read as -5, so a second sign is refused here.
    if (text.empty() || (plus && text.front() == '-'))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed: "12a" parses without an error but stops before the end, and
    // 9223372036854775808 consumes every digit but is out of range.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool isDecimalNumber(std::string_view text)
{
    return isDecimalNumberText(text, true);
}

bool isJSONNumber(std::string_view text)
{
    return isDecimalNumberText(text, false);
}

} // namespace pelmar
