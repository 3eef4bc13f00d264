// WireEndpoint: where a wire connection goes, a TCP host and port or a unix-domain socket path.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pelmar {

struct WireEndpoint {
    enum class Kind { tcp, unixSocket };

    Kind kind = Kind::tcp;
    std::string host; // tcp: a host name or an IP literal (IPv6 without brackets)
    int port = 0;     // tcp
    std::string path; // unixSocket

    static WireEndpoint tcp(std::string host, int port) { return {Kind::tcp, std::move(host), port, {}}; }
    static WireEndpoint unixSocket(std::string path) { return {Kind::unixSocket, {}, 0, std::move(path)}; }

    bool isTCP() const { return kind == Kind::tcp; }
    bool isUnixSocket() const { return kind == Kind::unixSocket; }

    // "host:port" for tcp (an IPv6 host without brackets), the path for a unix socket.
    std::string description() const;

    bool operator==(const WireEndpoint &) const = default;
};

} // namespace pelmar

template <> struct std::hash<pelmar::WireEndpoint> {
    std::size_t operator()(const pelmar::WireEndpoint &endpoint) const noexcept;
};
