// Number texts for decoded CQL and TDS values.
#include "drivers/common/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace pelmar {

std::string numberText(double value)
{
    if (std::isfinite(value) && value == std::round(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<std::int64_t>(value));
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string decimalText(std::string_view digits, int scale)
{
    std::string text(digits);
    if (scale < 1)
        return text;
    const auto needed = static_cast<std::size_t>(scale) + 1;
    if (text.size() < needed)
        text.insert(0, needed - text.size(), '0');
    text.insert(text.size() - static_cast<std::size_t>(scale), 1, '.');
    return text;
}

} // namespace pelmar
