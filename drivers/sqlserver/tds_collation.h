// The code page of a TDS collation (the five bytes a varchar, char or text column carries: its
// LCID, flags and SQL sort id), and the decoding of that column's bytes by it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pelmar::tds {

// 65001 for a UTF-8 collation; the Windows code page of the sort id, else of the LCID; 0 when
// neither is known.
std::uint16_t collationCodePage(std::span<const std::uint8_t, 5> collation);

// The bytes as UTF-8 text by `codePage` (0: UTF-8 when valid); absent when a byte sequence has no
// character in it, or the code page has no converter: the value is then shown as its bytes.
std::optional<std::string> codePageText(std::span<const std::uint8_t> bytes, std::uint16_t codePage);

} // namespace pelmar::tds
