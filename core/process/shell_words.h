// Commands for a POSIX shell built from argument lists: every outside value is one quoted word,
// so that no text taken from a server, a file or the user can change what the command runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// 'text', each ' written as '\'' : one word for a POSIX shell, whatever it holds.
std::string shellQuoted(std::string_view text);

// The arguments joined by spaces, each quoted unless it is made only of letters, digits and
// "-_=+,./:%@" (our own option words stay readable; anything else is one quoted word).
std::string shellCommand(const std::vector<std::string> &arguments);

} // namespace pelmar
