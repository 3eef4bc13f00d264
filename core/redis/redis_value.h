// RedisValue: the value of one key as KeyValueSession::value reads it, one case per key type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pelmar {

struct RedisZSetMember {
    std::string member; // raw bytes
    std::string score;  // as the server sent it
    bool operator==(const RedisZSetMember &) const = default;
};

struct RedisHashField {
    std::string field; // raw bytes
    std::string value; // raw bytes
    bool operator==(const RedisHashField &) const = default;
};

struct RedisStreamEntry {
    std::string id;
    std::vector<std::pair<std::string, std::string>> fields; // raw bytes
    bool operator==(const RedisStreamEntry &) const = default;
};

struct RedisValue {
    struct String {
        std::string bytes;
        // The stored length when `bytes` holds only the start of the value.
        std::optional<std::uint64_t> wholeSize = std::nullopt;
        bool operator==(const String &) const = default;
    };
    struct List {
        std::vector<std::string> items; // in list order
        bool operator==(const List &) const = default;
    };
    struct Set {
        std::vector<std::string> members;
        bool operator==(const Set &) const = default;
    };
    struct ZSet {
        std::vector<RedisZSetMember> members;
        bool operator==(const ZSet &) const = default;
    };
    struct Hash {
        std::vector<RedisHashField> fields;
        bool operator==(const Hash &) const = default;
    };
    struct Stream {
        std::vector<RedisStreamEntry> entries;
        bool operator==(const Stream &) const = default;
    };
    // The key does not exist or has no readable type.
    struct None {
        bool operator==(const None &) const = default;
    };

    using Variant = std::variant<String, List, Set, ZSet, Hash, Stream, None>;

    Variant value = None{};

    RedisValue() = default;
    template <typename Case>
    requires std::is_constructible_v<Variant, Case> RedisValue(Case c) : value(std::move(c)) {}

    bool isNone() const { return std::holds_alternative<None>(value); }
    bool operator==(const RedisValue &) const = default;
};

} // namespace pelmar

template <> struct std::hash<pelmar::RedisValue> {
    std::size_t operator()(const pelmar::RedisValue &value) const noexcept;
};
