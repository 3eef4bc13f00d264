// The C-locale reading of numbers in cell values.
#pragma once

#include <optional>
#include <string_view>

namespace pelmar::detail {

// The whole text read as a C-library floating-point number in the C locale (sign, exponent,
// hexadecimal form, inf and nan spellings); absent for empty text, blanks or any extra character.
std::optional<double> readCNumber(std::string_view text);

} // namespace pelmar::detail
