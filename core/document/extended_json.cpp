// Extended JSON reader and writer over libbson's values.
#include "core/document/extended_json.h"
#include "core/base/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>

#include <fmt/format.h>

namespace pelmar {

// ---- owned values ----

BsonDocument::BsonDocument() : m_doc(bson_new()) {}
// Takes a deep copy, so the source may be a view over someone else's bytes that is destroyed right
// afterwards; parseDocument relies on this.
BsonDocument::BsonDocument(const bson_t *source, bool isArray) : m_doc(bson_copy(source)), m_isArray(isArray) {}
BsonDocument::BsonDocument(const BsonDocument &other) : m_doc(bson_copy(other.m_doc)), m_isArray(other.m_isArray) {}
// Takes over the pointer and leaves null behind, which the destructor accepts. operator== reads
// through the pointer, so a moved-from document has to be assigned again before it is compared.
BsonDocument::BsonDocument(BsonDocument &&other) noexcept : m_doc(other.m_doc), m_isArray(other.m_isArray)
{
    other.m_doc = nullptr;
}
// The parameter is taken by value: the copy or move happens before this object changes, and the
// swapped-out document is freed with the parameter. Self-assignment needs no test of its own.
BsonDocument &BsonDocument::operator=(BsonDocument other) noexcept
{
    std::swap(m_doc, other.m_doc);
    std::swap(m_isArray, other.m_isArray);
    return *this;
}
BsonDocument::~BsonDocument()
{
    if (m_doc)
        bson_destroy(m_doc);
}
// Compares the encoded bytes, so field order and number types count: {a: 1} as int32 differs from
// {a: 1} as int64. The array flag is compared first because BSON encodes an array like a document
// with the keys "0", "1" and so on.
bool BsonDocument::operator==(const BsonDocument &other) const
{
    return m_isArray == other.m_isArray && m_doc->len == other.m_doc->len &&
           std::memcmp(bson_get_data(m_doc), bson_get_data(other.m_doc), m_doc->len) == 0;
}

BsonValue::BsonValue() { m_value.value_type = BSON_TYPE_NULL; }
BsonValue::BsonValue(const bson_value_t &source) { bson_value_copy(&source, &m_value); }
BsonValue::BsonValue(const BsonValue &other) { bson_value_copy(&other.m_value, &m_value); }
// The value is taken over bit by bit, pointers included. The source must then turn into a null
// value, or both destructors would free the same buffer.
BsonValue::BsonValue(BsonValue &&other) noexcept : m_value(other.m_value)
{
    other.m_value = {};
    other.m_value.value_type = BSON_TYPE_NULL;
}
BsonValue &BsonValue::operator=(BsonValue other) noexcept
{
    std::swap(m_value, other.m_value);
    return *this;
}
BsonValue::~BsonValue() { bson_value_destroy(&m_value); }

namespace extjson {

std::string ParseError::description() const
{
    // The offset counts Unicode scalars from zero, not bytes, and is shown from one: an error at
    // offset 0 reads as character 1.
    return fmt::format("JSON non valido (carattere {}): {}", offset + 1, message);
}

namespace {

// Unicode scalars of a UTF-8 text; an ill-formed byte reads as U+FFFD.
std::u32string decodeUtf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length of the sequence; 0 marks a byte that
        // cannot start one, such as a stray continuation byte.
        int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = length > 0 && i + length <= text.size();
        for (int k = 1; ok && k < length; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80)
                ok = false;
            else
                c = (c << 6) | (cb & 0x3F);
        }
        if (ok) {
            // The smallest code point for each length rejects overlong forms: C0 80 decodes to 0,
            // below the 0x80 that two bytes must reach. Surrogates and values above 0x10FFFF are
            // refused as well.
            static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = c >= minimum[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        }
        if (!ok) {
            out += U'\uFFFD';
            // Only one byte is passed over, so that good text after a broken lead byte is kept: E2
            // 28 A1 reads as U+FFFD, "(", U+FFFD.
            ++i;
        } else {
            out += c;
            i += length;
        }
    }
    return out;
}

std::string encodeUtf8(std::u32string_view text)
{
    std::string out;
    for (char32_t c : text)
        appendUTF8(out, c);
    return out;
}

bool isHex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that isHex accepts. Setting bit 0x20 turns an upper-case letter into its
// lower-case one, so "F" and "f" both give 15.
int hexValue(char32_t c) { return c <= '9' ? int(c - '0') : (c | 0x20) - 'a' + 10; }

bool parseInt64(std::string_view text, int64_t &out)
{
    // std::from_chars takes no plus sign, so one is removed first, and a second one is refused.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed and fit into 64 bits. With "12a" the function returns false
    // although 12 has been stored already, so callers must not use the output after a failure.
    return ec == std::errc() && end == text.data() + text.size();
}

bool parseInt32(std::string_view text, int32_t &out)
{
    // Read in 64 bits first, so that a value such as 2147483648 is refused by the range test
    // instead of wrapping round.
    int64_t wide = 0;
    if (!parseInt64(text, wide) || wide < INT32_MIN || wide > INT32_MAX)
        return false;
    out = int32_t(wide);
    return true;
}

bool parseUInt32(std::string_view text, uint32_t &out)
{
    int64_t wide = 0;
    if (!parseInt64(text, wide) || wide < 0 || wide > UINT32_MAX)
        return false;
    out = uint32_t(wide);
    return true;
}

// A decimal floating-point text: optional sign, digits with an optional point, optional exponent.
bool parseDoubleText(std::string_view text, double &out)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    // Digits are counted on both sides of the point: "5." and ".5" pass, while "." or a lone sign
    // does not. Checking the grammar by hand also keeps out the words "inf" and "nan", which
    // std::from_chars would accept.
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++exponentDigits;
        if (exponentDigits == 0)
            return false;
    }
    if (i != text.size())
        return false;
    std::string_view body = text.front() == '+' ? text.substr(1) : text;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
    // std::from_chars stores no result for a value out of range, while strtod gives the nearest
    // one: "1e400" becomes infinity and "1e-400" becomes zero, and neither counts as an error.
    if (ec == std::errc::result_out_of_range) {
        out = std::strtod(std::string(body).c_str(), nullptr);
        return true;
    }
    return ec == std::errc() && end == body.data() + body.size();
}

// Any double text, the words Infinity, -Infinity and NaN included.
bool parseDoubleWrapper(std::string_view text, double &out)
{
    if (text == "Infinity" || text == "+Infinity") {
        out = HUGE_VAL;
        return true;
    }
    if (text == "-Infinity") {
        out = -HUGE_VAL;
        return true;
    }
    if (text == "NaN" || text == "-NaN") {
        out = std::nan("");
        return true;
    }
    return parseDoubleText(text, out);
}

bool parseObjectId(std::string_view text, bson_oid_t &out)
{
    if (text.size() != 24 || !std::all_of(text.begin(), text.end(), [](char c) { return isHex(char32_t(c)); }))
        return false;
    // Two hex digits make one byte, the high half first: "5f" gives 5 * 16 + 15 = 95.
    for (int i = 0; i < 12; ++i)
        out.bytes[i] = uint8_t(hexValue(char32_t(text[2 * i])) * 16 + hexValue(char32_t(text[2 * i + 1])));
    return true;
}

bool parseUuid(std::string_view text, uint8_t out[16])
{
    if (text.size() != 36)
        return false;
    int byte = 0;
    for (std::size_t i = 0; i < 36;) {
        // The hyphens stand at fixed places and each group between them has an even number of
        // digits. The pair read below therefore never straddles a hyphen, and i + 1 stays within
        // the 36 characters. The output may be partly filled when the function fails.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        if (!isHex(char32_t(text[i])) || !isHex(char32_t(text[i + 1])))
            return false;
        out[byte++] = uint8_t(hexValue(char32_t(text[i])) * 16 + hexValue(char32_t(text[i + 1])));
        i += 2;
    }
    return byte == 16;
}

bool base64Decode(std::string_view text, std::string &out)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        uint32_t chunk = 0;
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding may stand only in the last group and only in its third or fourth place.
                // Once it has begun, another letter in the group is refused below.
                if (i + 4 != text.size() || k < 2)
                    return false;
                ++padding;
                chunk <<= 6;
                continue;
            }
            if (padding > 0)
                return false;
            const auto at = alphabet.find(c);
            if (at == std::string_view::npos)
                return false;
            chunk = (chunk << 6) | uint32_t(at);
        }
        // Four letters carry 24 bits, and each padding sign takes one byte away. "QQ==" holds 16
        // twice, and the first eight of those bits are 0x41, the single byte "A"; the four bits
        // left over are ignored. An empty text gives empty bytes and succeeds.
        out += char((chunk >> 16) & 0xFF);
        if (padding < 2)
            out += char((chunk >> 8) & 0xFF);
        if (padding < 1)
            out += char(chunk & 0xFF);
    }
    return true;
}

std::string base64Encode(const uint8_t *data, std::size_t size)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        // Missing bytes of the last group count as zero bits, and their letters are replaced by
        // "=": the single byte 0x41 becomes "QQ==", which base64Decode turns back into the same
        // byte.
        uint32_t chunk = uint32_t(data[i]) << 16;
        if (i + 1 < size)
            chunk |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < size)
            chunk |= data[i + 2];
        out += alphabet[(chunk >> 18) & 63];
        out += alphabet[(chunk >> 12) & 63];
        out += i + 1 < size ? alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < size ? alphabet[chunk & 63] : '=';
    }
    return out;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // The year is counted from March, so that a leap day falls at its end and the month lengths
    // follow one formula. January and February belong to the year before: 1970-01-01 becomes year
    // 1969, day 306.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A Gregorian cycle of 400 years has 146097 days, and 719468 is the count at 1970-01-01. For
    // that date, 4 * 146097 + 135080 - 719468 gives 0.
    return era * 146097 + int64_t(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d)
{
    z += 719468;
    // The division rounds towards minus infinity, so that days before the first cycle get a
    // negative era and a day within the cycle that is not negative. The remaining steps undo
    // daysFromCivil and have to change together with it.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

} // namespace

// ---- dates and decimals ----

bool parseDate(std::string_view text, int64_t &millis)
{
    // Checks the bounds before it reads, so the conditions below may ask for digits past the end
    // of a short text. Direct accesses such as text[4] come only after a test that proves the
    // length.
    auto digits = [&](std::size_t at, std::size_t count, int &out) {
        if (at + count > text.size())
            return false;
        out = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int year = 0, month = 0, day = 0;
    if (!digits(0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day))
        return false;
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1])
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The table allows 29 days in February, and this test takes the day away outside leap years:
    // 2000-02-29 passes, 2100-02-29 does not.
    if (month == 2 && day == 29 && !leap)
        return false;
    const int64_t days = daysFromCivil(year, unsigned(month), unsigned(day));
    // A date alone means midnight UTC. With a time, the seconds and a zone are both required.
    if (text.size() == 10) {
        millis = days * 86400000;
        return true;
    }
    int hour = 0, minute = 0, second = 0;
    if (text[10] != 'T' || !digits(11, 2, hour) || text.size() < 19 || text[13] != ':' || !digits(14, 2, minute) ||
        text[16] != ':' || !digits(17, 2, second) || hour > 23 || minute > 59 || second > 59)
        return false;
    std::size_t at = 19;
    int fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        int scale = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits after the third are read but dropped, not rounded, and the loop below fills
            // up missing ones: ".5" gives 500 and ".1239" gives 123. A point without digits is
            // refused.
            if (scale < 3) {
                fraction = fraction * 10 + (text[at] - '0');
                ++scale;
            }
            ++at;
        }
        if (at == start)
            return false;
        while (scale++ < 3)
            fraction *= 10;
    }
    int64_t offsetMinutes = 0;
    if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
        // UTC
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        int oh = 0, om = 0;
        if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om) || oh > 23 || om > 59)
            return false;
        offsetMinutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
    } else {
        return false;
    }
    // The offset is subtracted to reach UTC: 02:00 at "+02:00" is midnight. The fraction is added
    // even before 1970, so 1969-12-31T23:59:59.500Z gives -1000 + 500 = -500.
    millis = ((days * 86400 + hour * 3600 + minute * 60 + second) - offsetMinutes * 60) * 1000 + fraction;
    return true;
}

std::string formatDate(int64_t millis)
{
    int64_t days = millis / 86400000;
    int64_t rest = millis % 86400000;
    // C++ division rounds towards zero, so a moment before 1970 has to borrow a day: -1 becomes
    // day -1 with 86399999 milliseconds, which prints as 1969-12-31T23:59:59.999Z.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rest / 3600000, rest / 60000 % 60,
                       rest / 1000 % 60, rest % 1000);
}

bool parseDecimal(std::string_view text, bson_decimal128_t &out)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int64_t exponent = 0;
    std::string_view coefficientText = text;
    if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
        const std::string_view exponentText = text.substr(e + 1);
        std::string_view digitsPart = exponentText;
        if (!digitsPart.empty() && (digitsPart.front() == '+' || digitsPart.front() == '-'))
            digitsPart.remove_prefix(1);
        // Six exponent digits are far more than the range test below admits, and they keep the
        // arithmetic on the exponent from overflowing.
        if (digitsPart.empty() || digitsPart.size() > 6 ||
            !std::all_of(digitsPart.begin(), digitsPart.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            !parseInt64(exponentText, exponent))
            return false;
        coefficientText = text.substr(0, e);
    }
    std::string coefficient(coefficientText);
    if (const auto dot = coefficient.find('.'); dot != std::string::npos) {
        // Each digit after the point lowers the exponent by one. "1.50" becomes the coefficient
        // 150 with exponent -2, and its last zero is kept, as Decimal128 tells 1.50 from 1.5. A
        // second point stays in the text and fails the digit test.
        exponent -= int64_t(coefficient.size() - dot - 1);
        coefficient.erase(dot, 1);
    }
    const auto first = coefficient.find_first_not_of('0');
    coefficient = first == std::string::npos ? std::string() : coefficient.substr(first);
    if (!std::all_of(coefficient.begin(), coefficient.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // The limits apply to the number as it will be stored, after leading zeros are removed and the
    // point is worked into the exponent. A coefficient of more than 34 digits is refused, not
    // rounded.
    if (coefficient.size() > 34 || exponent < -6176 || exponent > 6111)
        return false;
    unsigned __int128 value = 0;
    for (char c : coefficient)
        value = value * 10 + unsigned(c - '0');
    const auto high = uint64_t(value >> 64);
    out.low = uint64_t(value);
    // The sign takes the top bit, the exponent is stored with 6176 added, and the coefficient
    // fills the lower 113 bits. 34 digits stay below 2^113, so the mask cuts nothing off.
    out.high = (negative ? (uint64_t(1) << 63) : 0) | (uint64_t(exponent + 6176) << 49) | (high & ((uint64_t(1) << 49) - 1));
    return true;
}

std::string decimalText(const bson_decimal128_t &value)
{
    const uint64_t hi = value.high;
    const bool negative = (hi >> 63) & 1;
    const unsigned combination = (hi >> 58) & 0x1F;
    if (combination == 0x1E)
        return negative ? "-Infinity" : "Infinity";
    if (combination == 0x1F)
        return "NaN";
    int64_t biased = 0;
    unsigned __int128 coefficient = 0;
    // When both of these bits are set, the exponent sits two bits lower and the coefficient would
    // exceed 34 digits. Such an encoding counts as zero, so the coefficient stays 0 and only the
    // exponent is read.
    if (((hi >> 61) & 3) != 3) {
        biased = int64_t((hi >> 49) & 0x3FFF);
        coefficient = (static_cast<unsigned __int128>(hi & ((uint64_t(1) << 49) - 1)) << 64) | value.low;
    } else {
        biased = int64_t((hi >> 47) & 0x3FFF);
    }
    std::string digits;
    if (coefficient == 0)
        digits = "0";
    while (coefficient > 0) {
        digits += char('0' + int(coefficient % 10));
        coefficient /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    const int64_t exponent = biased - 6176;
    const int64_t adjusted = exponent + int64_t(digits.size()) - 1;
    std::string out = negative ? "-" : "";
    // Plain notation is used while the exponent is not positive and the first digit stands no
    // further than six places behind the point. Coefficient 150 with exponent -2 gives "1.50", 5
    // with exponent -5 gives "0.00005", and 1 with exponent 3 goes on to "1E+3".
    if (exponent <= 0 && adjusted >= -6) {
        if (exponent == 0)
            return out + digits;
        const int64_t n = exponent + int64_t(digits.size());
        if (n > 0)
            return out + digits.substr(0, std::size_t(n)) + "." + digits.substr(std::size_t(n));
        return out + "0." + std::string(std::size_t(-n), '0') + digits;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1)
        out += "." + digits.substr(1);
    out += "E";
    if (adjusted >= 0)
        out += "+";
    return out + std::to_string(adjusted);
}

// ---- reader ----

namespace {

// Recursive-descent reader that builds BSON while it reads. Each reading method starts at the
// current position, moves past what it has taken and returns false on failure. A false without an
// error set means that libbson refused the value, and readOne supplies a general message for that
// case. Comments and blanks are accepted between tokens, and the position may end up past the
// text, so atEnd has to be asked before a scalar is read.
class Reader {
public:
    explicit Reader(std::u32string scalars) : m_s(std::move(scalars)) {}

    std::size_t position() const { return m_pos; }
    bool atEnd() const { return m_pos >= m_s.size(); }
    std::optional<ParseError> error;

    void skipBlanks()
    {
        while (m_pos < m_s.size()) {
            const char32_t c = m_s[m_pos];
            if (u_isUWhiteSpace(UChar32(c))) {
                ++m_pos;
            } else if (c == '/' && m_pos + 1 < m_s.size() && m_s[m_pos + 1] == '/') {
                while (m_pos < m_s.size() && m_s[m_pos] != '\n')
                    ++m_pos;
            } else if (c == '/' && m_pos + 1 < m_s.size() && m_s[m_pos + 1] == '*') {
                std::size_t at = m_pos + 2;
                while (at + 1 < m_s.size() && !(m_s[at] == '*' && m_s[at + 1] == '/'))
                    ++at;
                // Unclosed: the position ends past the text, where only its end is found.
                m_pos = at + 2;
            } else {
                return;
            }
        }
    }

    // Reads one value and appends it to `parent` under `key`. False after setting `error`.
    bool readValue(bson_t *parent, const std::string &key, int depth)
    {
        skipBlanks();
        if (atEnd())
            return fail("valore mancante", m_pos);
        const char32_t c = m_s[m_pos];
        if (c == '"' || c == '\'') {
            std::string text;
            if (!readString(text))
                return false;
            return bson_append_utf8(parent, key.data(), int(key.size()), text.data(), int(text.size()));
        }
        // skipBlanks has already consumed comments, so a slash found here opens a regular
        // expression.
        if (c == '/')
            return readRegex(parent, key);
        if (c == '[')
            return readArray(parent, key, depth + 1);
        if (c == '{')
            return readDocument(parent, key, depth + 1);
        if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))
            return readNumber(parent, key);
        const std::size_t start = m_pos;
        std::string word = readIdentifier();
        if (word == "true" || word == "false")
            return bson_append_bool(parent, key.data(), int(key.size()), word == "true");
        if (word == "null" || word == "undefined")
            return bson_append_null(parent, key.data(), int(key.size()));
        if (word == "NaN")
            return bson_append_double(parent, key.data(), int(key.size()), std::nan(""));
        if (word == "Infinity")
            return bson_append_double(parent, key.data(), int(key.size()), HUGE_VAL);
        if (word.empty()) {
            std::string shown;
            appendUTF8(shown, c);
            return fail("carattere inatteso «" + shown + "»", start);
        }
        // "new" is only skipped: new ObjectId() and ObjectId() take the same path through
        // readCall.
        if (word == "new") {
            skipBlanks();
            word = readIdentifier();
        }
        return readCall(word, parent, key, depth + 1);
    }

private:
    std::u32string m_s;
    std::size_t m_pos = 0;

    bool fail(std::string message, std::size_t offset)
    {
        // The first error is kept, because it lies closest to the cause; a later failure on the
        // way out does not replace it. Returning false lets callers write "return fail(...)".
        if (!error)
            error = ParseError{std::move(message), offset};
        return false;
    }

    bool checkDepth(int depth)
    {
        // Arrays, documents and calls each pass on a depth one greater than their own, so this
        // limit bounds the recursion and with it the use of the stack.
        if (depth > maxNesting)
            return fail(fmt::format("annidamento oltre {} livelli", maxNesting), m_pos);
        return true;
    }

    bool expect(char32_t c)
    {
        skipBlanks();
        if (atEnd() || m_s[m_pos] != c) {
            std::string shown;
            appendUTF8(shown, c);
            return fail("atteso «" + shown + "»", m_pos);
        }
        ++m_pos;
        return true;
    }

    static bool isIdentifierScalar(char32_t c)
    {
        // "$" and "." belong to names, so that {$set: 1} and {a.b: 1} read without quotes. A
        // hyphen does not, and a key that contains one has to be quoted.
        if (c == '$' || c == '.' || c == '_')
            return true;
        return u_isUAlphabetic(UChar32(c)) || u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    }

    std::string readIdentifier()
    {
        if (atEnd())
            return {};
        const std::size_t start = m_pos;
        while (m_pos < m_s.size() && isIdentifierScalar(m_s[m_pos]))
            ++m_pos;
        return encodeUtf8(std::u32string_view(m_s).substr(start, m_pos - start));
    }

    bool readString(std::string &out)
    {
        // Expects the position on the opening quote, single or double. Only the same kind closes
        // the string, so the other kind may stand inside it without an escape.
        const char32_t quote = m_s[m_pos++];
        std::u32string text;
        while (true) {
            if (atEnd())
                return fail("stringa non chiusa", m_s.size());
            const char32_t c = m_s[m_pos++];
            if (c == quote)
                break;
            if (c != '\\') {
                text += c;
                continue;
            }
            if (atEnd())
                return fail("stringa non chiusa", m_s.size());
            const char32_t e = m_s[m_pos++];
            switch (e) {
            case 'b': text += U'\b'; break;
            case 'f': text += U'\f'; break;
            case 'n': text += U'\n'; break;
            case 'r': text += U'\r'; break;
            case 't': text += U'\t'; break;
            case 'u': {
                if (m_pos + 4 > m_s.size())
                    return fail("sequenza \\u non valida", m_pos);
                char32_t code = 0;
                for (int k = 0; k < 4; ++k) {
                    if (!isHex(m_s[m_pos + k]))
                        return fail("sequenza \\u non valida", m_pos);
                    code = code * 16 + char32_t(hexValue(m_s[m_pos + k]));
                }
                m_pos += 4;
                if (!(code >= 0xD800 && code <= 0xDFFF))
                    text += code;
                break;
            }
            // An escaped character without a meaning of its own stands for itself, which covers
            // quotes, the backslash and the slash.
            default: text += e;
            }
        }
        out = encodeUtf8(text);
        return true;
    }

    bool readNumber(bson_t *parent, const std::string &key)
    {
        static constexpr std::u32string_view chars = U"+-0123456789.eE";
        const std::size_t start = m_pos;
        // Takes every character that could belong to a number and judges the token afterwards, so
        // "1-2" is reported as one bad number and not as 1 followed by stray text.
        while (m_pos < m_s.size() && chars.find(m_s[m_pos]) != std::u32string_view::npos)
            ++m_pos;
        const std::string token = encodeUtf8(std::u32string_view(m_s).substr(start, m_pos - start));
        const int keyLength = int(key.size());
        // The spelling decides the type: 1 becomes int32, 2147483648 int64 and 1.0 a double. An
        // integer too large for 64 bits, such as 9223372036854775808, falls through to the double
        // as well.
        if (token.find_first_of(".eE") == std::string::npos) {
            int64_t integer = 0;
            if (parseInt64(token, integer)) {
                if (integer >= INT32_MIN && integer <= INT32_MAX)
                    return bson_append_int32(parent, key.data(), keyLength, int32_t(integer));
                return bson_append_int64(parent, key.data(), keyLength, integer);
            }
        }
        double number = 0;
        if (parseDoubleText(token, number))
            return bson_append_double(parent, key.data(), keyLength, number);
        return fail("numero non valido «" + token + "»", m_pos);
    }

    bool readRegex(bson_t *parent, const std::string &key)
    {
        ++m_pos;
        std::u32string pattern;
        while (true) {
            if (atEnd())
                return fail("espressione regolare non chiusa", m_s.size());
            const char32_t c = m_s[m_pos++];
            if (c == '/')
                break;
            pattern += c;
            // The character after a backslash is taken together with it, so "\/" does not end the
            // pattern. Both remain in the text, since the escape belongs to the expression.
            if (c == '\\') {
                if (atEnd())
                    return fail("espressione regolare non chiusa", m_s.size());
                pattern += m_s[m_pos++];
            }
        }
        std::string options;
        while (m_pos < m_s.size() && std::u32string_view(U"imxsul").find(m_s[m_pos]) != std::u32string_view::npos)
            options += char(m_s[m_pos++]);
        // BSON stores the options in alphabetical order: "/a/mi" is kept with "im".
        std::sort(options.begin(), options.end());
        const std::string text = encodeUtf8(pattern);
        if (!appendRegex(parent, key, text, options))
            return fail("espressione regolare con il carattere NUL", m_pos);
        return true;
    }

    static bool appendRegex(bson_t *parent, const std::string &key, const std::string &pattern,
                            const std::string &options)
    {
        // BSON keeps the pattern as a C string; one holding a NUL cannot be stored.
        if (pattern.find('\0') != std::string::npos || options.find('\0') != std::string::npos)
            return false;
        return bson_append_regex_w_len(parent, key.data(), int(key.size()), pattern.data(), int(pattern.size()),
                                       options.c_str());
    }

    bool readArray(bson_t *parent, const std::string &key, int depth)
    {
        if (!checkDepth(depth))
            return false;
        ++m_pos;
        bson_t child;
        // The child writes into the parent's own buffer, so the parent must not be used until
        // bson_append_array_end. That call is made after a failed element too, which leaves the
        // parent fit to be destroyed.
        if (!bson_append_array_begin(parent, key.data(), int(key.size()), &child))
            return fail("documento troppo grande", m_pos);
        std::size_t index = 0;
        skipBlanks();
        bool ok = true;
        if (!atEnd() && m_s[m_pos] == ']') {
            ++m_pos;
        } else {
            while (true) {
                if (!readValue(&child, std::to_string(index++), depth)) {
                    ok = false;
                    break;
                }
                skipBlanks();
                if (!atEnd() && m_s[m_pos] == ',') {
                    ++m_pos;
                    // A comma before the closing bracket is allowed: [1, 2,] has two elements.
                    skipBlanks();
                    if (!atEnd() && m_s[m_pos] == ']') {
                        ++m_pos;
                        break;
                    }
                    continue;
                }
                ok = expect(']');
                break;
            }
        }
        bson_append_array_end(parent, &child);
        return ok;
    }

    bool readDocument(bson_t *parent, const std::string &key, int depth)
    {
        if (!checkDepth(depth))
            return false;
        ++m_pos;
        // The members go into a separate document first, because only the finished object shows
        // whether it is a wrapper such as {"$oid": …} or an ordinary document. A wrapper whose
        // content does not parse is kept as an ordinary document and raises no error.
        bson_t child = BSON_INITIALIZER;
        const bool ok = readMembers(&child, depth);
        if (ok && !appendWrapper(parent, key, &child))
            bson_append_document(parent, key.data(), int(key.size()), &child);
        bson_destroy(&child);
        return ok;
    }

    bool readMembers(bson_t *doc, int depth)
    {
        skipBlanks();
        if (!atEnd() && m_s[m_pos] == '}') {
            ++m_pos;
            return true;
        }
        // Members are appended in the order of the text, and a repeated key is not merged, so both
        // pairs stay in the document. A trailing comma is accepted as in arrays.
        while (true) {
            skipBlanks();
            std::string key;
            const std::size_t keyStart = m_pos;
            if (!atEnd() && (m_s[m_pos] == '"' || m_s[m_pos] == '\'')) {
                if (!readString(key))
                    return false;
                // BSON keys end at a NUL byte.
                if (key.find('\0') != std::string::npos)
                    return fail("chiave con il carattere NUL", keyStart);
            } else {
                key = readIdentifier();
                if (key.empty())
                    return fail("chiave mancante", m_pos);
            }
            if (!expect(':') || !readValue(doc, key, depth))
                return false;
            skipBlanks();
            if (!atEnd() && m_s[m_pos] == ',') {
                ++m_pos;
                skipBlanks();
                if (!atEnd() && m_s[m_pos] == '}') {
                    ++m_pos;
                    return true;
                }
                continue;
            }
            return expect('}');
        }
    }

    // The one-pair "$…" forms of Extended JSON; false leaves the document as it is.
    static bool appendWrapper(bson_t *parent, const std::string &key, const bson_t *doc)
    {
        // A wrapper consists of a single pair here, so an object that holds "$oid" beside another
        // key stays a document.
        if (bson_count_keys(doc) != 1)
            return false;
        bson_iter_t it;
        if (!bson_iter_init(&it, doc) || !bson_iter_next(&it))
            return false;
        const std::string_view name(bson_iter_key(&it), bson_iter_key_len(&it));
        if (name.empty() || name.front() != '$')
            return false;
        const char *k = key.data();
        const int kl = int(key.size());
        const bson_type_t type = bson_iter_type(&it);
        auto stringValue = [&]() -> std::optional<std::string_view> {
            if (type != BSON_TYPE_UTF8)
                return std::nullopt;
            uint32_t length = 0;
            const char *text = bson_iter_utf8(&it, &length);
            return std::string_view(text, length);
        };
        if (name == "$oid") {
            bson_oid_t oid;
            const auto text = stringValue();
            return text && parseObjectId(*text, oid) && bson_append_oid(parent, k, kl, &oid);
        }
        if (name == "$date") {
            int64_t millis = 0;
            if (const auto text = stringValue())
                return parseDate(*text, millis) && bson_append_date_time(parent, k, kl, millis);
            // Inner objects are read before outer ones, so {"$date": {"$numberLong": "5"}} arrives
            // here with its inner part already turned into an int64. A plain number of
            // milliseconds takes the same way.
            if (type == BSON_TYPE_INT64 || type == BSON_TYPE_INT32)
                return bson_append_date_time(parent, k, kl, type == BSON_TYPE_INT64 ? bson_iter_int64(&it)
                                                                                    : bson_iter_int32(&it));
            if (type == BSON_TYPE_DOCUMENT) {
                bson_iter_t inner;
                if (!bson_iter_recurse(&it, &inner) || !bson_iter_next(&inner) ||
                    std::string_view(bson_iter_key(&inner)) != "$numberLong" ||
                    bson_iter_type(&inner) != BSON_TYPE_UTF8)
                    return false;
                uint32_t length = 0;
                const char *text = bson_iter_utf8(&inner, &length);
                bson_iter_t extra = inner;
                if (bson_iter_next(&extra))
                    return false;
                return parseInt64(std::string_view(text, length), millis) &&
                       bson_append_date_time(parent, k, kl, millis);
            }
            return false;
        }
        if (name == "$numberLong") {
            int64_t value = 0;
            const auto text = stringValue();
            return text && parseInt64(*text, value) && bson_append_int64(parent, k, kl, value);
        }
        if (name == "$numberInt") {
            int32_t value = 0;
            const auto text = stringValue();
            return text && parseInt32(*text, value) && bson_append_int32(parent, k, kl, value);
        }
        if (name == "$numberDouble") {
            double value = 0;
            const auto text = stringValue();
            return text && parseDoubleWrapper(*text, value) && bson_append_double(parent, k, kl, value);
        }
        if (name == "$numberDecimal") {
            // The wrapper also takes the three special values, so that a document holding one
            // reads back with its Decimal128 intact.
            bson_decimal128_t value;
            const auto text = stringValue();
            if (text && (*text == "NaN" || *text == "Infinity" || *text == "-Infinity"))
                return bson_decimal128_from_string(std::string(*text).c_str(), &value) &&
                       bson_append_decimal128(parent, k, kl, &value);
            return text && parseDecimal(*text, value) && bson_append_decimal128(parent, k, kl, &value);
        }
        if (name == "$uuid") {
            uint8_t bytes[16];
            const auto text = stringValue();
            return text && parseUuid(*text, bytes) && bson_append_binary(parent, k, kl, BSON_SUBTYPE_UUID, bytes, 16);
        }
        // Any value is accepted beside $minKey and $maxKey; only the name counts.
        if (name == "$minKey")
            return bson_append_minkey(parent, k, kl);
        if (name == "$maxKey")
            return bson_append_maxkey(parent, k, kl);
        // The remaining wrappers hold an object. This also lets a query operator such as {"$gt":
        // 5} go back unchanged and stay a document.
        if (type != BSON_TYPE_DOCUMENT)
            return false;
        bson_iter_t inner;
        if (!bson_iter_recurse(&it, &inner))
            return false;
        auto field = [&](const char *wanted, bson_iter_t &out) {
            // bson_iter_find only moves forward, so each search starts from a fresh copy of the
            // iterator; the fields may then stand in either order.
            bson_iter_t copy = inner;
            return bson_iter_find(&copy, wanted) && ((out = copy), true);
        };
        auto fieldText = [&](const char *wanted) -> std::optional<std::string> {
            bson_iter_t f;
            if (!field(wanted, f) || bson_iter_type(&f) != BSON_TYPE_UTF8)
                return std::nullopt;
            uint32_t length = 0;
            const char *text = bson_iter_utf8(&f, &length);
            return std::string(text, length);
        };
        if (name == "$binary") {
            const auto encoded = fieldText("base64");
            std::string bytes;
            if (!encoded || !base64Decode(*encoded, bytes))
                return false;
            // The subtype is hexadecimal here, so "80" means 128. If it is absent or is not one or
            // two hex digits, it stays 0, the generic subtype; the check also keeps std::stoul
            // from throwing.
            unsigned subtype = 0;
            if (const auto sub = fieldText("subType")) {
                if (!sub->empty() && sub->size() <= 2 &&
                    std::all_of(sub->begin(), sub->end(), [](char c) { return isHex(char32_t(c)); }))
                    subtype = unsigned(std::stoul(*sub, nullptr, 16));
            }
            return bson_append_binary(parent, k, kl, bson_subtype_t(subtype),
                                      reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()));
        }
        if (name == "$timestamp") {
            auto part = [&](const char *wanted) -> uint32_t {
                bson_iter_t f;
                if (!field(wanted, f))
                    return 0;
                // readNumber stores numbers above 2147483647 as int64, so the upper half of the
                // unsigned 32-bit range arrives in this form. A missing part counts as 0.
                if (bson_iter_type(&f) == BSON_TYPE_INT64)
                    return uint32_t(uint64_t(bson_iter_int64(&f)));
                if (bson_iter_type(&f) == BSON_TYPE_INT32)
                    return uint32_t(bson_iter_int32(&f));
                return 0;
            };
            return bson_append_timestamp(parent, k, kl, part("t"), part("i"));
        }
        if (name == "$regularExpression") {
            const auto pattern = fieldText("pattern");
            if (!pattern)
                return false;
            // The options may be left out, but the pattern may not; without it the object stays a
            // document.
            return appendRegex(parent, key, *pattern, fieldText("options").value_or(std::string()));
        }
        return false;
    }

    // Gives an argument back as text, so that NumberLong(5) and NumberLong("5") go through the
    // same parser. An absent argument, or one that is neither a string nor a number, gives an
    // empty text.
    std::string argumentText(const bson_t *args, int index) const
    {
        bson_iter_t it;
        const std::string key = std::to_string(index);
        if (!bson_iter_init_find(&it, args, key.c_str()))
            return {};
        switch (bson_iter_type(&it)) {
        case BSON_TYPE_UTF8: {
            uint32_t length = 0;
            const char *text = bson_iter_utf8(&it, &length);
            return std::string(text, length);
        }
        case BSON_TYPE_INT32: return std::to_string(bson_iter_int32(&it));
        case BSON_TYPE_INT64: return std::to_string(bson_iter_int64(&it));
        case BSON_TYPE_DOUBLE: {
            bson_value_t v{};
            v.value_type = BSON_TYPE_DOUBLE;
            v.value.v_double = bson_iter_double(&it);
            return render(v, Style::compact);
        }
        default: return {};
        }
    }

    bool readCall(const std::string &name, bson_t *parent, const std::string &key, int depth)
    {
        if (!checkDepth(depth) || !expect('('))
            return false;
        // The arguments are collected like array elements under the keys "0", "1" and so on, which
        // is how argumentText finds them. They go through readValue, so a call may stand inside
        // another; unlike in an array, a comma before the closing parenthesis is an error.
        bson_t args = BSON_INITIALIZER;
        int count = 0;
        skipBlanks();
        bool ok = true;
        if (!atEnd() && m_s[m_pos] == ')') {
            ++m_pos;
        } else {
            while (true) {
                if (!readValue(&args, std::to_string(count++), depth)) {
                    ok = false;
                    break;
                }
                skipBlanks();
                if (!atEnd() && m_s[m_pos] == ',') {
                    ++m_pos;
                    continue;
                }
                ok = expect(')');
                break;
            }
        }
        if (ok)
            ok = dispatchCall(name, &args, count, parent, key);
        bson_destroy(&args);
        return ok;
    }

    bool dispatchCall(const std::string &name, const bson_t *args, int count, bson_t *parent, const std::string &key)
    {
        const char *k = key.data();
        const int kl = int(key.size());
        // The closing parenthesis has been read by now, so errors about an argument point just
        // behind the call.
        const std::size_t at = m_pos;
        const std::string first = argumentText(args, 0);
        const bool hasFirst = count > 0 && [&] {
            bson_iter_t it;
            if (!bson_iter_init_find(&it, args, "0"))
                return false;
            const bson_type_t t = bson_iter_type(&it);
            return t == BSON_TYPE_UTF8 || t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE;
        }();
        if (name == "ObjectId") {
            bson_oid_t oid;
            if (count == 0) {
                // ObjectId() without an argument makes a new id, so reading the same text twice
                // gives different values.
                bson_oid_init(&oid, nullptr);
                return bson_append_oid(parent, k, kl, &oid);
            }
            if (!parseObjectId(first, oid))
                return fail("ObjectId non valido", at);
            return bson_append_oid(parent, k, kl, &oid);
        }
        if (name == "ISODate" || name == "Date") {
            // ISODate() and Date() without an argument stand for the current time, in
            // milliseconds.
            if (!hasFirst) {
                timeval now{};
                bson_gettimeofday(&now);
                return bson_append_date_time(parent, k, kl, int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000);
            }
            int64_t millis = 0;
            if (!parseDate(first, millis))
                return fail("data non valida «" + first + "»", at);
            return bson_append_date_time(parent, k, kl, millis);
        }
        if (name == "NumberLong") {
            int64_t value = 0;
            if (!parseInt64(first, value))
                return fail("NumberLong", at);
            return bson_append_int64(parent, k, kl, value);
        }
        if (name == "NumberInt") {
            int32_t value = 0;
            if (!parseInt32(first, value))
                return fail("NumberInt", at);
            return bson_append_int32(parent, k, kl, value);
        }
        if (name == "NumberDecimal" || name == "Decimal128") {
            bson_decimal128_t value;
            if (!parseDecimal(first, value))
                return fail("NumberDecimal", at);
            return bson_append_decimal128(parent, k, kl, &value);
        }
        if (name == "UUID") {
            uint8_t bytes[16];
            if (!parseUuid(first, bytes))
                return fail("UUID", at);
            return bson_append_binary(parent, k, kl, BSON_SUBTYPE_UUID, bytes, 16);
        }
        if (name == "Timestamp") {
            uint32_t t = 0, i = 0;
            // Both parts are required and must lie between 0 and 4294967295; here a missing one is
            // an error, unlike in the $timestamp wrapper.
            if (!parseUInt32(first, t) || !parseUInt32(argumentText(args, 1), i))
                return fail("Timestamp", at);
            return bson_append_timestamp(parent, k, kl, t, i);
        }
        if (name == "BinData") {
            std::string bytes;
            // The base64 text is the second argument and the subtype the first. The subtype is
            // decimal, unlike in $binary, and becomes 0 when it lies outside 0 to 255.
            if (!base64Decode(argumentText(args, 1), bytes))
                return fail("BinData", at);
            int64_t subtype = 0;
            if (!parseInt64(first, subtype) || subtype < 0 || subtype > 255)
                subtype = 0;
            return bson_append_binary(parent, k, kl, bson_subtype_t(subtype),
                                      reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()));
        }
        return fail("funzione sconosciuta «" + name + "»", at);
    }
};

// Reads one value from `scalars` into a holder document under the key "".
std::optional<ParseError> readOne(std::u32string scalars, bson_t *holder)
{
    Reader reader(std::move(scalars));
    if (!reader.readValue(holder, std::string(), 0))
        return reader.error.value_or(ParseError{"valore non rappresentabile in BSON", reader.position()});
    reader.skipBlanks();
    // Only blanks and comments may follow the value, so a second object after the first is refused
    // instead of being dropped silently.
    if (!reader.atEnd())
        return ParseError{"testo in eccesso dopo il valore", reader.position()};
    return std::nullopt;
}

} // namespace

Result<BsonDocument, ParseError> parseDocument(std::string_view text)
{
    std::u32string scalars = decodeUtf8(text);
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && u_isUWhiteSpace(UChar32(scalars[begin])))
        ++begin;
    while (end > begin && u_isUWhiteSpace(UChar32(scalars[end - 1])))
        --end;
    // Blank text counts as the empty document, so an input left empty is no error. parseValue has
    // no such rule and reports a missing value.
    if (begin == end)
        return BsonDocument();
    bson_t holder = BSON_INITIALIZER;
    if (auto error = readOne(scalars.substr(begin, end - begin), &holder)) {
        bson_destroy(&holder);
        return unexpected(std::move(*error));
    }
    bson_iter_t it;
    // Besides arrays and scalars this refuses a top-level wrapper: {"$oid": …} with a valid id has
    // become an ObjectId and is no document any more.
    if (!bson_iter_init(&it, &holder) || !bson_iter_next(&it) || bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
        bson_destroy(&holder);
        return unexpected(ParseError{"serve un oggetto { … }", 0});
    }
    uint32_t length = 0;
    const uint8_t *data = nullptr;
    bson_iter_document(&it, &length, &data);
    bson_t view;
    bson_init_static(&view, data, length);
    // The view only points into the holder's buffer, so the copy has to be made before the holder
    // is destroyed.
    BsonDocument result(&view);
    bson_destroy(&holder);
    return result;
}

Result<BsonValue, ParseError> parseValue(std::string_view text)
{
    bson_t holder = BSON_INITIALIZER;
    if (auto error = readOne(decodeUtf8(text), &holder)) {
        bson_destroy(&holder);
        return unexpected(std::move(*error));
    }
    bson_iter_t it;
    bson_iter_init(&it, &holder);
    bson_iter_next(&it);
    // The value seen through the iterator may point into the holder, so it too is copied before
    // the holder goes.
    BsonValue result(*bson_iter_value(&it));
    bson_destroy(&holder);
    return result;
}

// ---- writer ----

namespace {

// Characters an editor would show as something else or not at all, or change as it reads its text
// back (a no-break space as a space, a line or paragraph separator as a line end): written as
// escapes, so that the text reads back into the same bytes.
bool writtenAsEscape(char32_t c)
{
    // Every code point here is at most 0xFFFF and none is a surrogate, so one escape of four hex
    // digits is enough and shortSequenceAt needs to decode only two and three bytes. A range added
    // above 0xFFFF would need changes in both places.
    return (c >= 0x80 && c <= 0xa0) || c == 0xad || c == 0x61c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202f) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

// The code point of the UTF-8 sequence of two or three bytes at `at`, and its length; none for
// anything else (a longer or broken sequence is copied as it is).
std::optional<std::pair<char32_t, std::size_t>> shortSequenceAt(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // The lead byte gives the upper bits and each further byte six more: C2 A0 gives 2 * 64 + 32 =
    // 0xA0, the no-break space.
    if ((lead & 0xe0) == 0xc0 && at + 1 < text.size() && (byte(at + 1) & 0xc0) == 0x80)
        return std::pair{char32_t(((lead & 0x1f) << 6) | (byte(at + 1) & 0x3f)), std::size_t(2)};
    if ((lead & 0xf0) == 0xe0 && at + 2 < text.size() && (byte(at + 1) & 0xc0) == 0x80 &&
        (byte(at + 2) & 0xc0) == 0x80)
        return std::pair{char32_t(((lead & 0x0f) << 12) | ((byte(at + 1) & 0x3f) << 6) | (byte(at + 2) & 0x3f)),
                         std::size_t(3)};
    return std::nullopt;
}

} // namespace

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{:04x}", unsigned(static_cast<unsigned char>(c)));
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                // The length decides between replacing, escaping and copying. The last two move
                // the index to the final byte of the sequence, since the loop itself adds one; a
                // broken byte is passed over alone.
                const std::size_t length = utf8SequenceLength(text, i);
                const auto sequence = shortSequenceAt(text, i);
                if (length == 0) {
                    // A byte that is not UTF-8 is written as the U+FFFD the reader reads it as, so
                    // that the text is UTF-8 and no editor changes it on the way back; the stored
                    // bytes are kept by the edit's merge, not by the text.
                    out += "\\ufffd";
                } else if (sequence && writtenAsEscape(sequence->first)) {
                    out += fmt::format("\\u{:04x}", unsigned(sequence->first));
                    i += sequence->second - 1;
                } else {
                    out.append(text.substr(i, length));
                    i += length - 1;
                }
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

namespace {

std::string doubleText(double value, Style style)
{
    if (std::isnan(value))
        return style == Style::shell ? "NaN" : R"({"$numberDouble": "NaN"})";
    if (std::isinf(value)) {
        if (style == Style::shell)
            return value > 0 ? "Infinity" : "-Infinity";
        return value > 0 ? R"({"$numberDouble": "Infinity"})" : R"({"$numberDouble": "-Infinity"})";
    }
    // The one decimal keeps the type: 5 is written as "5.0", which readNumber takes as a double,
    // whereas "5" would come back as an int32.
    if (std::floor(value) == value && std::fabs(value) < 1e15)
        return fmt::format("{:.1f}", value);
    // Shortest round-trip text; an integral value this large goes in exponent form, so that the
    // text always holds a point or an exponent.
    char buffer[64];
    // From 1e15 on, the plain shortest form could be a bare row of digits that reads back as an
    // integer, so the exponent is forced: 1e15 becomes "1e+15".
    const bool integral = std::floor(value) == value;
    const auto [end, ec] = integral ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific)
                                    : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

std::string hexText(const uint8_t *data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string uuidText(const uint8_t *data)
{
    const std::string hex = hexText(data, 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string renderIter(const bson_iter_t &iter, Style style, int level);

std::string renderContainer(const bson_t &doc, Style style, int level, bool isArray)
{
    bson_iter_t it;
    if (!bson_iter_init(&it, &doc))
        return isArray ? "[]" : "{}";
    // The members are rendered first and joined afterwards, so that an empty container stays "{}"
    // or "[]" on one line even in the pretty style.
    std::vector<std::string> members;
    while (bson_iter_next(&it)) {
        std::string member;
        if (!isArray)
            member = quoted(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it))) + ": ";
        member += renderIter(it, style, level + 1);
        members.push_back(std::move(member));
    }
    const char open = isArray ? '[' : '{';
    const char close = isArray ? ']' : '}';
    if (members.empty())
        return {open, close};
    std::string out(1, open);
    if (style == Style::pretty) {
        // The indent is two blanks per level: at level 1 the members get four and the closing
        // bracket two. The opening bracket gets none, because it follows the key that the caller
        // has written.
        const std::string prefix(std::size_t(2 * (level + 1)), ' ');
        for (std::size_t i = 0; i < members.size(); ++i)
            out += (i ? ",\n" : "\n") + prefix + members[i];
        out += "\n" + std::string(std::size_t(2 * level), ' ') + close;
    } else {
        for (std::size_t i = 0; i < members.size(); ++i)
            out += (i ? ", " : "") + members[i];
        out += close;
    }
    return out;
}

std::string renderIter(const bson_iter_t &iter, Style style, int level)
{
    const bson_type_t type = bson_iter_type(&iter);
    // Nested containers are rendered straight from the bytes behind the iterator, and only other
    // types go on to render. A container whose bytes libbson cannot open is shown as empty.
    if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
        uint32_t length = 0;
        const uint8_t *data = nullptr;
        if (type == BSON_TYPE_DOCUMENT)
            bson_iter_document(&iter, &length, &data);
        else
            bson_iter_array(&iter, &length, &data);
        bson_t view;
        if (!bson_init_static(&view, data, length))
            return type == BSON_TYPE_ARRAY ? "[]" : "{}";
        return renderContainer(view, style, level, type == BSON_TYPE_ARRAY);
    }
    if (type == BSON_TYPE_CODEWSCOPE) {
        uint32_t codeLength = 0, scopeLength = 0;
        const uint8_t *scope = nullptr;
        const char *code = bson_iter_codewscope(&iter, &codeLength, &scopeLength, &scope);
        bson_t view;
        std::string scopeText = "{}";
        if (bson_init_static(&view, scope, scopeLength))
            scopeText = renderContainer(view, style, level, false);
        return R"({"$code": )" + quoted(std::string_view(code, codeLength)) + R"(, "$scope": )" + scopeText + "}";
    }
    // bson_iter_value fills a slot inside the iterator, hence the cast. Callers must therefore
    // pass an iterator that is not itself const, and the result is used at once, before the
    // iterator moves.
    return render(*bson_iter_value(const_cast<bson_iter_t *>(&iter)), style, level);
}

} // namespace

std::string render(const bson_value_t &value, Style style, int level)
{
    const bool shell = style == Style::shell;
    switch (value.value_type) {
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
        bson_t view;
        const auto &doc = value.value.v_doc;
        if (!bson_init_static(&view, doc.data, doc.data_len))
            return value.value_type == BSON_TYPE_ARRAY ? "[]" : "{}";
        return renderContainer(view, style, level, value.value_type == BSON_TYPE_ARRAY);
    }
    case BSON_TYPE_UTF8: return quoted(std::string_view(value.value.v_utf8.str, value.value.v_utf8.len));
    case BSON_TYPE_INT32: return std::to_string(value.value.v_int32);
    case BSON_TYPE_INT64: {
        const int64_t v = value.value.v_int64;
        // A small int64 written as plain digits would read back as an int32, so 5 becomes
        // {"$numberLong": "5"}. 5000000000 needs no wrapper, as readNumber already stores it as
        // int64. The shell style prints the digits alone.
        if (!shell && v >= INT32_MIN && v <= INT32_MAX)
            return fmt::format(R"({{"$numberLong": "{}"}})", v);
        return std::to_string(v);
    }
    case BSON_TYPE_DOUBLE: return doubleText(value.value.v_double, style);
    case BSON_TYPE_BOOL: return value.value.v_bool ? "true" : "false";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_OID: {
        const std::string hex = hexText(value.value.v_oid.bytes, 12);
        return shell ? "ObjectId('" + hex + "')" : R"({"$oid": ")" + hex + "\"}";
    }
    case BSON_TYPE_DATE_TIME: {
        // A date outside the years 0000-9999 has no ISO-8601 text that reads back: milliseconds.
        constexpr int64_t first = -62167219200000, last = 253402300799999;
        const int64_t millis = value.value.v_datetime;
        if (millis < first || millis > last)
            return shell ? fmt::format("new Date({})", millis)
                         : fmt::format(R"({{"$date": {{"$numberLong": "{}"}}}})", millis);
        const std::string text = formatDate(millis);
        return shell ? "ISODate('" + text + "')" : R"({"$date": ")" + text + "\"}";
    }
    case BSON_TYPE_BINARY: {
        const auto &bin = value.value.v_binary;
        // The UUID form is used only for 16 bytes, as parseUuid takes no other length; data of
        // another size with that subtype keeps its bytes in the general form.
        if (bin.subtype == BSON_SUBTYPE_UUID && bin.data_len == 16) {
            const std::string text = uuidText(bin.data);
            return shell ? "UUID('" + text + "')" : R"({"$uuid": ")" + text + "\"}";
        }
        const std::string b64 = base64Encode(bin.data, bin.data_len);
        if (shell)
            return fmt::format("BinData({}, '{}')", unsigned(bin.subtype), b64);
        return fmt::format(R"({{"$binary": {{"base64": "{}", "subType": "{:02x}"}}}})", b64, unsigned(bin.subtype));
    }
    case BSON_TYPE_DECIMAL128: {
        const std::string text = decimalText(value.value.v_decimal128);
        return shell ? "NumberDecimal('" + text + "')" : R"({"$numberDecimal": ")" + text + "\"}";
    }
    case BSON_TYPE_TIMESTAMP: {
        const auto &ts = value.value.v_timestamp;
        return shell ? fmt::format("Timestamp({}, {})", ts.timestamp, ts.increment)
                     : fmt::format(R"({{"$timestamp": {{"t": {}, "i": {}}}}})", ts.timestamp, ts.increment);
    }
    case BSON_TYPE_REGEX: {
        // Absent strings count as empty, because building a std::string from null is not allowed.
        const char *pattern = value.value.v_regex.regex ? value.value.v_regex.regex : "";
        const char *options = value.value.v_regex.options ? value.value.v_regex.options : "";
        if (shell)
            return std::string("/") + pattern + "/" + options;
        return R"({"$regularExpression": {"pattern": )" + quoted(pattern) + R"(, "options": ")" + options + "\"}}";
    }
    case BSON_TYPE_MINKEY: return R"({"$minKey": 1})";
    case BSON_TYPE_MAXKEY: return R"({"$maxKey": 1})";
    case BSON_TYPE_CODE:
        return R"({"$code": )" + quoted(std::string_view(value.value.v_code.code, value.value.v_code.code_len)) + "}";
    case BSON_TYPE_CODEWSCOPE: {
        bson_t view;
        std::string scopeText = "{}";
        if (bson_init_static(&view, value.value.v_codewscope.scope_data, value.value.v_codewscope.scope_len))
            scopeText = renderContainer(view, style, level, false);
        return R"({"$code": )" +
               quoted(std::string_view(value.value.v_codewscope.code, value.value.v_codewscope.code_len)) +
               R"(, "$scope": )" + scopeText + "}";
    }
    // A type without a form of its own is shown as a quoted note, such as "BSON di tipo 0x06",
    // which keeps the surrounding text well formed but does not read back as the value.
    default: return quoted(fmt::format("BSON di tipo 0x{:02x}", unsigned(value.value_type)));
    }
}

std::string render(const bson_t &document, Style style, int level, bool isArray)
{
    return renderContainer(document, style, level, isArray);
}

std::string render(const BsonDocument &document, Style style, int level)
{
    return renderContainer(*document.get(), style, level, document.isArray());
}

DocumentRow documentRow(const bson_t &document)
{
    DocumentRow row;
    bson_iter_t it;
    if (!bson_iter_init(&it, &document))
        return row;
    bool hasId = false;
    while (bson_iter_next(&it)) {
        std::string key(bson_iter_key(&it), bson_iter_key_len(&it));
        std::string text = renderIter(it, Style::shell, 0);
        // The first _id is used. It is rendered a second time in the compact style, uncut and with
        // its type spelled out, whereas the text in the fields is the shell form and may be
        // shortened.
        if (!hasId && key == "_id") {
            hasId = true;
            row.idJSON = renderIter(it, Style::compact, 0);
        }
        // With a repeated key the map keeps the last text, while the order list names the key each
        // time. The key is moved into that list only after the map has used it.
        row.fields[key] = DocumentRow::fieldText(text);
        row.fieldOrder.push_back(std::move(key));
    }
    row.json = renderContainer(document, Style::pretty, 0, false);
    // The bytes are copied with their length, since BSON contains NUL bytes, and the row stays
    // valid after the document is freed.
    row.bson.assign(reinterpret_cast<const char *>(bson_get_data(&document)), document.len);
    return row;
}

} // namespace extjson
} // namespace pelmar
