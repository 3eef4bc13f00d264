// Type changes read from the type texts: base name, length or precision, and MySQL's UNSIGNED.
#include "core/ddl/type_change.h"

#include <cstdint>
#include <map>
#include <optional>

#include "core/ddl/ddl_text.h"

namespace pelmar {

namespace {

// Judges a column type change from the two type texts alone, without looking at stored values.
// lossyChanges pairs the columns of two designs and hands each changed pair to widens, which
// parses both texts into a ParsedType and answers with the first rule that fits. Integers,
// decimals, floats and texts are reduced to a capacity in digits, bits or characters, and the
// change widens when the new capacity covers the old one. A pair that no rule knows counts as
// widening only if both texts parse to the same type.
struct ParsedType {
    std::string base;              // lower-case words, single blanks
    std::vector<std::int64_t> args; // the numbers between parentheses
    bool isUnsigned = false;
    bool isArray = false;
    bool readable = true; // the argument list held only numbers
};

ParsedType parse(std::string_view text)
{
    ParsedType out;
    std::string lowered = ddltext::lowered(ddltext::trimmed(text));
    std::string words;
    std::string inside;
    bool inArgs = false;
    bool afterArgs = false;
    std::string rest;
    for (char c : lowered) {
        if (inArgs) {
            if (c == ')') {
                inArgs = false;
                afterArgs = true;
            } else {
                inside += c;
            }
        } else if (c == '(' && !afterArgs) {
            inArgs = true;
        } else if (afterArgs) {
            rest += c;
        } else {
            words += c;
        }
    }
    auto normalised = [](const std::string &source) {
        std::string out;
        for (char c : source) {
            const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
            if (blank) {
                if (!out.empty() && out.back() != ' ')
                    out += ' ';
            } else {
                out += c;
            }
        }
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        return out;
    };
    // Words after the parentheses belong to the name too: "timestamp(3) without time zone" gives
    // the base "timestamp without time zone" and the argument 3, and "int(10) unsigned" gives "int
    // unsigned" until the modifier is taken off below.
    std::string base = normalised(words + " " + rest);
    auto dropWord = [&base](std::string_view word) {
        const std::string suffix = " " + std::string(word);
        if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
            base.resize(base.size() - suffix.size());
            return true;
        }
        return false;
    };
    // The brackets are looked for once the blanks are folded, because "varchar(10)[]" joins to
    // "varchar []"; the second pass removes the blank left in front of them.
    if (base.size() >= 2 && base.compare(base.size() - 2, 2, "[]") == 0) {
        out.isArray = true;
        base = normalised(base.substr(0, base.size() - 2));
    }
    // ZEROFILL goes first, so that in "int unsigned zerofill" the word "unsigned" becomes the last
    // one, the only place where dropWord looks.
    while (dropWord("zerofill")) {
    }
    out.isUnsigned = dropWord("unsigned");
    out.base = base;
    std::string number;
    auto flush = [&] {
        const std::string digits = ddltext::trimmed(number);
        number.clear();
        // At most 12 digits, which keeps std::stoll from overflowing and throwing. An empty or
        // non-numeric argument, as in "enum('a','b')", makes the whole type unreadable, and widens
        // then answers false.
        if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) {
            out.readable = false;
            return;
        }
        out.args.push_back(std::stoll(digits));
    };
    if (!inside.empty()) {
        for (char c : inside) {
            if (c == ',')
                flush();
            else
                number += c;
        }
        flush();
    }
    return out;
}

// Decimal digits an integer type holds.
std::optional<int> integerDigits(const std::string &base)
{
    static const std::map<std::string, int> digits = {
        {"tinyint", 3}, {"smallint", 5}, {"int2", 5},   {"mediumint", 8}, {"int", 10},
        {"integer", 10}, {"int4", 10},   {"bigint", 19}, {"int8", 19},
    };
    const auto found = digits.find(base);
    return found == digits.end() ? std::nullopt : std::optional<int>(found->second);
}

bool isDecimal(const std::string &base)
{
    return base == "numeric" || base == "decimal" || base == "dec";
}

// Precision and scale; PostgreSQL's numeric without arguments has no limit.
std::pair<std::int64_t, std::int64_t> decimalShape(const ParsedType &type, SQLFlavor flavor)
{
    // The two large numbers stand in for "no limit": numeric(10,2) to plain numeric passes, since
    // 50000 covers both the 2 decimals and the 8 digits before the point, while the reverse fails.
    // A precision given alone means scale 0.
    const std::int64_t precision = !type.args.empty() ? type.args[0] : flavor == SQLFlavor::postgresql ? 100000 : 10;
    const std::int64_t scale = type.args.size() > 1 ? type.args[1] : type.args.empty() && flavor == SQLFlavor::postgresql ? 50000 : 0;
    return {precision, scale};
}

// Bits of mantissa of a floating-point type.
std::optional<int> floatBits(const std::string &base, SQLFlavor flavor)
{
    if (base == "real")
        return flavor == SQLFlavor::mysql ? 53 : 24;
    if (base == "float4" || base == "float")
        return 24;
    if (base == "double precision" || base == "double" || base == "float8")
        return 53;
    return std::nullopt;
}

// The most characters a text type holds (in bytes for MySQL's TEXT types, counted as characters
// of four bytes); none for a type that is no text.
std::optional<std::int64_t> textLength(const ParsedType &type, SQLFlavor flavor)
{
    constexpr std::int64_t unlimited = INT64_MAX;
    const std::string &base = type.base;
    // 65535 / 4 gives 16383, so on MySQL varchar(16383) to text counts as widening and
    // varchar(16384) does not.
    if (base == "text")
        return flavor == SQLFlavor::mysql ? std::int64_t(65535 / 4) : unlimited;
    if (base == "tinytext")
        return std::int64_t(255 / 4);
    if (base == "mediumtext")
        return std::int64_t(16777215 / 4);
    if (base == "longtext")
        return unlimited;
    if (base == "varchar" || base == "character varying")
        return type.args.empty() ? unlimited : type.args[0];
    if (base == "char" || base == "character" || base == "bpchar")
        return type.args.empty() ? 1 : type.args[0];
    return std::nullopt;
}

bool isTimestamp(const std::string &base)
{
    return base == "timestamp" || base == "datetime" || base == "timestamp without time zone";
}

} // namespace

bool TypeChange::widens(std::string_view fromType, std::string_view toType, SQLFlavor flavor)
{
    const ParsedType from = parse(fromType);
    const ParsedType to = parse(toType);
    if (!from.readable || !to.readable)
        return false;
    // An array target gets no length, or text[] would pass for unbounded text just below. That
    // test runs before the array test, so that an array may still become text.
    const auto toLength = to.isArray ? std::nullopt : textLength(to, flavor);
    // Every PostgreSQL value has a text form, which text and unbounded varchar hold whole.
    if (flavor == SQLFlavor::postgresql && toLength == INT64_MAX)
        return true;
    if (from.isArray || to.isArray)
        return from.isArray == to.isArray && from.base == to.base && from.args == to.args;
    if (flavor == SQLFlavor::mysql && to.base == "longtext")
        return true;

    if (const auto fromDigits = integerDigits(from.base)) {
        // MySQL's TINYINT(1) is a flag, still a byte; display widths change nothing.
        if (const auto toDigits = integerDigits(to.base)) {
            // int and int unsigned both count 10 digits, yet the upper half of the unsigned range
            // does not fit the signed type. A signed target therefore needs strictly more digits,
            // such as bigint with 19.
            if (from.isUnsigned && !to.isUnsigned)
                return *toDigits > *fromDigits;
            if (!from.isUnsigned && to.isUnsigned)
                return false;
            return *toDigits >= *fromDigits;
        }
        if (to.isUnsigned && !from.isUnsigned)
            return false;
        if (isDecimal(to.base)) {
            const auto [precision, scale] = decimalShape(to, flavor);
            // Only the digits before the point have to hold the integer: int needs 10, so
            // decimal(12,2) passes and decimal(11,2) with its 9 does not.
            return precision - scale >= *fromDigits;
        }
        // A double holds integers of up to 15 digits exactly, so int passes and bigint does not; a
        // 24-bit target is refused for every integer type.
        if (const auto bits = floatBits(to.base, flavor))
            return *bits == 53 && *fromDigits <= 15;
        // One character more than the digits leaves room for the minus sign: int needs
        // varchar(11).
        if (toLength)
            return *toLength >= *fromDigits + 1;
        return false;
    }
    if (isDecimal(from.base)) {
        if (!isDecimal(to.base))
            return toLength && *toLength >= decimalShape(from, flavor).first + 2;
        if (from.isUnsigned != to.isUnsigned && !from.isUnsigned)
            return false;
        const auto [p1, s1] = decimalShape(from, flavor);
        const auto [p2, s2] = decimalShape(to, flavor);
        // Both sides of the point must keep their room: decimal(10,2) to decimal(12,4) keeps 8
        // digits before the point, while decimal(11,4) has more decimals but only 7 before it and
        // is refused.
        return s2 >= s1 && p2 - s2 >= p1 - s1;
    }
    if (const auto fromBits = floatBits(from.base, flavor)) {
        const auto toBits = floatBits(to.base, flavor);
        return toBits && *toBits >= *fromBits;
    }
    if (const auto fromLength = textLength(from, flavor))
        return toLength && *toLength >= *fromLength;
    if (from.base == "date")
        return isTimestamp(to.base) || to.base == "date";
    if (from.base == "bool" || from.base == "boolean")
        return to.base == "bool" || to.base == "boolean";
    return from.base == to.base && from.args == to.args && from.isUnsigned == to.isUnsigned;
}

std::vector<LossyTypeChange> TypeChange::lossyChanges(const TableDesign &original, const TableDesign &design,
                                                      SQLFlavor flavor)
{
    std::vector<LossyTypeChange> out;
    if (flavor != SQLFlavor::postgresql && flavor != SQLFlavor::mysql)
        return out;
    for (const auto &column : design.columns) {
        // A column without an original name is new, so it has no stored values to convert.
        if (!column.originalName)
            continue;
        for (const auto &old : original.columns) {
            if (old.name != *column.originalName)
                continue;
            // Equal type texts never reach widens, which would refuse even an unchanged type that
            // it cannot read, such as an enum.
            if (ddltext::lowered(ddltext::trimmed(old.dataType)) != ddltext::lowered(ddltext::trimmed(column.dataType)) &&
                !widens(old.dataType, column.dataType, flavor))
                out.push_back({column.name, ddltext::trimmed(old.dataType), ddltext::trimmed(column.dataType)});
            break;
        }
    }
    return out;
}

} // namespace pelmar
