// UTF-8 decoding for the Redis readings and texts: the replacement character for each maximal
// invalid subpart (the Unicode-recommended practice). Validation is core/base/unicode.h's.
#pragma once

#include <string>
#include <string_view>

namespace pelmar::utf8 {

std::string decodeReplacingInvalid(std::string_view bytes);

} // namespace pelmar::utf8
