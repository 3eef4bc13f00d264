// The shared text rules, over ICU's white-space property and the search folding of core/base.
#include "core/assistant/assistant_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/base/unicode.h"

namespace pelmar {

namespace {

// The code point that begins at `at`, and where the next one begins.
UChar32 codePointAt(std::string_view text, std::int32_t at, std::int32_t &next)
{
    UChar32 code = 0;
    next = at;
    // The macro moves `next` past the code point and sets a negative code for malformed UTF-8.
    U8_NEXT(text.data(), next, static_cast<std::int32_t>(text.size()), code);
    return code;
}

UChar32 codePointBefore(std::string_view text, std::int32_t end, std::int32_t &start)
{
    UChar32 code = 0;
    start = end;
    U8_PREV(text.data(), 0, start, code);
    return code;
}

// The sign test keeps malformed bytes from counting as white, so trimming stops at them and they
// stay in the text.
bool isWhite(UChar32 code) { return code >= 0 && (u_isUWhiteSpace(code) || code == 0x85); }

} // namespace

std::string trimmedWhiteSpace(std::string_view text)
{
    std::int32_t begin = 0;
    const auto size = static_cast<std::int32_t>(text.size());
    while (begin < size) {
        std::int32_t next = 0;
        if (!isWhite(codePointAt(text, begin, next)))
            break;
        begin = next;
    }
    std::int32_t end = size;
    // Stopping at `begin` makes an all-white text come out empty. For a space, U+00A0 (two bytes),
    // "a" and a space, begin reaches 3 and end drops from 5 to 4, leaving "a".
    while (end > begin) {
        std::int32_t start = 0;
        if (!isWhite(codePointBefore(text, end, start)))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string trimmedBlanks(std::string_view text)
{
    const auto begin = text.find_first_not_of(" \t");
    // Without this return, an empty or all-blank text would pass npos to substr, which throws.
    if (begin == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(" \t");
    // `end` is the last kept byte, hence the +1: " ab " has begin 1 and end 2, so two bytes are
    // kept.
    return std::string(text.substr(begin, end - begin + 1));
}

bool containsIgnoringCase(std::string_view text, std::string_view word)
{
    return searchContains(text, searchFolded(word));
}

} // namespace pelmar
