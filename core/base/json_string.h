// JSON string literals for the writers that build their JSON text as they go (result copies and
// the command-line output), without a document in between.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// The JSON string literal of UTF-8 text: quotation mark and backslash escaped, \n, \r, \t, \b and
// \f for those controls and \u00XX for the other ones below U+0020; every byte that starts no
// valid UTF-8 sequence is written as U+FFFD.
void appendJSONString(std::string &out, std::string_view text);
std::string jsonString(std::string_view text);

} // namespace pelmar
