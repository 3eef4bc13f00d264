// Change tokens as compact JSON: {"zone": incarnation, "seen": {device: number}}.
#include "sync/store/change_token.h"

#include "core/base/json.h"
#include "sync/store/store_encoding.h"

namespace pelmar {

std::uint64_t CloudChangeToken::seenOf(const std::string &device) const
{
    auto found = seen.find(device);
    return found == seen.end() ? 0 : found->second;
}

std::string CloudChangeToken::encode() const
{
    Json devices = Json::object();
    for (const auto &[device, number] : seen)
        devices[device] = number;
    return compactJSON(Json{{"zone", zoneIncarnation}, {"seen", devices}});
}

std::optional<CloudChangeToken> CloudChangeToken::decode(std::string_view bytes)
{
    auto parsed = parseOutsideJSON(bytes, 4);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto zone = parsed->find("zone");
    auto seen = parsed->find("seen");
    if (zone == parsed->end() || !zone->is_string() || seen == parsed->end() || !seen->is_object())
        return std::nullopt;
    CloudChangeToken token;
    token.zoneIncarnation = zone->get<std::string>();
    for (const auto &[device, number] : seen->items()) {
        if (!StoreEncoding::isLowerHex(device, 32) || !number.is_number_unsigned())
            return std::nullopt;
        token.seen[device] = number.get<std::uint64_t>();
    }
    return token;
}

} // namespace pelmar
