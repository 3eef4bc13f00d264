// WireConnection: the byte transport under every driver that speaks a wire protocol itself.
// A TCP or unix-domain socket runs on the shared I/O thread; what arrives is queued (with
// back-pressure) and moved into the read buffer by the blocked reader. Requests take first-in
// first-out turns; a connection whose byte stream can no longer be trusted is poisoned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/result.h"
#include "core/query/connection_error.h"
#include "core/query/database_error.h"
#include "core/session/session_error.h"
#include "drivers/wire/byte_buffer.h"
#include "drivers/wire/tls_options.h"
#include "drivers/wire/wire_endpoint.h"
#include "drivers/wire/wire_error.h"
#include "drivers/wire/wire_framing.h"

namespace pelmar {

// Which failures of a request body leave the connection usable: only what the server reported
// inside its protocol.
inline bool isServerError(const DatabaseError &)
{
    return true;
}
inline bool isServerError(const ConnectionError &)
{
    return false;
}
inline bool isServerError(const SessionError &error)
{
    return error.databaseError() != nullptr;
}

namespace wire {
class Channel;
class InboundQueue;
} // namespace wire

// One waiter for a connection's turn, shared between the connection's queue and its holder.
class TurnTicket {
public:
    bool isGranted() const;

private:
    friend class WireConnection;
    std::atomic<bool> m_granted{false}; // written under the connection's turn mutex
};
using TurnTicketRef = std::shared_ptr<TurnTicket>;

// Owned by one driver object. Every blocking operation runs on the owner's thread (never on the
// I/O thread); liveness, poison() and close() may be called from any thread.
class WireConnection {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t readBufferCapacity = 16'384;
    static constexpr std::size_t withholdReadsAt = 4'194'304; // 4 MiB queued: stop reading the socket
    static constexpr std::size_t resumeReadsAt = 1'048'576;   // 1 MiB left: read again
    static constexpr std::size_t largestFill = 1'073'741'824; // 1 GiB; one byte more poisons
    static constexpr std::chrono::seconds tlsHandshakeTimeout{15};

    // Connects within `timeout` (TCP: SO_KEEPALIVE with short probes, TCP_NODELAY; the addresses
    // of a host name are tried in turn). Fails with WireError connectFailed.
    static Result<std::unique_ptr<WireConnection>, WireError> open(const WireEndpoint &endpoint,
                                                                   std::chrono::seconds timeout);

    ~WireConnection(); // closes the socket
    WireConnection(const WireConnection &) = delete;
    WireConnection &operator=(const WireConnection &) = delete;

    const WireEndpoint &endpoint() const { return m_endpoint; }

    // Liveness: usable while the socket is open and the connection is not poisoned. Thread-safe.
    bool isActive() const;
    bool isPoisoned() const { return m_poisoned.load(); }
    bool isUsable() const { return isActive() && !isPoisoned(); }
    bool isTLS() const { return m_tls.load(); }

    // The read buffer: bytes received and not consumed. Only the turn holder (or the driver during
    // its own open and login) touches it; the transport never drops consumed bytes by itself.
    ByteBuffer &buffer() { return m_buffer; }

    // A deadline for every read, write and handshake wait until cleared: a wait that passes it
    // fails with ConnectionError timeout and poisons the connection. Logins and pings set one;
    // a statement runs without (it is cancelled on the server instead).
    void setDeadline(std::optional<Clock::time_point> deadline) { m_deadline = deadline; }
    std::optional<Clock::time_point> deadline() const { return m_deadline; }

    // Sets the deadline for a scope (a login, a ping) and puts the previous one back at its end.
    class DeadlineScope {
    public:
        DeadlineScope(WireConnection &wire, Clock::duration within) : m_wire(wire), m_previous(wire.deadline())
        {
            wire.setDeadline(Clock::now() + within);
        }
        ~DeadlineScope() { m_wire.setDeadline(m_previous); }
        DeadlineScope(const DeadlineScope &) = delete;
        DeadlineScope &operator=(const DeadlineScope &) = delete;

    private:
        WireConnection &m_wire;
        std::optional<Clock::time_point> m_previous;
    };

    // Writes all bytes and waits until they are handed to the socket. Never poisons by itself.
    Result<void, WireError> send(std::span<const std::uint8_t> bytes);
    Result<void, WireError> send(std::string_view bytes);
    // The readable bytes of `message` (it is not consumed).
    Result<void, WireError> send(const ByteBuffer &message) { return send(message.readableView()); }

    // Waits until buffer() holds at least n readable bytes. More than 1 GiB: ConnectionError
    // protocolViolation ("messaggio di <n> byte") and the connection is poisoned. After the peer
    // closed: the queued bytes first, then ConnectionError connectionClosed (or the pipeline's
    // error, the same one for every later read).
    Result<void, WireError> fillBuffer(std::size_t n)
    {
        if (n <= m_buffer.readableBytes() && n <= largestFill) [[likely]]
            return {};
        return fillBufferFromQueue(n);
    }
    // One line ending in CR and the byte after it (LF), consumed with its end; the text without
    // its end, invalid UTF-8 replaced by U+FFFD.
    Result<std::string, WireError> readLine();

    // "[a.b.c.d]" or "[IPv6:...]" of the socket's local address; none for a unix socket.
    std::optional<std::string> localAddressLiteral() const;

    // Turns, first in first out. acquireTurn waits (without end) until the turn is the caller's.
    void acquireTurn();
    // Like acquireTurn, but gives up at `deadline`: false, and the caller's place in the queue is
    // gone.
    bool acquireTurnBefore(Clock::time_point deadline);
    void releaseTurn();
    // Takes a place in the queue without waiting: granted at once when the turn is free. Every
    // reserved ticket must be passed to run(), even when the send before it failed.
    TurnTicketRef reserveTurn();

    // The turn discipline around one request: take the turn (or wait for the ticket), refuse with
    // connectionClosed when not usable, run the body, poison on any failure that is not a server
    // error (isServerError found by argument-dependent lookup), release the turn on every path.
    // The body returns a Result whose error type can be made from a ConnectionError.
    template <typename Body> auto request(Body &&body) -> std::invoke_result_t<Body &>;
    // The same, with the wait for the turn bounded: past `turnDeadline` it fails with
    // ConnectionError timeout and leaves the connection to the request that holds the turn.
    template <typename Body>
    auto requestBefore(Clock::time_point turnDeadline, Body &&body) -> std::invoke_result_t<Body &>;
    template <typename Body> auto run(const TurnTicketRef &ticket, Body &&body) -> std::invoke_result_t<Body &>;

    // Switches the socket to TLS after the protocol's own negotiation. Refuses (poisoning the
    // connection) when plaintext bytes are already waiting: ConnectionError protocolViolation
    // "dati in chiaro prima di TLS". Returns once TLS is in place; the handshake goes on by itself
    // (bounded by tlsHandshakeTimeout or the deadline) and a failure reaches the next read.
    Result<void, WireError> startTLS(const TLSOptions &options);
    // The handshake travels inside the engine's packets through a framing made by `makeFraming`,
    // removed once the handshake completes; returns after the handshake.
    Result<void, WireError> startFramedTLS(const TLSOptions &options, const WireFramingFactory &makeFraming);

    // Marks the byte stream untrusted and closes the socket without waiting. Thread-safe.
    void poison();
    // Closes the socket and waits for it; errors are ignored. A blocked reader gets
    // connectionClosed. Thread-safe.
    void close();

private:
    WireConnection(WireEndpoint endpoint, std::shared_ptr<wire::Channel> channel);
    Result<void, WireError> startTLSIn(const TLSOptions &options, const WireFramingFactory *makeFraming);
    Result<void, WireError> refusePlaintext();
    Result<void, WireError> fillBufferFromQueue(std::size_t n);
    void keepSpare(ByteStorage &&storage);
    std::optional<std::string> serverNameFor(const TLSOptions &options) const;
    void waitForGrant(const TurnTicketRef &ticket);
    // The body of a request once its caller holds the turn, which is released on every path.
    template <typename Body> auto runHoldingTurn(Body &body) -> std::invoke_result_t<Body &>;

    WireEndpoint m_endpoint;
    std::shared_ptr<wire::Channel> m_channel;
    std::shared_ptr<wire::InboundQueue> m_inbound;
    ByteBuffer m_buffer{readBufferCapacity};
    // Storage for the next direct read: what the read buffer held before it took a chunk over,
    // or a chunk already copied into it. Larger storage is freed rather than kept.
    static constexpr std::size_t recycledStorageLimit = 131'072;
    ByteStorage m_spare;
    std::atomic<bool> m_tls{false};
    std::atomic<bool> m_poisoned{false};
    std::optional<Clock::time_point> m_deadline;

    std::mutex m_turnMutex;
    std::condition_variable m_turnCv;
    bool m_busy = false;
    std::deque<TurnTicketRef> m_pendingTickets;
};

template <typename Body> auto WireConnection::request(Body &&body) -> std::invoke_result_t<Body &>
{
    acquireTurn();
    return runHoldingTurn(body);
}

template <typename Body>
auto WireConnection::requestBefore(Clock::time_point turnDeadline, Body &&body) -> std::invoke_result_t<Body &>
{
    if (!acquireTurnBefore(turnDeadline))
        return unexpected(ConnectionError::timeout());
    return runHoldingTurn(body);
}

template <typename Body>
auto WireConnection::run(const TurnTicketRef &ticket, Body &&body) -> std::invoke_result_t<Body &>
{
    waitForGrant(ticket);
    return runHoldingTurn(body);
}

template <typename Body> auto WireConnection::runHoldingTurn(Body &body) -> std::invoke_result_t<Body &>
{
    if (!isUsable()) {
        releaseTurn();
        return unexpected(ConnectionError::connectionClosed());
    }
    auto result = body();
    if (!result.hasValue() && !isServerError(result.error()))
        poison();
    releaseTurn();
    return result;
}

} // namespace pelmar
