// UTF-8 checks shared by the Redis readings and texts: strict validation and decoding with the
// replacement character for each maximal invalid subpart (the Unicode-recommended practice).
#pragma once

#include <string>
#include <string_view>

namespace pelmar::utf8 {

bool isValid(std::string_view bytes);
std::string decodeReplacingInvalid(std::string_view bytes);

} // namespace pelmar::utf8
