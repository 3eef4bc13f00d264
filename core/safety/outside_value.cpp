// Values from outside: the rules for file names, command arguments, ssh names and ports.
#include "core/safety/outside_value.h"

namespace pelmar::OutsideValue {

namespace {

// A backslash stays allowed: "DOMAIN\\user" is how Windows servers name domain users.
constexpr std::string_view shellSpecial = " \t'\"$`;&|<>(){}*?!#~,";

// Puts the label between guillemets inside the Italian refusal texts below; the label goes in as
// given, unchecked.
std::string quotedLabel(std::string_view label)
{
    return "«" + std::string(label) + "»";
}

} // namespace

bool hasControlOrLineBreak(std::string_view value)
{
    // Works on UTF-8 bytes, not on decoded characters. The size tests before each lookahead keep a
    // sequence cut off at the end of the value from being read past it.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        // NEL (U+0085) is C2 85 in UTF-8; C2 before another byte is an ordinary character, such as
        // C2 AB for «.
        if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x85)
            return true;
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so the third byte decides.
        if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(value[i + 2]) == 0xA8 || static_cast<unsigned char>(value[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

bool isPlainFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           isSafeArgument(name);
}

bool isSafeArgument(std::string_view value)
{
    return (value.empty() || value.front() != '-') && !hasControlOrLineBreak(value);
}

bool isSafeSSHName(std::string_view name)
{
    return !name.empty() && isSafeArgument(name) && name.find_first_of(shellSpecial) == std::string_view::npos;
}

bool isSafeJumpList(std::string_view list)
{
    if (list.empty())
        return false;
    // The loop ends inside its body, at the first bad hop or after the last one. An empty hop
    // fails as an empty name, so "a,,b" and "a," are both refused.
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        const std::string_view hop =
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!isSafeSSHName(hop))
            return false;
        // The whole hop can pass while its host does not: "user@-x" starts with "u", but the host
        // "-x" would start with a dash. "user@" fails here too, on an empty host.
        if (const std::size_t at = hop.rfind('@'); at != std::string_view::npos && !isSafeSSHName(hop.substr(at + 1)))
            return false;
        if (comma == std::string_view::npos)
            return true;
        start = comma + 1;
    }
}

bool isValidPort(std::int64_t port)
{
    return port >= 1 && port <= 65535;
}

std::optional<std::string> argumentProblem(std::string_view value, std::string_view label)
{
    if (!value.empty() && value.front() == '-')
        return "Il campo " + quotedLabel(label) + " inizia con «-».";
    if (hasControlOrLineBreak(value))
        return "Il campo " + quotedLabel(label) + " contiene caratteri di controllo o un a capo.";
    return std::nullopt;
}

std::optional<std::string> sshNameProblem(std::string_view value, std::string_view label)
{
    // Goes first for the more specific text; it lets an empty value through, which the next test
    // reports.
    if (auto problem = argumentProblem(value, label))
        return problem;
    if (value.empty())
        return "Il campo " + quotedLabel(label) + " è vuoto.";
    if (value.find_first_of(shellSpecial) != std::string_view::npos)
        return "Il campo " + quotedLabel(label) + " contiene spazi o caratteri speciali della shell.";
    return std::nullopt;
}

std::optional<std::string> jumpListProblem(std::string_view list, std::string_view label)
{
    if (isSafeJumpList(list))
        return std::nullopt;
    // A single name gets the exact reason. "user@-x" passes as a whole name, finds no reason here
    // and falls to the general text below.
    if (list.find(',') == std::string_view::npos)
        if (auto problem = sshNameProblem(list, label))
            return problem;
    return "Il campo " + quotedLabel(label) + " contiene un passaggio che non è un nome valido per SSH.";
}

std::optional<std::string> portProblem(const std::optional<std::int64_t> &port, std::string_view label)
{
    // An absent port passes: the field was left unset.
    if (port && !isValidPort(*port))
        return "Il campo " + quotedLabel(label) + " non è una porta tra 1 e 65535.";
    return std::nullopt;
}

std::optional<std::string> folderPathProblem(std::string_view path, bool relativeAllowed)
{
    if (hasControlOrLineBreak(path))
        return "Il percorso contiene caratteri di controllo o un a capo.";
    // Counts bytes, so an accented letter in UTF-8 weighs two.
    if (path.size() > 4096)
        return "Il percorso è più lungo di 4096 byte.";
    // The empty test also guards front(); with relativeAllowed an empty path passes.
    if (!relativeAllowed && (path.empty() || path.front() != '/'))
        return "Il percorso deve cominciare con «/» o con «~».";
    return std::nullopt;
}

} // namespace pelmar::OutsideValue
