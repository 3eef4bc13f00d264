// RedisReply constructors and readings.
#include "core/redis/redis_reply.h"

#include <functional>

#include "core/base/ascii.h"
#include "core/base/hash.h"
#include "core/base/utf8.h"

namespace pelmar {

RedisReply::RedisReply(Kind kind, std::string text, std::int64_t integer, std::vector<RedisReply> elements)
    : m_kind(kind), m_null(false), m_text(std::move(text)), m_integer(integer), m_elements(std::move(elements))
{
}

RedisReply RedisReply::status(std::string text)
{
    return RedisReply(Kind::status, std::move(text));
}

RedisReply RedisReply::error(std::string message)
{
    return RedisReply(Kind::error, std::move(message));
}

RedisReply RedisReply::integer(std::int64_t value)
{
    return RedisReply(Kind::integer, {}, value);
}

RedisReply RedisReply::bulk(std::string bytes)
{
    return RedisReply(Kind::bulk, std::move(bytes));
}

RedisReply RedisReply::nullBulk()
{
    return RedisReply{};
}

RedisReply RedisReply::array(std::vector<RedisReply> elements)
{
    return RedisReply(Kind::array, {}, 0, std::move(elements));
}

RedisReply RedisReply::cutArray(std::vector<RedisReply> kept, std::uint64_t leftOut)
{
    RedisReply reply = array(std::move(kept));
    reply.m_leftOut = leftOut;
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
        return decodeUTF8ReplacingInvalid(m_text);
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
    pelmar::hashCombine(seed, reply.payload());
    pelmar::hashCombine(seed, reply.integerPayload());
    for (const pelmar::RedisReply &element : reply.elements())
        pelmar::hashCombine(seed, element);
    return seed;
}
