// Outside text (names from files, servers, links) made safe to show: every control character, every
// character that reorders or hides text (bidi embeddings, overrides and isolates, marks, zero
// widths, line and paragraph separators) written out as "<U+XXXX>", invalid UTF-8 as U+FFFD, and a
// bound on the length, cut in the middle so that both ends stay readable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar {

// True for a code point that is shown written out rather than as itself.
bool isHiddenOrReordering(char32_t code);

// The text as shown: hidden and reordering characters written out; at most `maxCharacters`
// characters (0: no bound), the middle replaced by "…" when longer.
std::string visibleText(std::string_view utf8, std::size_t maxCharacters = 0);

} // namespace pelmar
