// The rules of cell values that core/base/unicode.h does not offer: where a text's first
// characters end without walking the whole text, collation sort keys, and the C-locale reading
// of numbers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::detail {

bool isAscii(std::string_view text);

// The byte offset at which the first `count` user-perceived characters (extended grapheme
// clusters) of `text` end, or absent when the text has no more than `count` of them.
std::optional<std::size_t> graphemePrefixEnd(std::string_view text, std::size_t count);

// A byte key whose byte order is localizedStandardCompare()'s order (the same collation, built
// here because core/base/unicode.h offers only the comparison), for sorting many cells.
std::string standardSortKey(std::string_view text);

// The whole text read as a C-library floating-point number in the C locale (sign, exponent,
// hexadecimal form, inf and nan spellings); absent for empty text, blanks or any extra character.
std::optional<double> readCNumber(std::string_view text);

} // namespace pelmar::detail
