// ASCII-only text rules, as servers, URLs and stored files compare and read text: case folding
// that leaves every other byte alone, signed decimal integers and the syntax of decimal numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);
// Whether the two texts are the same but for the case of their ASCII letters.
bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b);

// An optional "+" or "-", then decimal digits only, within 64 bits (the most negative value
// included); absent for anything else.
std::optional<std::int64_t> readDecimalInteger(std::string_view text);

// The whole text in plain decimal notation: an optional "-", digits, an optional "." with digits
// and an optional exponent ("-12.50e+3"); leading zeros are allowed ("007").
bool isDecimalNumber(std::string_view text);
// The same in JSON's grammar, where a 0 that starts a number is the whole integer part ("007" is
// not a JSON number).
bool isJSONNumber(std::string_view text);

} // namespace pelmar
