// Number reading over the C library.
#include "core/query/text_rules.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

namespace pelmar::detail {

std::optional<double> readCNumber(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    unsigned char first = static_cast<unsigned char>(text.front());
    if (first == ' ' || (first >= '\t' && first <= '\r'))
        return std::nullopt; // strtod would skip leading blanks
    // Made once and kept for the life of the program; with it strtod_l takes '.' as the decimal
    // point whatever locale the process has set.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // A string_view need not end in NUL, which strtod_l needs: up to 63 bytes are copied to the
    // stack, longer texts to a string.
    char small[64];
    std::string large;
    const char *terminated;
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
        terminated = small;
    } else {
        large.assign(text);
        terminated = large.c_str();
    }
    if (std::strlen(terminated) != text.size())
        return std::nullopt; // an embedded NUL is an extra character
    char *end = nullptr;
    double value = strtod_l(terminated, &end, cLocale);
    // A partial read is refused: "12abc" stops at offset 2 of 5.
    if (end != terminated + text.size())
        return std::nullopt;
    return value;
}

} // namespace pelmar::detail
