// WireError: how a WireConnection operation fails: the connect (with the endpoint and the
// library's error), a socket or TLS failure on an open connection, or a ConnectionError
// (closed, time-out, protocol violation, certificate files).
#pragma once

#include <optional>
#include <variant>

#include "core/base/error.h"
#include "core/query/connection_error.h"
#include "core/session/session_error.h"
#include "drivers/wire/net_failure.h"
#include "drivers/wire/wire_endpoint.h"

namespace pelmar {

class WireError {
public:
    enum class Kind { connectFailed, net, connection };

    // The connect failed: "Impossibile raggiungere " + endpoint + ": " + the underlying text.
    static WireError connectFailed(WireEndpoint endpoint, NetFailure underlying);
    // A socket or TLS failure on an open connection (reset, TLS error, write error).
    static WireError net(NetFailure failure);
    static WireError connection(ConnectionError error);
    static WireError connectionClosed();
    static WireError timeout();
    static WireError protocolViolation(std::string reason);

    WireError(ConnectionError error) : m_value(std::move(error)) {}

    Kind kind() const;
    // connectFailed: the endpoint; otherwise absent.
    const WireEndpoint *endpoint() const;
    // connectFailed: the underlying failure; net: the failure; connection: absent.
    const NetFailure *netFailure() const;
    const ConnectionError *connectionError() const;
    bool isConnectionClosed() const;

    ErrorText text() const;
    bool operator==(const WireError &) const = default;

private:
    struct ConnectFailed {
        WireEndpoint endpoint;
        NetFailure underlying;
        bool operator==(const ConnectFailed &) const = default;
    };
    explicit WireError(ConnectFailed value) : m_value(std::move(value)) {}
    explicit WireError(NetFailure value) : m_value(std::move(value)) {}

    std::variant<ConnectFailed, NetFailure, ConnectionError> m_value;
};

// A failure inside a request that is not a server error poisons the connection; the transport's
// own errors never are server errors. Drivers give their error types an overload of this.
inline bool isServerError(const WireError &)
{
    return false;
}

// A transport failure as a session reports it: a ConnectionError stays one; a socket or TLS
// failure becomes an error with the transport's text ("Errore di rete: ...", "Impossibile
// raggiungere ..."). The connector's advice texts come from NetworkErrors, applied before this.
SessionError toSessionError(const WireError &error);

} // namespace pelmar
