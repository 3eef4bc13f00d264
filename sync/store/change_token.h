// CloudChangeToken: how far a reader has read one zone: the zone's incarnation and, per writing
// device, the last operation number read without a gap and how far that device's deletions had
// left the store when the token was made. Tokens are compared and stored only by
// the store and the engine; callers keep them as opaque values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

struct CloudChangeToken {
    std::string zoneIncarnation;
    std::map<std::string, std::uint64_t> seen; // device -> last operation number read
    // device -> the number below which its deletions had left the store then: a deletion gone
    // before a read from the start began never concerned a record that read brought, so only
    // those gone since count against what the token has not read.
    std::map<std::string, std::uint64_t> expired;

    std::uint64_t seenOf(const std::string &device) const;
    std::uint64_t expiredOf(const std::string &device) const;
    std::string encode() const;
    // No value for bytes that are not a token.
    static std::optional<CloudChangeToken> decode(std::string_view bytes);

    bool operator==(const CloudChangeToken &) const = default;
};

} // namespace pelmar
