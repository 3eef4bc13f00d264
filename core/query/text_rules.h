// The Unicode rules behind cell values: canonical composition, grapheme counting, the locale's
// file-list collation and the C-locale reading of numbers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::detail {

bool isAscii(std::string_view text);

// NFC of UTF-8 text; ASCII text comes back unchanged without ICU.
std::string canonicalComposition(std::string_view text);

// The byte offset at which the first `count` user-perceived characters (extended grapheme
// clusters) of `text` end, or absent when the text has no more than `count` of them.
std::optional<std::size_t> graphemePrefixEnd(std::string_view text, std::size_t count);

// The ICU default locale's collation with numeric ordering, case and accents breaking ties
// only after the letters; canonically equivalent texts compare equal. -1, 0 or 1.
int collate(std::string_view left, std::string_view right);
// The byte key whose byte order is collate()'s order.
std::string collationKey(std::string_view text);

// The whole text read as a C-library floating-point number in the C locale (sign, exponent,
// hexadecimal form, inf and nan spellings); absent for empty text, blanks or any extra character.
std::optional<double> readCNumber(std::string_view text);

} // namespace pelmar::detail
