#include "core/process/shell_words.h"

namespace pelmar {

std::string shellQuoted(std::string_view text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

namespace {

bool isPlainWord(std::string_view word)
{
    if (word.empty())
        return false;
    for (const unsigned char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-_=+,./:%@").find(char(c)) != std::string_view::npos;
        if (!plain)
            return false;
    }
    return true;
}

} // namespace

std::string shellCommand(const std::vector<std::string> &arguments)
{
    std::string command;
    for (const auto &argument : arguments) {
        if (!command.empty())
            command += ' ';
        command += isPlainWord(argument) ? argument : shellQuoted(argument);
    }
    return command;
}

} // namespace pelmar
