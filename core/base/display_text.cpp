// visibleText: one pass over the code points, then the middle cut on code point boundaries.
#include "core/base/display_text.h"

#include <cstdio>
#include <vector>

#include "core/base/utf8.h"

namespace pelmar {

bool isHiddenOrReordering(char32_t code)
{
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
        return true;
    switch (code) {
    case 0x00AD: // soft hyphen
    case 0x061C: // Arabic letter mark
    case 0x180E:
    case 0x2028: // line separator
    case 0x2029: // paragraph separator
    case 0x2060:
    case 0xFEFF:
        return true;
    default:
        break;
    }
    return (code >= 0x200B && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069) || (code >= 0xFFF9 && code <= 0xFFFB);
}

namespace {

// The code points of the text, an invalid sequence as U+FFFD.
std::vector<char32_t> codePoints(std::string_view utf8)
{
    std::vector<char32_t> codes;
    codes.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        const std::size_t length = utf8SequenceLength(utf8, at);
        if (length == 0) {
            codes.push_back(0xFFFD);
            ++at;
            continue;
        }
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[at + k]); };
        char32_t code = length == 1 ? byte(0) : length == 2 ? byte(0) & 0x1F : length == 3 ? byte(0) & 0x0F : byte(0) & 0x07;
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (byte(k) & 0x3F);
        codes.push_back(code);
        at += length;
    }
    return codes;
}

void appendShown(std::string &out, char32_t code)
{
    if (!isHiddenOrReordering(code)) {
        appendUTF8(out, code);
        return;
    }
    char written[16];
    std::snprintf(written, sizeof written, "<U+%04X>", static_cast<unsigned>(code));
    out += written;
}

} // namespace

std::string visibleText(std::string_view utf8, std::size_t maxCharacters)
{
    const std::vector<char32_t> codes = codePoints(utf8);
    std::string out;
    out.reserve(utf8.size());
    if (maxCharacters == 0 || codes.size() <= maxCharacters) {
        for (char32_t code : codes)
            appendShown(out, code);
        return out;
    }
    // The ellipsis takes one of the characters; the head keeps the extra one of an odd count.
    const std::size_t kept = maxCharacters > 1 ? maxCharacters - 1 : 0;
    const std::size_t head = (kept + 1) / 2;
    const std::size_t tail = kept - head;
    for (std::size_t i = 0; i < head; ++i)
        appendShown(out, codes[i]);
    out += "…";
    for (std::size_t i = codes.size() - tail; i < codes.size(); ++i)
        appendShown(out, codes[i]);
    return out;
}

} // namespace pelmar
