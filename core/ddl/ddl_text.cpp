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

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isWordStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The position past a quoted run opened at `start` (doubled quotes stay inside), npos when it
// does not close.
std::size_t pastQuoted(std::string_view text, std::size_t start, char close)
{
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] != close)
            continue;
        if (close != ']' && i + 1 < text.size() && text[i + 1] == close) {
            ++i;
            continue;
        }
        return i + 1;
    }
    return std::string_view::npos;
}

bool isNumber(std::string_view text)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        i += 2;
        const std::size_t digits = i;
        while (i < text.size() && isHexDigit(text[i]))
            ++i;
        return i > digits && i == text.size();
    }
    std::size_t mantissa = 0;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
        ++mantissa;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++mantissa;
        }
    }
    if (mantissa == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        const std::size_t digits = i;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        if (i == digits)
            return false;
    }
    return i == text.size();
}

} // namespace

bool isPlainWord(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!isWordStart(c) && !isDigit(c))
            return false;
    return true;
}

bool isSingleSQLTerm(std::string_view text)
{
    if (text.empty())
        return false;
    if (isNumber(text))
        return true;
    if (text.front() == '\'' || text.front() == '"')
        return pastQuoted(text, 0, text.front()) == text.size();
    if (text.size() >= 3 && (text[0] == 'x' || text[0] == 'X') && text[1] == '\'') {
        if (text.back() != '\'')
            return false;
        for (std::size_t i = 2; i + 1 < text.size(); ++i)
            if (!isHexDigit(text[i]))
                return false;
        return true;
    }
    return isWordStart(text.front()) && isPlainWord(text);
}

bool isWhollyParenthesised(std::string_view text)
{
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        return false;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const std::size_t past = pastQuoted(text, i, c == '[' ? ']' : c);
            if (past == std::string_view::npos)
                return false;
            i = past - 1;
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0)
                return false;
            if (--depth == 0)
                return i + 1 == text.size();
        }
    }
    return false;
}

} // namespace pelmar::ddltext
