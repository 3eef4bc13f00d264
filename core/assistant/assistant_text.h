// Small text rules the assistant's checks share: trimming Unicode white space or only spaces and
// tabs, and finding a word without regard to letter case.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// Trimmed of Unicode white space and line breaks at both ends.
std::string trimmedWhiteSpace(std::string_view text);
// Trimmed of spaces and tabs only.
std::string trimmedBlanks(std::string_view text);
// `word` occurs in `text`, letter case aside (case folding, not just ASCII).
bool containsIgnoringCase(std::string_view text, std::string_view word);

} // namespace pelmar
