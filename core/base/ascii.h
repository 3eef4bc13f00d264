// ASCII-only text rules, as servers, URLs and stored files compare and read text: case folding
// that leaves every other byte alone, and signed decimal integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

// An optional "+" or "-", then decimal digits only, within 64 bits (the most negative value
// included); absent for anything else.
std::optional<std::int64_t> readDecimalInteger(std::string_view text);

} // namespace pelmar
