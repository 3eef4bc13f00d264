// Bytes and their hexadecimal text: two digits per byte, high digit first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

using Bytes = std::vector<std::uint8_t>;

// Lower-case digits unless `uppercase`; the empty input gives the empty text.
std::string hexString(std::span<const std::uint8_t> bytes, bool uppercase = false);
std::string hexString(std::string_view bytes, bool uppercase = false);

// The value of one of 0-9, a-f, A-F; -1 for any other character.
int hexDigitValue(char c);

// Pairs of 0-9, a-f, A-F; an odd length or any other character gives absent.
std::optional<Bytes> bytesFromHex(std::string_view text);

} // namespace pelmar
