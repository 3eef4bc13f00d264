// Field by field merge of one record edited on two computers: the payload the edit here started
// from, this computer's and the fetched one, each a JSON object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// A field changed on one side only takes that side's value; a field changed on both keeps this
// computer's (its edit goes on top of the fetched version). The compact JSON of the result, or
// nothing when one of the three is not an object.
std::optional<std::string> mergeRecordFields(std::string_view base, std::string_view local, std::string_view remote);
// Whether two payloads hold the same value for `key` (or both none).
bool sameRecordField(std::string_view a, std::string_view b, const std::string &key);

} // namespace pelmar
