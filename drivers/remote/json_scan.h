// The resumable JSON scanning steps of the streaming reply readers: each one looks at a buffer
// that may end in the middle of a value and says whether the value is complete, needs more of
// the body, is not JSON, or nests deeper than the readers allow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar::json_scan {

// Deeper nesting inside one value is refused: no reply of the engines we read nests this far.
inline constexpr std::size_t deepestNesting = 128;

enum class Scan { complete, incomplete, invalid, tooDeep };

// Inline: the readers call these for nearly every byte of a reply.
inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline std::size_t skipSpace(std::string_view text, std::size_t at)
{
    while (at < text.size() && isSpace(text[at]))
        ++at;
    return at;
}

// A string whose opening quote is before `at`; `end` is after its closing quote. `plain`: no
// escapes; `high`: bytes outside ASCII. A raw control byte is invalid.
Scan scanString(std::string_view text, std::size_t at, std::size_t &end, bool &plain, bool &high);

// What becomes of a \u escape of half a surrogate pair without its other half.
enum class LoneSurrogate { replaced, refused };

// The text between a string's quotes with its escapes resolved, appended to `out`; false on an
// escape JSON has not. A lone surrogate becomes U+FFFD, or makes the string refused as the
// general JSON parser refuses it.
bool decodeString(std::string_view raw, std::string &out, LoneSurrogate lone = LoneSurrogate::replaced);

// A number by JSON's grammar from `at` (which must hold a byte); `end` is after it. It is
// complete only once a byte after it has arrived.
Scan scanNumber(std::string_view text, std::size_t at, std::size_t &end);

// Any JSON value from `at` (which must hold a byte); `end` is after it. A number is complete
// only once a byte after it has arrived.
Scan scanValue(std::string_view text, std::size_t at, std::size_t &end);

// The elements of the JSON array `text` (a value already scanned whole), counted without building
// them: a list of a million columns is refused before it costs a parsed object each. Not an
// array: 0.
std::size_t arrayLength(std::string_view text);

} // namespace pelmar::json_scan
