// RedisReply: one reply of a Redis server as it was sent, and the convenience readings screens use.
// Byte strings (keys, bulk payloads, command words) are std::string holding raw bytes: Redis keys
// need not be valid UTF-8, so nothing here assumes they are text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmar {

class RedisReply {
public:
    enum class Kind { status, error, integer, bulk, array };

    // A null bulk string by default, so that a default-constructed reply is never mistaken for data.
    RedisReply() = default;

    static RedisReply status(std::string text);
    static RedisReply error(std::string message);
    static RedisReply integer(std::int64_t value);
    static RedisReply bulk(std::string bytes);
    static RedisReply nullBulk();
    static RedisReply array(std::vector<RedisReply> elements);
    // An array of which only the first elements were kept: `leftOut` more were sent and read past.
    static RedisReply cutArray(std::vector<RedisReply> kept, std::uint64_t leftOut);
    static RedisReply nullArray();

    Kind kind() const { return m_kind; }
    // True for the null bulk string and the null array.
    bool isNull() const { return m_null; }
    // The status text, the error message or the bulk bytes; empty for the other cases.
    const std::string &payload() const { return m_text; }
    // The integer of an integer reply; 0 otherwise.
    std::int64_t integerPayload() const { return m_integer; }

    // The status text; the integer in decimal; the bulk bytes as UTF-8 with invalid sequences
    // replaced by U+FFFD. Absent for a null bulk, an error and an array.
    std::optional<std::string> stringValue() const;
    // The integer; a bulk string holding a decimal number with an optional sign. Absent otherwise.
    std::optional<std::int64_t> integerValue() const;
    // The status text's bytes; the bulk bytes. Absent otherwise.
    std::optional<std::string> dataValue() const;
    // The array's elements; empty for a null array and for every other case.
    const std::vector<RedisReply> &elements() const { return m_elements; }
    // Elements the server sent after those kept (cutArray); 0 for a whole reply.
    std::uint64_t elementsLeftOut() const { return m_leftOut; }

    bool operator==(const RedisReply &) const = default;

private:
    // A reply that is not null.
    RedisReply(Kind kind, std::string text, std::int64_t integer = 0, std::vector<RedisReply> elements = {});

    Kind m_kind = Kind::bulk;
    bool m_null = true;
    std::string m_text;
    std::int64_t m_integer = 0;
    std::vector<RedisReply> m_elements;
    std::uint64_t m_leftOut = 0;
};

} // namespace pelmar

template <> struct std::hash<pelmar::RedisReply> {
    std::size_t operator()(const pelmar::RedisReply &reply) const noexcept;
};
