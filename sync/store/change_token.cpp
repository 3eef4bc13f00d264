// Change tokens as compact JSON: {"zone": incarnation, "seen": {device: number}}, with
// "expired": {device: number} when any device's deletions had left the store (a version that
// does not know it reads the token without it, and takes it for expired sooner).
#include "sync/store/change_token.h"

#include "core/base/json.h"
#include "sync/store/store_encoding.h"

namespace pelmar {

std::uint64_t CloudChangeToken::seenOf(const std::string &device) const
{
    auto found = seen.find(device);
    return found == seen.end() ? 0 : found->second;
}

std::uint64_t CloudChangeToken::expiredOf(const std::string &device) const
{
    auto found = expired.find(device);
    return found == expired.end() ? 0 : found->second;
}

namespace {

Json numbersJson(const std::map<std::string, std::uint64_t> &numbers)
{
    Json devices = Json::object();
    for (const auto &[device, number] : numbers)
        devices[device] = number;
    return devices;
}

bool readNumbers(const Json &object, std::map<std::string, std::uint64_t> &out)
{
    if (!object.is_object())
        return false;
    for (const auto &[device, number] : object.items()) {
        if (!StoreEncoding::isLowerHex(device, 32) || !number.is_number_unsigned())
            return false;
        out[device] = number.get<std::uint64_t>();
    }
    return true;
}

} // namespace

std::string CloudChangeToken::encode() const
{
    Json object{{"zone", zoneIncarnation}, {"seen", numbersJson(seen)}};
    if (!expired.empty())
        object["expired"] = numbersJson(expired);
    return compactJSON(object);
}

std::optional<CloudChangeToken> CloudChangeToken::decode(std::string_view bytes)
{
    auto parsed = parseOutsideJSON(bytes, 4);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto zone = parsed->find("zone");
    auto seen = parsed->find("seen");
    auto expired = parsed->find("expired");
    if (zone == parsed->end() || !zone->is_string() || seen == parsed->end())
        return std::nullopt;
    CloudChangeToken token;
    token.zoneIncarnation = zone->get<std::string>();
    if (!readNumbers(*seen, token.seen) || (expired != parsed->end() && !readNumbers(*expired, token.expired)))
        return std::nullopt;
    return token;
}

} // namespace pelmar
