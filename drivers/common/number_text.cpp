// Number texts for decoded CQL and TDS values.
#include "drivers/common/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/query/non_finite.h"

namespace pelmar {

std::string numberText(double value)
{
    // A negative zero keeps its sign, which a float column stores.
    if (value == 0 && std::signbit(value))
        return "-0";
    if (std::isfinite(value) && value == std::round(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<std::int64_t>(value));
    if (std::isnan(value))
        return std::string(notANumberText);
    if (std::isinf(value))
        return std::string(value < 0 ? negativeInfinityText : positiveInfinityText);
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
