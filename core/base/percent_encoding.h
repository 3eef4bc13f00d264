// Percent-encoding of URL components (RFC 3986): letters, digits and "-._~" stay as they are,
// every other byte becomes %XX with upper-case digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// `alsoPlain` names further characters to leave unencoded ("/" for a path).
std::string percentEncoded(std::string_view text, std::string_view alsoPlain = {});
// Decodes every %XX; a "%" without two hexadecimal digits after it gives absent.
std::optional<std::string> percentDecoded(std::string_view text);

} // namespace pelmar
