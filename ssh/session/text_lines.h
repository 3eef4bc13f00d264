// Lines of ssh's output and of configuration files: split at every line break (LF, CR, CRLF, VT,
// FF, NEL, LS, PS), empty lines dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

std::vector<std::string> nonEmptyLines(std::string_view text);

} // namespace pelmar
