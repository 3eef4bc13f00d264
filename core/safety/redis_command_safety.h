// RedisCommandSafety: whether a Redis or Valkey command typed in the console writes, is
// dangerous, or changes the state of the connection itself. Judged by fixed name lists; anything
// not listed as reading counts as a write.
#pragma once

#include <span>
#include <string>

namespace pelmar::RedisCommandSafety {

// The command as typed: the command name first, then its arguments.
bool isWrite(std::span<const std::string> words);
bool isDangerous(std::span<const std::string> words);

// Commands that change the connection rather than the data (database, user, protocol, reply
// mode, transaction or subscription state). The console must refuse them or resynchronise its
// session afterwards: the session's own requests rely on that state.
bool changesConnectionState(std::span<const std::string> words);

} // namespace pelmar::RedisCommandSafety
