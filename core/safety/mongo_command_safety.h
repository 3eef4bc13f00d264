// MongoCommandSafety: whether a MongoDB command document typed in the command pane writes or is
// dangerous. Judged by the command's name (its first key) in fixed lists; anything not listed as
// reading counts as a write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar::MongoCommandSafety {

// The first key of the command document as the session would send it (read by the Extended JSON
// reader: comments, quotes and escapes resolved), which MongoDB takes as the command; absent when
// the text does not read as a non-empty document.
std::optional<std::string> commandName(std::string_view command);
bool isWrite(std::string_view command);
bool isDangerous(std::string_view command);

} // namespace pelmar::MongoCommandSafety
