// Reading the servers' spellings of non-finite numbers.
#include "core/query/non_finite.h"

#include <string>

namespace pelmar {

std::optional<std::string_view> nonFiniteSpelling(std::string_view text)
{
    if (text.size() < 3 || text.size() > 9)
        return std::nullopt;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const char first = char(text[0] | 0x20);
    if (first != 'i' && first != 'n')
        return std::nullopt;
    std::string word(text);
    for (char &c : word)
        c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (word == "inf" || word == "infinity")
        return negative ? negativeInfinityText : positiveInfinityText;
    // A NaN's sign bit says nothing a reader can keep.
    if (word == "nan")
        return notANumberText;
    return std::nullopt;
}

} // namespace pelmar
