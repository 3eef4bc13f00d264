// The type and time to live of a Redis key, as the key list of the Redis workspace shows them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// Raw values are the words Redis answers to TYPE.
enum class RedisKeyType { string, list, set, zset, hash, stream, none, unknown };

inline constexpr std::array<RedisKeyType, 8> allRedisKeyTypes{
    RedisKeyType::string, RedisKeyType::list,   RedisKeyType::set,  RedisKeyType::zset,
    RedisKeyType::hash,   RedisKeyType::stream, RedisKeyType::none, RedisKeyType::unknown};

std::string_view rawValue(RedisKeyType type);
// The type of a TYPE answer; absent for any other word (the session then uses unknown).
std::optional<RedisKeyType> redisKeyTypeFromRawValue(std::string_view raw);
// The label the workspace shows ("String", ..., "Assente", "Sconosciuto").
std::string_view label(RedisKeyType type);

struct RedisKeyInfo {
    std::string key; // raw bytes
    RedisKeyType type = RedisKeyType::unknown;
    // The TTL answer: seconds to live, -1 without expiry, -2 when the key no longer exists.
    std::int64_t ttl = -1;

    // Identity for lists and selections.
    const std::string &id() const { return key; }
    bool operator==(const RedisKeyInfo &) const = default;
};

} // namespace pelmar

template <> struct std::hash<pelmar::RedisKeyInfo> {
    std::size_t operator()(const pelmar::RedisKeyInfo &info) const noexcept;
};
