// The byte encodings of the cloud store's files: strict Base64 (standard alphabet, padded),
// lower-case hexadecimal SHA-256 digests, random identities.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace pelmar::StoreEncoding {

std::string base64(std::string_view bytes);
// The same text, added to the end of `out`.
void appendBase64(std::string &out, std::string_view bytes);
// No value for text outside the alphabet, misplaced padding or a length that is not a multiple
// of four.
std::optional<std::string> fromBase64(std::string_view text);
// Empty only without OpenSSL, which the sync pass and the share stores check before they start.
std::string sha256Hex(std::string_view bytes);
// `bytes` random bytes from OpenSSL's generator as lower-case hexadecimal; without it, its error.
Result<std::string, Error> randomHex(std::size_t bytes);
bool isLowerHex(std::string_view text, std::size_t length);

} // namespace pelmar::StoreEncoding
