// Text rules shared by the DDL planners.
#include "core/ddl/ddl_text.h"

#include <array>
#include <cctype>

namespace pelmar::ddltext {

std::string trimmed(std::string_view text)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && isSpace(text[start]))
        ++start;
    while (end > start && isSpace(text[end - 1]))
        --end;
    return std::string(text.substr(start, end - start));
}

std::string lowered(std::string_view text)
{
    std::string result(text);
    for (char &c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

bool isReferentialAction(std::string_view words)
{
    static constexpr std::array<std::string_view, 5> actions{"cascade", "set null", "set default", "restrict",
                                                             "no action"};
    const std::string lower = lowered(words);
    for (std::string_view action : actions)
        if (lower == action)
            return true;
    return false;
}

} // namespace pelmar::ddltext
