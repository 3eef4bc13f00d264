// WireError constructors, accessors and user text.
#include "drivers/wire/wire_error.h"

namespace pelmar {

// Builds transport errors and reads them back. The factories store one of three alternatives in a
// single variant; the accessors test which one is held and return a pointer into it, or null. The
// user text and the conversion to a session error are built on the same tests.
WireError WireError::connectFailed(WireEndpoint endpoint, NetFailure underlying)
{
    return WireError(ConnectFailed{std::move(endpoint), std::move(underlying)});
}

WireError WireError::net(NetFailure failure)
{
    return WireError(std::move(failure));
}
WireError WireError::connection(ConnectionError error)
{
    return WireError(std::move(error));
}
WireError WireError::connectionClosed()
{
    return WireError(ConnectionError::connectionClosed());
}
WireError WireError::timeout()
{
    return WireError(ConnectionError::timeout());
}
WireError WireError::protocolViolation(std::string reason)
{
    return WireError(ConnectionError::protocolViolation(std::move(reason)));
}

WireError::Kind WireError::kind() const
{
    // The numbers follow the order of the variant's alternatives in the class, so reordering those
    // means changing these cases.
    switch (m_value.index()) {
    case 0: return Kind::connectFailed;
    case 1: return Kind::net;
    default: return Kind::connection;
    }
}

const WireEndpoint *WireError::endpoint() const
{
    const auto *failed = std::get_if<ConnectFailed>(&m_value);
    return failed ? &failed->endpoint : nullptr;
}

const NetFailure *WireError::netFailure() const
{
    // Two alternatives carry a NetFailure: a failed connect holds it beside the endpoint, an open
    // connection's failure is one itself.
    if (const auto *failed = std::get_if<ConnectFailed>(&m_value))
        return &failed->underlying;
    return std::get_if<NetFailure>(&m_value);
}

const ConnectionError *WireError::connectionError() const
{
    return std::get_if<ConnectionError>(&m_value);
}

bool WireError::isConnectionClosed() const
{
    const ConnectionError *error = connectionError();
    return error && error->kind() == ConnectionError::Kind::connectionClosed;
}

ErrorText WireError::text() const
{
    if (const auto *failed = std::get_if<ConnectFailed>(&m_value)) {
        return {"Impossibile raggiungere " + failed->endpoint.description() + ": " +
                    failed->underlying.text().description,
                {},
                {}};
    }
    if (const auto *failure = std::get_if<NetFailure>(&m_value))
        return {"Errore di rete: " + failure->text().description, {}, {}};
    // The other two alternatives have returned above, so get finds a ConnectionError here; its
    // text goes out without a prefix.
    return std::get<ConnectionError>(m_value).text();
}

SessionError toSessionError(const WireError &error)
{
    if (const ConnectionError *connection = error.connectionError())
        return *connection;
    // A connect or net failure keeps its text alone; its endpoint can no longer be read
    // separately.
    return Error(error.text());
}

} // namespace pelmar
