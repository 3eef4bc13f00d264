// Raw values and labels of the Redis key types.
#include "core/redis/redis_key.h"

#include "core/base/hash.h"
#include "core/base/raw_value.h"

namespace pelmar {

std::string_view rawValue(RedisKeyType type)
{
    switch (type) {
    case RedisKeyType::string: return "string";
    case RedisKeyType::list: return "list";
    case RedisKeyType::set: return "set";
    case RedisKeyType::zset: return "zset";
    case RedisKeyType::hash: return "hash";
    case RedisKeyType::stream: return "stream";
    case RedisKeyType::none: return "none";
    case RedisKeyType::unknown: return "unknown";
    }
    return {};
}

std::optional<RedisKeyType> redisKeyTypeFromRawValue(std::string_view raw)
{
    return enumFromRawValue<RedisKeyType>(allRedisKeyTypes, raw);
}

std::string_view label(RedisKeyType type)
{
    switch (type) {
    case RedisKeyType::string: return "String";
    case RedisKeyType::list: return "List";
    case RedisKeyType::set: return "Set";
    case RedisKeyType::zset: return "Sorted set";
    case RedisKeyType::hash: return "Hash";
    case RedisKeyType::stream: return "Stream";
    case RedisKeyType::none: return "Assente";
    case RedisKeyType::unknown: return "Sconosciuto";
    }
    return {};
}

} // namespace pelmar

std::size_t std::hash<pelmar::RedisKeyInfo>::operator()(const pelmar::RedisKeyInfo &info) const noexcept
{
    return pelmar::hashOf(info.key, static_cast<int>(info.type), info.ttl);
}
