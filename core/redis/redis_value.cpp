// Hash of Redis key values, over every element.
#include "core/redis/redis_value.h"

#include "core/base/hash.h"

namespace {

void mixPairs(std::size_t &seed, const std::vector<std::pair<std::string, std::string>> &pairs)
{
    pelmar::hashCombine(seed, pairs.size());
    for (const auto &[first, second] : pairs) {
        pelmar::hashCombine(seed, first);
        pelmar::hashCombine(seed, second);
    }
}

} // namespace

std::size_t std::hash<pelmar::RedisValue>::operator()(const pelmar::RedisValue &value) const noexcept
{
    using V = pelmar::RedisValue;
    std::size_t seed = value.value.index();
    std::visit(
        [&seed](const auto &c) {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, V::String>) {
                pelmar::hashCombine(seed, c.bytes);
                pelmar::hashCombine(seed, c.wholeSize);
            } else if constexpr (std::is_same_v<Case, V::List>) {
                pelmar::hashCombine(seed, c.items);
            } else if constexpr (std::is_same_v<Case, V::Set>) {
                pelmar::hashCombine(seed, c.members);
            } else if constexpr (std::is_same_v<Case, V::ZSet>) {
                for (const auto &m : c.members) {
                    pelmar::hashCombine(seed, m.member);
                    pelmar::hashCombine(seed, m.score);
                }
            } else if constexpr (std::is_same_v<Case, V::Hash>) {
                for (const auto &f : c.fields) {
                    pelmar::hashCombine(seed, f.field);
                    pelmar::hashCombine(seed, f.value);
                }
            } else if constexpr (std::is_same_v<Case, V::Stream>) {
                for (const auto &entry : c.entries) {
                    pelmar::hashCombine(seed, entry.id);
                    mixPairs(seed, entry.fields);
                }
            }
        },
        value.value);
    return seed;
}
