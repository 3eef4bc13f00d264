// RedisReply constructors and readings.
#include "core/redis/redis_reply.h"

#include <functional>

#include "core/base/ascii.h"
#include "core/redis/utf8.h"

namespace pelmar {

RedisReply RedisReply::status(std::string text)
{
    RedisReply reply;
    reply.m_kind = Kind::status;
    reply.m_null = false;
    reply.m_text = std::move(text);
    return reply;
}

RedisReply RedisReply::error(std::string message)
{
    RedisReply reply;
    reply.m_kind = Kind::error;
    reply.m_null = false;
    reply.m_text = std::move(message);
    return reply;
}

RedisReply RedisReply::integer(std::int64_t value)
{
    RedisReply reply;
    reply.m_kind = Kind::integer;
    reply.m_null = false;
    reply.m_integer = value;
    return reply;
}

RedisReply RedisReply::bulk(std::string bytes)
{
    RedisReply reply;
    reply.m_kind = Kind::bulk;
    reply.m_null = false;
    reply.m_text = std::move(bytes);
    return reply;
}

RedisReply RedisReply::nullBulk()
{
    return RedisReply{};
}

RedisReply RedisReply::array(std::vector<RedisReply> elements)
{
    RedisReply reply;
    reply.m_kind = Kind::array;
    reply.m_null = false;
    reply.m_elements = std::move(elements);
    return reply;
}

RedisReply RedisReply::nullArray()
{
    RedisReply reply;
    reply.m_kind = Kind::array;
    return reply;
}

std::optional<std::string> RedisReply::stringValue() const
{
    switch (m_kind) {
    case Kind::status: return m_text;
    case Kind::integer: return std::to_string(m_integer);
    case Kind::bulk:
        if (m_null)
            return std::nullopt;
        return utf8::decodeReplacingInvalid(m_text);
    case Kind::error:
    case Kind::array: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int64_t> RedisReply::integerValue() const
{
    if (m_kind == Kind::integer)
        return m_integer;
    if (m_kind != Kind::bulk || m_null)
        return std::nullopt;
    return readDecimalInteger(m_text);
}

std::optional<std::string> RedisReply::dataValue() const
{
    if (m_kind == Kind::status || (m_kind == Kind::bulk && !m_null))
        return m_text;
    return std::nullopt;
}

} // namespace pelmar

std::size_t std::hash<pelmar::RedisReply>::operator()(const pelmar::RedisReply &reply) const noexcept
{
    std::size_t seed = static_cast<std::size_t>(reply.kind()) * 0x9e3779b97f4a7c15ULL + (reply.isNull() ? 1 : 0);
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(reply.payload()));
    mix(std::hash<std::int64_t>{}(reply.integerPayload()));
    for (const pelmar::RedisReply &element : reply.elements())
        mix((*this)(element));
    return seed;
}
