// Appending and stripping the schema member.
#include "sync/records/record_schema.h"

#include <charconv>

#include "core/base/unicode.h"

namespace pelmar::RecordSchema {

namespace {

// Writing and reading share this exact text, quotes and colon included; a change here would leave
// members already stored in place when read.
constexpr std::string_view key = "\"pelmarSchema\":";

} // namespace

std::string appending(std::string_view payload)
{
    if (payload.empty() || payload.back() != '}')
        return std::string(payload);
    const std::string member = std::string(key) + std::to_string(current) + "}";
    // Longer than "{}" means there are members, so a comma is needed: {"a":1} becomes
    // {"a":1,"pelmarSchema":1}, while {} becomes {"pelmarSchema":1}.
    if (payload.size() > 2)
        return std::string(payload.substr(0, payload.size() - 1)) + "," + member;
    return "{" + member;
}

Stripped stripping(std::string_view stored)
{
    const Stripped unchanged{std::string(stored), 0};
    if (stored.empty() || stored.back() != '}' || !isValidUTF8(stored))
        return unchanged;
    // The search runs from the end because the member is appended last; the same text earlier in
    // the payload is passed over.
    const auto at = stored.rfind(key);
    if (at == std::string_view::npos || at == 0)
        return unchanged;
    const std::string_view digits = stored.substr(at + key.size(), stored.size() - 1 - (at + key.size()));
    int schema = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), schema);
    // Everything between the key and the closing brace must be one integer, so a member followed
    // by others is left alone.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return unchanged;
    // The comma goes with the member, which gives back the bytes that appending() was given.
    const char before = stored[at - 1];
    if (before == ',')
        return {std::string(stored.substr(0, at - 1)) + "}", schema};
    if (before == '{')
        return {"{}", schema};
    return unchanged;
}

} // namespace pelmar::RecordSchema
