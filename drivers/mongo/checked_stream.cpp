// The checking stream: reads a message's header, refuses impossible lengths before reading on,
// reads the rest, checks it whole, and only then serves it to the library's reads.
#include "drivers/mongo/checked_stream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "drivers/mongo/mongoc_library.h"
#include "drivers/mongo/reply_frame.h"

namespace pelmar {

namespace {

// A type of our own, so that the library's poll hands a set of these to our poll.
constexpr int checkedStreamType = 0x50454c;

struct CheckedStream {
    mongoc_stream_t vtable; // first: the library sees a mongoc_stream_t
    mongoc_stream_t *base = nullptr;
    CheckedStreamContext *context = nullptr;
    std::vector<std::uint8_t> message; // the message being read, not yet checked
    std::vector<std::uint8_t> ready;   // checked bytes not yet handed over
    std::size_t readyAt = 0;
    bool refused = false;
    bool wouldBlock = false;
};

CheckedStream *self(mongoc_stream_t *stream) { return reinterpret_cast<CheckedStream *>(stream); }

std::size_t readyBytes(const CheckedStream &s) { return s.ready.size() - s.readyAt; }

std::size_t serve(CheckedStream &s, mongoc_iovec_t *iov, std::size_t iovcnt, std::size_t &iovIndex,
                  std::size_t &iovOffset)
{
    std::size_t served = 0;
    while (iovIndex < iovcnt && readyBytes(s) > 0) {
        const std::size_t room = iov[iovIndex].iov_len - iovOffset;
        const std::size_t n = std::min(room, readyBytes(s));
        std::memcpy(static_cast<std::uint8_t *>(iov[iovIndex].iov_base) + iovOffset, s.ready.data() + s.readyAt, n);
        s.readyAt += n;
        served += n;
        iovOffset += n;
        if (iovOffset == iov[iovIndex].iov_len) {
            ++iovIndex;
            iovOffset = 0;
        }
    }
    if (readyBytes(s) == 0) {
        s.ready.clear();
        s.readyAt = 0;
    }
    return served;
}

void refuse(CheckedStream &s, std::string reason)
{
    s.refused = true;
    s.message.clear();
    if (s.context)
        s.context->refusal = std::move(reason);
}

// Reads on into the message being assembled; true when it progressed, false on failure or (with
// `wouldBlock` set) when nothing is there yet. A read that does not wait goes on while bytes come:
// the layers below may hold what the socket's poll no longer shows.
bool readMore(CheckedStream &s, bool blocking, int32_t timeoutMs)
{
    const std::size_t have = s.message.size();
    std::size_t want = mongo_wire::headerSize;
    if (have >= mongo_wire::headerSize)
        want = std::size_t(mongo_wire::int32At(s.message, 0));
    const std::size_t need = want - have;
    s.message.resize(want);
    errno = 0;
    const ssize_t n = mongoc().stream_read(s.base, s.message.data() + have, need, blocking ? need : 0, timeoutMs);
    if (n <= 0) {
        s.message.resize(have);
        // A read that must not wait answers 0 or -1 with EAGAIN when nothing more has come.
        s.wouldBlock = !blocking && mongoc().stream_should_retry(s.base);
        return false;
    }
    s.message.resize(have + std::size_t(n));
    if (s.message.size() == mongo_wire::headerSize) {
        if (auto problem = mongo_wire::headerProblem(s.message)) {
            refuse(s, *problem);
            return false;
        }
    } else if (s.message.size() > mongo_wire::headerSize &&
               s.message.size() == std::size_t(mongo_wire::int32At(s.message, 0))) {
        if (auto problem = mongo_wire::messageProblem(s.message)) {
            refuse(s, *problem);
            return false;
        }
        s.ready.insert(s.ready.end(), s.message.begin(), s.message.end());
        s.message.clear();
    }
    return true;
}

ssize_t readv(mongoc_stream_t *stream, mongoc_iovec_t *iov, size_t iovcnt, size_t minBytes, int32_t timeoutMs)
{
    CheckedStream &s = *self(stream);
    s.wouldBlock = false;
    std::size_t requested = 0;
    for (std::size_t i = 0; i < iovcnt; ++i)
        requested += iov[i].iov_len;
    minBytes = std::min(minBytes, requested);
    const bool blocking = minBytes > 0;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int32_t>(timeoutMs, 0));
    std::size_t served = 0, iovIndex = 0, iovOffset = 0;
    while (true) {
        served += serve(s, iov, iovcnt, iovIndex, iovOffset);
        if (served >= requested || (served > 0 && served >= minBytes))
            return ssize_t(served);
        if (s.refused) {
            errno = EPROTO;
            return served > 0 ? ssize_t(served) : -1;
        }
        int32_t left = timeoutMs;
        if (timeoutMs > 0)
            left = int32_t(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        if (!readMore(s, blocking, left)) {
            if (served > 0)
                return ssize_t(served);
            if (s.refused)
                errno = EPROTO;
            else if (s.wouldBlock)
                errno = EAGAIN;
            return -1;
        }
    }
}

ssize_t writev(mongoc_stream_t *stream, mongoc_iovec_t *iov, size_t iovcnt, int32_t timeoutMs)
{
    return mongoc().stream_writev(self(stream)->base, iov, iovcnt, timeoutMs);
}

void destroy(mongoc_stream_t *stream)
{
    CheckedStream *s = self(stream);
    mongoc().stream_destroy(s->base);
    delete s;
}

void failed(mongoc_stream_t *stream)
{
    CheckedStream *s = self(stream);
    mongoc().stream_failed(s->base);
    delete s;
}

int closeStream(mongoc_stream_t *stream) { return mongoc().stream_close(self(stream)->base); }
int flush(mongoc_stream_t *stream) { return mongoc().stream_flush(self(stream)->base); }
int setSocketOption(mongoc_stream_t *stream, int level, int name, void *value, mongoc_socklen_t length)
{
    return mongoc().stream_setsockopt(self(stream)->base, level, name, value, length);
}
bool checkClosed(mongoc_stream_t *stream) { return self(stream)->refused || mongoc().stream_check_closed(self(stream)->base); }
bool timedOut(mongoc_stream_t *stream) { return mongoc().stream_timed_out(self(stream)->base); }
bool shouldRetry(mongoc_stream_t *stream) { return self(stream)->wouldBlock; }

ssize_t pollStreams(mongoc_stream_poll_t *streams, size_t count, int32_t timeoutMs)
{
    ssize_t ready = 0;
    for (std::size_t i = 0; i < count; ++i) {
        CheckedStream &s = *self(streams[i].stream);
        streams[i].revents = 0;
        if ((streams[i].events & POLLIN) && (readyBytes(s) > 0 || s.refused)) {
            streams[i].revents = POLLIN;
            ++ready;
        }
    }
    if (ready > 0)
        return ready;
    std::vector<mongoc_stream_poll_t> bases(count);
    for (std::size_t i = 0; i < count; ++i)
        bases[i] = {self(streams[i].stream)->base, streams[i].events, 0};
    const ssize_t result = mongoc().stream_poll(bases.data(), count, timeoutMs);
    for (std::size_t i = 0; i < count; ++i)
        streams[i].revents = bases[i].revents;
    return result;
}

} // namespace

namespace {

// The TCP connection to the first address of the host that answers within the connect time.
mongoc_stream_t *tcpStream(const mongoc_host_list_t &host, std::int32_t timeoutMs, bson_error_t *error)
{
    addrinfo hints{};
    hints.ai_family = host.family == AF_INET6 || host.family == AF_INET ? host.family : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(host.port);
    if (getaddrinfo(host.host, port.c_str(), &hints, &found) != 0 || !found) {
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "Indirizzo %s non trovato",
                       host.host);
        return nullptr;
    }
    mongoc_stream_t *stream = nullptr;
    for (addrinfo *at = found; at && !stream; at = at->ai_next) {
        mongoc_socket_t *socket = mongoc().socket_new(at->ai_family, at->ai_socktype, at->ai_protocol);
        if (!socket)
            continue;
        const int64_t expireAt = bson_get_monotonic_time() + std::int64_t(timeoutMs) * 1000;
        if (mongoc().socket_connect(socket, at->ai_addr, mongoc_socklen_t(at->ai_addrlen), expireAt) != 0) {
            mongoc().socket_destroy(socket);
            continue;
        }
        stream = mongoc().stream_socket_new(socket);
    }
    freeaddrinfo(found);
    if (!stream)
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Connessione a %s non riuscita",
                       host.host_and_port);
    return stream;
}

} // namespace

mongoc_stream_t *checkedStreamInitiator(const mongoc_uri_t *, const mongoc_host_list_t *host, void *context,
                                        bson_error_t *error)
{
    auto *owner = static_cast<CheckedStreamContext *>(context);
    mongoc_stream_t *base = tcpStream(*host, owner->connectTimeoutMs, error);
    if (!base)
        return nullptr;
    if (owner->tls) {
        mongoc_ssl_opt_t options = *mongoc().ssl_opt_get_default();
        options.ca_file = owner->caFile.empty() ? nullptr : owner->caFile.c_str();
        options.pem_file = owner->certificateKeyFile.empty() ? nullptr : owner->certificateKeyFile.c_str();
        options.weak_cert_validation = !owner->verifyCertificate;
        options.allow_invalid_hostname = !owner->verifyCertificate;
        mongoc_stream_t *tls = mongoc().stream_tls_new_with_hostname(base, host->host, &options, 1);
        if (!tls) {
            mongoc().stream_destroy(base);
            bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "TLS non disponibile");
            return nullptr;
        }
        if (!mongoc().stream_tls_handshake_block(tls, host->host, owner->connectTimeoutMs, error)) {
            mongoc().stream_destroy(tls);
            return nullptr;
        }
        base = tls;
    }
    // No buffered layer: this stream holds whole messages itself, and a reader that must not wait
    // needs a layer below that hands over what has arrived (the buffered one waits for all).
    auto *s = new (std::nothrow) CheckedStream{};
    if (!s) {
        mongoc().stream_destroy(base);
        return nullptr;
    }
    s->base = base;
    s->context = owner;
    mongoc_stream_t &v = s->vtable;
    v.type = checkedStreamType;
    v.destroy = destroy;
    v.close = closeStream;
    v.flush = flush;
    v.writev = writev;
    v.readv = readv;
    v.setsockopt = setSocketOption;
    // No base stream: this is the root of its stack for the library, so that polls come here and
    // see the checked bytes held, which the socket underneath no longer shows.
    v.get_base_stream = nullptr;
    v.check_closed = checkClosed;
    v.poll = pollStreams;
    v.failed = failed;
    v.timed_out = timedOut;
    v.should_retry = shouldRetry;
    return &v;
}

} // namespace pelmar
