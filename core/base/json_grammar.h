// Whether a text is JSON by the grammar alone: a number of any size or precision is valid (1e400,
// 1.10), which a parse into doubles would refuse or round.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelmar {

// One JSON value (RFC 8259) with blanks around it, nested at most `maxDepth` deep.
bool isJSONText(std::string_view text, std::size_t maxDepth = 256);

} // namespace pelmar
