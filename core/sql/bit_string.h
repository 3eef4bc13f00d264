// BitColumn: a column of bit strings (MySQL and MariaDB BIT(n), PostgreSQL bit(n) and bit
// varying(n)) as the table tab shows and writes it: its value as the text of its bits, the
// check of a typed value against the column's width, and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/sql_flavor.h"

namespace pelmar {

struct BitColumn {
    // The bits the column holds; 0 where the type names no limit (PostgreSQL's bit varying).
    std::size_t width = 1;
    // PostgreSQL's bit(n) takes exactly n bits; the others take at most n.
    bool exact = false;

    // The column's type as the catalogue writes it ("bit(5)", "bit varying(8)", "varbit"), on
    // MySQL/MariaDB and PostgreSQL; absent for every other type and flavour.
    static std::optional<BitColumn> of(SQLFlavor flavor, std::string_view dataType);

    // The value MySQL sends for BIT(n), its bytes high first, as `width` bits ("00101"); every
    // bit of the bytes where the width is unknown.
    std::string bitsOf(std::span<const std::uint8_t> bytes) const;
    // The bytes of a bit string, high first, as MySQL stores BIT(n): "10101" is 0x15.
    static std::vector<std::uint8_t> bytesOf(std::string_view bits);
    // The Italian reason the column refuses a typed value: a character other than 0 and 1, more
    // bits than the column holds, or for bit(n) another number of bits; absent when it takes it.
    std::optional<std::string> refusal(std::string_view text) const;
    // Only the characters 0 and 1, and no more than a bit string of any column can hold.
    static bool isBitText(std::string_view text);

    bool operator==(const BitColumn &) const = default;
};

} // namespace pelmar
