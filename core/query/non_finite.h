// The value model's one spelling of ±infinity and NaN in number values, and the reading of each
// server's spelling of them into it (decoders call it on the texts of float columns).
#pragma once

#include <optional>
#include <string_view>

namespace pelmar {

inline constexpr std::string_view positiveInfinityText = "Infinity";
inline constexpr std::string_view negativeInfinityText = "-Infinity";
inline constexpr std::string_view notANumberText = "NaN";

// The model's spelling of a server's non-finite number text (inf, +inf, -Inf, nan, -nan,
// Infinity, NaN in any letter case); absent for every other text. Cheap enough for every cell of
// a number column: other texts are told apart by their length or their first byte.
std::optional<std::string_view> nonFiniteSpelling(std::string_view text);

} // namespace pelmar
