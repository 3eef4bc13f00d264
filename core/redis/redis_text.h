// RedisText: the text the Redis workspace shows for byte strings (key lists, value views) and for
// replies in the command console, numbered in the style of the Redis command-line client.
#pragma once

#include <cstdint>

#include <string>
#include <string_view>

#include "core/redis/redis_reply.h"

namespace pelmar::RedisText {

// The bytes as text when they are valid UTF-8 without control characters (tab, line feed and
// carriage return allowed); otherwise every byte outside 32..126, and every backslash, as \xNN.
std::string display(std::string_view bytes);

// The console text of a reply; indent (spaces) is empty at the top level, and only its width counts.
// An array shows at most `elementLimit` elements, then a line that counts the rest.
std::string render(const RedisReply &reply, std::string_view indent = {}, std::size_t elementLimit = SIZE_MAX);

} // namespace pelmar::RedisText
