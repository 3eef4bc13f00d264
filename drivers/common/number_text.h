// The text of decoded numbers for DBValue number cells.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// An integral value below 1e15 in magnitude as an integer (negative zero gives "0"); otherwise
// the shortest text that reads back as the same double ("nan", "inf", "-inf" for the specials).
std::string numberText(double value);

// Digits (no sign) with a decimal point before the last `scale` of them, zero-padded in front so
// that one digit stands before the point; a scale below 1 leaves the digits unchanged.
std::string decimalText(std::string_view digits, int scale);

} // namespace pelmar
