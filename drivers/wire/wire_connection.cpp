// WireConnection: connect, blocking reads and writes over the I/O thread, turns and TLS upgrade.
#include "drivers/wire/wire_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <future>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "drivers/wire/channel.h"
#include "drivers/wire/io_thread.h"

namespace pelmar {

// Opens a TCP or unix socket within a time-out, hands it to a Channel and builds blocking sends,
// buffered reads, turns and the TLS upgrade on top. A connector works on the I/O thread and passes
// one outcome through a promise to open(), which waits for it. Received bytes reach m_buffer from
// a direct read or, failing that, from the inbound queue, and readLine() consumes them there.
// Turns share m_busy and m_pendingTickets under m_turnMutex, and a released turn passes straight
// to the oldest ticket. Plaintext must be used up before TLS starts, and a wait that passes the
// deadline poisons the connection.
bool TurnTicket::isGranted() const
{
    return m_granted.load();
}

namespace {

using wire::Channel;
using tcp = asio::ip::tcp;

// A dead peer is noticed within about a minute and a half: keepalive probes after 30 s of
// silence, every 10 s, 6 unanswered; unacknowledged writes give up after the same time.
void setTCPOptions(int fd)
{
    // 30 s idle plus 6 probes 10 s apart makes 90 s, the same as the 90'000 ms below, so these
    // values should change together.
    const int on = 1, idle = 30, interval = 10, count = 6;
    const unsigned int userTimeoutMs = 90'000;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // Without this a small request could be held back until the peer acknowledges the previous
    // one.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

// End of stream has to be tested first: it is not in the system category, so it would otherwise be
// reported as an address failure. Resolver errors take the last branch, where the message is kept
// because their number is no errno.
NetFailure failureOf(const asio::error_code &error)
{
    if (error == asio::error::eof)
        return NetFailure::closed();
    if (error.category() == asio::system_category())
        return NetFailure::system(error.value());
    return NetFailure::address(error.value(), error.message());
}

std::optional<std::string> addressLiteral(const tcp::endpoint &local)
{
    const asio::ip::address address = local.address();
    if (address.is_v4())
        return "[" + address.to_string() + "]";
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return "[" + asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + "]";
    return "[IPv6:" + v6.to_string() + "]";
}

struct Connected {
    Channel::Socket socket;
    // Empty for a unix socket, and for TCP when the local endpoint could not be read.
    std::optional<std::string> localAddress;
};
using ConnectOutcome = std::variant<Connected, NetFailure>;

// One TCP connect on the I/O thread: resolve, try each address, all within the time-out.
class TCPConnector : public std::enable_shared_from_this<TCPConnector> {
public:
    TCPConnector(std::string host, int port, std::chrono::seconds timeout)
        : m_host(std::move(host)), m_port(port), m_timeout(timeout), m_resolver(wire::ioContext()),
          m_socket(wire::ioContext()), m_timer(wire::ioContext())
    {
        // Filled in up front so that tryNext() can report m_failure as it stands once the
        // addresses run out, with the lookup failures and attempts gathered on the way.
        m_failure.kind = NetFailure::Kind::connectAttempts;
        m_failure.host = m_host;
        m_failure.port = m_port;
    }

    // The object must be owned by a shared_ptr. open() drops its own pointer as soon as this
    // returns, and from then on the pending handlers keep the connector alive through their copies
    // of self.
    std::future<ConnectOutcome> start()
    {
        std::future<ConnectOutcome> outcome = m_promise.get_future();
        asio::post(wire::ioContext(), [self = shared_from_this()] { self->begin(); });
        return outcome;
    }

private:
    void begin()
    {
        // Armed once, before the lookup, so one time-out covers everything: with 10 s allowed and
        // 7 s spent on the first address, the others share the remaining 3 s.
        m_timer.expires_after(m_timeout);
        m_timer.async_wait([self = shared_from_this()](const asio::error_code &error) {
            // finish() cancels the timer, which arrives here as an error. A cancel that comes
            // after the timer has already expired brings no error, hence the second test.
            if (error || self->m_finished)
                return;
            // The aborted lookup or connect still calls its handler later. By then finish() has
            // set m_finished, so that handler returns without touching the closed socket.
            self->m_resolver.cancel();
            asio::error_code ignored;
            self->m_socket.close(ignored);
            self->finish(NetFailure::timedOut("connessione"));
        });
        // Checked before the cast to unsigned short, which would quietly turn port 65541 into 5.
        if (m_port < 0 || m_port > 65535) {
            finish(NetFailure::address(0, "porta " + std::to_string(m_port)));
            return;
        }
        // A host that is already an address skips the resolver and becomes the only entry in the
        // list.
        asio::error_code parseError;
        const asio::ip::address literal = asio::ip::make_address(m_host, parseError);
        if (!parseError) {
            m_addresses.emplace_back(literal, static_cast<unsigned short>(m_port));
            tryNext();
            return;
        }
        m_resolver.async_resolve(
            m_host, std::to_string(m_port), tcp::resolver::numeric_service,
            [self = shared_from_this()](const asio::error_code &error, tcp::resolver::results_type results) {
                if (self->m_finished)
                    return;
                // A failed lookup leaves m_addresses empty, so tryNext() below finishes at once
                // with the failure recorded here.
                if (error) {
                    self->m_failure.lookupFailures.push_back(NetFailure::address(error.value(), error.message()));
                } else {
                    for (const auto &entry : results)
                        self->m_addresses.push_back(entry.endpoint());
                }
                self->tryNext();
            });
    }

    // Each call uses up one address. With two addresses that both fail, m_next goes from 0 to 2
    // and the third call reports m_failure with both attempts in it.
    void tryNext()
    {
        if (m_finished)
            return;
        if (m_next >= m_addresses.size()) {
            finish(m_failure);
            return;
        }
        const tcp::endpoint address = m_addresses[m_next++];
        asio::error_code error;
        // A socket is opened for one address family, so it is closed and reopened for each
        // address: an IPv6 attempt may be followed by an IPv4 one.
        m_socket.close(error);
        m_socket.open(address.protocol(), error);
        if (error) {
            record(address, error);
            tryNext();
            return;
        }
        // The options belong to the descriptor, so they can only be set after open() and must be
        // set again for each attempt.
        setTCPOptions(m_socket.native_handle());
        m_socket.async_connect(address, [self = shared_from_this(), address](const asio::error_code &error) {
            if (self->m_finished)
                return;
            if (error) {
                self->record(address, error);
                self->tryNext();
                return;
            }
            asio::error_code ignored;
            std::optional<std::string> local;
            // Must be read before the socket is moved away below. A failure here only leaves the
            // address empty; the connection still counts as made.
            const tcp::endpoint localEndpoint = self->m_socket.local_endpoint(ignored);
            if (!ignored)
                local = addressLiteral(localEndpoint);
            self->finish(Connected{Channel::Socket(std::move(self->m_socket)), std::move(local)});
        });
    }

    void record(const tcp::endpoint &address, const asio::error_code &error)
    {
        m_failure.attempts.push_back(
            {address.address().to_string() + ":" + std::to_string(address.port()), {failureOf(error)}});
    }

    // The first outcome wins. A second set_value() on the promise would throw, so the flag is
    // tested and set before anything else.
    void finish(ConnectOutcome outcome)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_timer.cancel();
        m_promise.set_value(std::move(outcome));
    }

    std::string m_host;
    int m_port;
    std::chrono::seconds m_timeout;
    tcp::resolver m_resolver;
    tcp::socket m_socket;
    asio::steady_timer m_timer;
    std::vector<tcp::endpoint> m_addresses;
    // Index of the first address not yet tried.
    std::size_t m_next = 0;
    NetFailure m_failure;
    bool m_finished = false;
    std::promise<ConnectOutcome> m_promise;
};

// Follows the same life cycle as TCPConnector, but with a single address: the first error is the
// outcome.
class UnixConnector : public std::enable_shared_from_this<UnixConnector> {
public:
    UnixConnector(std::string path, std::chrono::seconds timeout)
        : m_path(std::move(path)), m_timeout(timeout), m_socket(wire::ioContext()), m_timer(wire::ioContext())
    {
    }

    std::future<ConnectOutcome> start()
    {
        std::future<ConnectOutcome> outcome = m_promise.get_future();
        asio::post(wire::ioContext(), [self = shared_from_this()] { self->begin(); });
        return outcome;
    }

private:
    void begin()
    {
        // The path needs room for its terminating zero, so with a sun_path of 108 bytes the
        // longest accepted path has 107. The test comes before the endpoint is built, because Asio
        // throws on a path that is too long.
        if (m_path.empty() || m_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
            finish(NetFailure::address(0, "percorso del socket non valido o troppo lungo"));
            return;
        }
        m_timer.expires_after(m_timeout);
        m_timer.async_wait([self = shared_from_this()](const asio::error_code &error) {
            if (error || self->m_finished)
                return;
            asio::error_code ignored;
            self->m_socket.close(ignored);
            self->finish(NetFailure::timedOut("connessione"));
        });
        m_socket.async_connect(asio::local::stream_protocol::endpoint(m_path),
                               [self = shared_from_this()](const asio::error_code &error) {
                                   if (self->m_finished)
                                       return;
                                   if (error) {
                                       self->finish(failureOf(error));
                                       return;
                                   }
                                   self->finish(Connected{Channel::Socket(std::move(self->m_socket)), std::nullopt});
                               });
    }

    void finish(ConnectOutcome outcome)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_timer.cancel();
        m_promise.set_value(std::move(outcome));
    }

    std::string m_path;
    std::chrono::seconds m_timeout;
    asio::local::stream_protocol::socket m_socket;
    asio::steady_timer m_timer;
    bool m_finished = false;
    std::promise<ConnectOutcome> m_promise;
};

} // namespace

// Must not be called on the I/O thread: the connector needs that thread to make progress, and
// get() would wait for ever. The wait has no limit of its own and relies on the connector's timer.
Result<std::unique_ptr<WireConnection>, WireError> WireConnection::open(const WireEndpoint &endpoint,
                                                                        std::chrono::seconds timeout)
{
    std::future<ConnectOutcome> pending =
        endpoint.isTCP() ? std::make_shared<TCPConnector>(endpoint.host, endpoint.port, timeout)->start()
                         : std::make_shared<UnixConnector>(endpoint.path, timeout)->start();
    ConnectOutcome outcome = pending.get();
    if (auto *failure = std::get_if<NetFailure>(&outcome))
        return unexpected(WireError::connectFailed(endpoint, std::move(*failure)));
    Connected &connected = std::get<Connected>(outcome);
    auto queue = std::make_shared<wire::InboundQueue>(withholdReadsAt, resumeReadsAt);
    auto channel =
        std::make_shared<Channel>(std::move(connected.socket), std::move(queue), std::move(connected.localAddress));
    channel->start();
    return std::unique_ptr<WireConnection>(new WireConnection(endpoint, std::move(channel)));
}

// m_inbound is taken from m_channel, not from the parameter, which has been moved from by then.
// This relies on m_channel being declared before m_inbound.
WireConnection::WireConnection(WireEndpoint endpoint, std::shared_ptr<wire::Channel> channel)
    : m_endpoint(std::move(endpoint)), m_channel(std::move(channel)), m_inbound(m_channel->queue())
{
}

WireConnection::~WireConnection()
{
    m_channel->close();
}

bool WireConnection::isActive() const
{
    return m_channel->isActive();
}

std::optional<std::string> WireConnection::localAddressLiteral() const
{
    return m_channel->localAddressLiteral();
}

// writeDirect() has three outcomes: true with a failure, true with no valid future when nothing is
// left to wait for, and true with a future still to be awaited. On false the bytes go through
// write(), whose future is awaited in the same way.
Result<void, WireError> WireConnection::send(std::span<const std::uint8_t> bytes)
{
    std::optional<WireError> failure;
    std::future<std::optional<WireError>> done;
    if (m_channel->writeDirect(bytes, failure, done)) {
        if (failure)
            return unexpected(std::move(*failure));
        if (!done.valid())
            return {};
    } else {
        done = m_channel->write({bytes.begin(), bytes.end()});
    }
    // Part of the message may already be on its way, so a later request would follow a cut one;
    // the connection is given up. Without a deadline, get() below waits as long as it takes.
    if (m_deadline && done.wait_until(*m_deadline) == std::future_status::timeout) {
        poison();
        return unexpected(WireError::timeout());
    }
    failure = done.get();
    if (failure)
        return unexpected(std::move(*failure));
    return {};
}

Result<void, WireError> WireConnection::send(std::string_view bytes)
{
    return send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
}

// Each round obtains one chunk, by a direct read if possible and from the queue otherwise, and
// adds it to m_buffer until n bytes are readable. The size is checked before any waiting, so an
// absurd length announced by the peer fails at once.
Result<void, WireError> WireConnection::fillBufferFromQueue(std::size_t n)
{
    if (n > largestFill) {
        poison();
        return unexpected(WireError::protocolViolation("messaggio di " + std::to_string(n) + " byte"));
    }
    while (m_buffer.readableBytes() < n) {
        const auto direct = m_channel->readDirect(m_deadline, m_spare);
        if (direct == wire::Channel::DirectRead::timedOut) {
            poison();
            return unexpected(WireError::timeout());
        }
        wire::InboundQueue::Chunk chunk;
        if (direct == wire::Channel::DirectRead::received) {
            chunk = std::move(m_spare);
        } else {
            bool resumeReading = false;
            auto queued = m_inbound->next(m_deadline, resumeReading);
            // Acted on before the result is examined, so reading resumes even when next() returned
            // an error.
            if (resumeReading)
                m_channel->resumeReading();
            if (!queued.hasValue()) {
                // Only a time-out poisons here; other errors are passed on and leave the flag as
                // it was.
                const ConnectionError *error = queued.error().connectionError();
                if (error && error->kind() == ConnectionError::Kind::timeout)
                    poison();
                return unexpected(std::move(queued).error());
            }
            chunk = std::move(queued).value();
        }
        // Consumed bytes are dropped here, never readable ones: indexes do not survive a fill.
        if (m_buffer.readableBytes() == 0 && m_buffer.capacity() <= chunk.capacity()) {
            // With nothing readable, the chunk's storage takes the buffer's place without a copy,
            // provided it is at least as large: a 16'384 byte buffer is replaced by a 20'000 byte
            // chunk, while one of 8'000 is copied. The loop then tests again, since one chunk may
            // hold fewer than n bytes.
            keepSpare(m_buffer.exchange(std::move(chunk)));
            continue;
        }
        if (m_buffer.readableBytes() == 0)
            m_buffer.clear();
        else if (m_buffer.readerIndex() >= resumeReadsAt)
            m_buffer.discardReadBytes();
        m_buffer.writeBytes(chunk);
        keepSpare(std::move(chunk));
    }
    return {};
}

// Storage whose bytes are no longer needed serves the next direct read: the largest of a
// moderate size is kept, anything else is freed.
void WireConnection::keepSpare(ByteStorage &&storage)
{
    if (storage.capacity() <= recycledStorageLimit && storage.capacity() > m_spare.capacity())
        m_spare = std::move(storage);
}

// Scans for CR and asks for one more byte whenever no complete line is there. The read pointer is
// fetched anew in each round because a fill may move the storage. On failure the partial line
// stays in the buffer.
Result<std::string, WireError> WireConnection::readLine()
{
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t readable = m_buffer.readableBytes();
        const std::uint8_t *start = m_buffer.readPointer();
        if (scanned < readable) {
            const void *found = std::memchr(start + scanned, '\r', readable - scanned);
            if (found) {
                const auto cr = static_cast<std::size_t>(static_cast<const std::uint8_t *>(found) - start);
                // For "OK" followed by CR and LF, cr is 2: the line takes 2 bytes and 4 are
                // skipped. If CR is the last readable byte, its partner has not arrived yet.
                if (cr + 1 < readable) {
                    std::string line = decodeUtf8Lossy({start, cr});
                    m_buffer.skip(cr + 2);
                    return line;
                }
            }
        }
        // A CR in the last position is looked at again once the next byte is there.
        scanned = readable > 0 ? readable - 1 : 0;
        // Asking for one byte more than is readable forces a real read. It also bounds a line that
        // never ends, since a request beyond largestFill poisons the connection.
        if (auto filled = fillBuffer(readable + 1); !filled.hasValue())
            return unexpected(std::move(filled).error());
    }
}

// Not reentrant: a caller that already holds the turn would queue behind itself and wait for ever.
void WireConnection::acquireTurn()
{
    std::unique_lock lock(m_turnMutex);
    if (!m_busy) {
        m_busy = true;
        return;
    }
    auto ticket = std::make_shared<TurnTicket>();
    m_pendingTickets.push_back(ticket);
    m_turnCv.wait(lock, [&] { return ticket->m_granted.load(); });
}

bool WireConnection::acquireTurnBefore(Clock::time_point deadline)
{
    std::unique_lock lock(m_turnMutex);
    if (!m_busy) {
        m_busy = true;
        return true;
    }
    auto ticket = std::make_shared<TurnTicket>();
    m_pendingTickets.push_back(ticket);
    // The predicate is evaluated once more when the deadline passes, so a turn granted at the last
    // moment is still accepted and must be released.
    if (m_turnCv.wait_until(lock, deadline, [&] { return ticket->m_granted.load(); }))
        return true;
    // Still queued (a grant happens under this lock): the place is given up.
    std::erase(m_pendingTickets, ticket);
    return false;
}

// With someone waiting, m_busy stays true and the turn changes hands under the lock, so a newcomer
// cannot slip in ahead of the queue.
void WireConnection::releaseTurn()
{
    std::lock_guard lock(m_turnMutex);
    if (m_pendingTickets.empty()) {
        m_busy = false;
        return;
    }
    TurnTicketRef next = std::move(m_pendingTickets.front());
    m_pendingTickets.pop_front();
    next->m_granted = true;
    // All waiters share one condition variable, and notify_one() might wake a thread whose ticket
    // is not the granted one.
    m_turnCv.notify_all();
}

// A queued ticket receives the turn in its order whether or not a thread is waiting on it yet.
// Those behind it then stay blocked until its holder has run and released.
TurnTicketRef WireConnection::reserveTurn()
{
    std::lock_guard lock(m_turnMutex);
    auto ticket = std::make_shared<TurnTicket>();
    if (!m_busy) {
        m_busy = true;
        ticket->m_granted = true;
        return ticket;
    }
    m_pendingTickets.push_back(ticket);
    return ticket;
}

void WireConnection::waitForGrant(const TurnTicketRef &ticket)
{
    std::unique_lock lock(m_turnMutex);
    m_turnCv.wait(lock, [&] { return ticket->m_granted.load(); });
}

// The flag is set before the close, so a thread woken by the closing socket already sees the
// connection as poisoned. The exchange lets only the first call close the channel.
void WireConnection::poison()
{
    if (!m_poisoned.exchange(true))
        m_channel->close();
}

void WireConnection::close()
{
    m_channel->closeAndWait();
}

// Bytes can wait in two places, the read buffer and the inbound queue. Left there, they would
// later be read as if they had arrived through TLS.
Result<void, WireError> WireConnection::refusePlaintext()
{
    if (m_buffer.readableBytes() > 0 || m_inbound->buffered() > 0) {
        poison();
        return unexpected(WireError::protocolViolation("dati in chiaro prima di TLS"));
    }
    return {};
}

std::optional<std::string> WireConnection::serverNameFor(const TLSOptions &options) const
{
    if (options.serverName)
        return options.serverName;
    if (m_endpoint.isTCP())
        return m_endpoint.host;
    return std::nullopt;
}

Result<void, WireError> WireConnection::startTLS(const TLSOptions &options)
{
    return startTLSIn(options, nullptr);
}

Result<void, WireError> WireConnection::startFramedTLS(const TLSOptions &options, const WireFramingFactory &makeFraming)
{
    return startTLSIn(options, &makeFraming);
}

// A null makeFraming means plain TLS: the call returns once TLS is installed, without waiting for
// the handshake. With a framing it waits for both.
Result<void, WireError> WireConnection::startTLSIn(const TLSOptions &options, const WireFramingFactory *makeFraming)
{
    if (auto refused = refusePlaintext(); !refused.hasValue())
        return refused;
    auto context = tlsConfiguration(options.verification, options.files);
    if (!context.hasValue())
        return unexpected(WireError::connection(context.error()));

    wire::TLSSetup setup;
    setup.context = std::move(context).value();
    setup.verification = options.verification;
    setup.checkedHost = serverNameFor(options);
    if (setup.checkedHost && !isIPAddressLiteral(*setup.checkedHost))
        setup.serverName = setup.checkedHost;
    setup.handshakeDeadline = Clock::now() + tlsHandshakeTimeout;
    // The earlier limit wins: a login deadline 5 s away cuts the 15 s handshake allowance down to
    // 5.
    if (m_deadline)
        setup.handshakeDeadline = std::min(setup.handshakeDeadline, *m_deadline);

    std::unique_ptr<WireFraming> framing = makeFraming ? (*makeFraming)() : nullptr;
    auto [installed, handshake] = m_channel->startTLS(std::move(setup), std::move(framing));
    if (std::optional<WireError> refused = installed.get()) {
        // Only a protocol violation poisons at this point; any other refusal is just returned, and
        // m_tls stays false.
        if (const ConnectionError *error = refused->connectionError();
            error && error->kind() == ConnectionError::Kind::protocolViolation)
            poison();
        return unexpected(std::move(*refused));
    }
    if (makeFraming) {
        // The I/O thread's handshake timer bounds this wait.
        if (std::optional<WireError> failed = handshake.get())
            return unexpected(std::move(*failed));
    }
    // Without a framing the handshake may still be running here, so isTLS() tells that TLS is in
    // place, not that the handshake has succeeded.
    m_tls = true;
    return {};
}

} // namespace pelmar
