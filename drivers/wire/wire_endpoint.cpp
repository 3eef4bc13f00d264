// WireEndpoint text and hash.
#include "drivers/wire/wire_endpoint.h"

namespace pelmar {

// Derives an endpoint's text and its hash, each from just the fields that the endpoint's kind
// uses.
std::string WireEndpoint::description() const
{
    if (kind == Kind::unixSocket)
        return path;
    return host + ":" + std::to_string(port);
}

} // namespace pelmar

std::size_t std::hash<pelmar::WireEndpoint>::operator()(const pelmar::WireEndpoint &endpoint) const noexcept
{
    std::size_t seed = static_cast<std::size_t>(endpoint.kind);
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    // Fields of the other kind are left out. Endpoints that compare equal still hash equal, as
    // equality covers the kind and these fields too.
    if (endpoint.kind == pelmar::WireEndpoint::Kind::tcp) {
        mix(std::hash<std::string>{}(endpoint.host));
        mix(std::hash<int>{}(endpoint.port));
    } else {
        mix(std::hash<std::string>{}(endpoint.path));
    }
    return seed;
}
