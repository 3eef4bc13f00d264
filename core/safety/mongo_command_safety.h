// MongoCommandSafety: whether a MongoDB command document typed in the command pane writes or is
// dangerous. Judged by the command's name (its first key) in fixed lists; anything not listed as
// reading counts as a write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar::MongoCommandSafety {

// The first key of the command document (Extended JSON or shell form, quoted or bare); absent
// when the text does not begin with a document.
std::optional<std::string> commandName(std::string_view command);
bool isWrite(std::string_view command);
bool isDangerous(std::string_view command);

} // namespace pelmar::MongoCommandSafety
