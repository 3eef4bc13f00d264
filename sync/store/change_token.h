// CloudChangeToken: how far a reader has read one zone: the zone's incarnation and, per writing
// device, the last operation number read without a gap. Tokens are compared and stored only by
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

    std::uint64_t seenOf(const std::string &device) const;
    std::string encode() const;
    // No value for bytes that are not a token.
    static std::optional<CloudChangeToken> decode(std::string_view bytes);

    bool operator==(const CloudChangeToken &) const = default;
};

} // namespace pelmar
