// Channel: a plain socket watched by the I/O thread only while its reader or writer does not
// own it; the reactor's read loop, write queue and TLS session once TLS is asked for.
#include "drivers/wire/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "core/base/openssl_library.h"
#include "drivers/wire/io_thread.h"

namespace pelmar::wire {

namespace {

constexpr std::size_t readChunkSize = 65'536;
// A direct read of this much or more is taken for part of a long reply: the I/O thread reads on.
constexpr std::size_t bulkChunk = 16'384;
// How long a parked socket may go without its reader or writer before the I/O thread watches it.
constexpr std::chrono::milliseconds parkTick{10};

// OpenSSL's error queue as one text, emptied; plus the certificate check's verdict when it failed.
std::string takeOpenSSLErrors(const OpenSslLibrary &openssl, SSL *ssl, unsigned long *firstCode = nullptr)
{
    std::string text = openssl.takeErrors(firstCode);
    if (ssl) {
        const long verdict = openssl.SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) {
            if (!text.empty())
                text += "; ";
            text += openssl.X509_verify_cert_error_string(verdict);
        }
    }
    return text.empty() ? "errore sconosciuto" : text;
}

WireError systemFailure(const asio::error_code &error)
{
    if (error == asio::error::eof || error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
        return WireError::net(NetFailure::closed());
    if (error.category() == asio::system_category())
        return WireError::net(NetFailure::system(error.value()));
    return WireError::net(NetFailure::tls(error.message()));
}

Channel::Socket::protocol_type protocolOf(int fd)
{
    int domain = AF_UNSPEC, protocol = 0;
    socklen_t size = sizeof domain;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size);
    size = sizeof protocol;
    getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size);
    return {domain, protocol};
}

} // namespace

struct Channel::TLSState {
    const OpenSslLibrary &openssl;
    SSL *ssl = nullptr;
    BIO *input = nullptr;  // what the socket delivered, for OpenSSL to read (owned by ssl)
    BIO *output = nullptr; // what OpenSSL wrote, for the socket (owned by ssl)
    TLSContext context;
    bool handshakeDone = false;
    bool closeNotified = false;
    std::unique_ptr<WireFraming> framing;
    CompletionRef handshake;   // the framed form waits for it
    std::deque<Outgoing> held; // plaintext written before the handshake completed
    asio::steady_timer timer;

    TLSState(asio::io_context &io, const OpenSslLibrary &library) : openssl(library), timer(io) {}
    ~TLSState()
    {
        if (ssl)
            openssl.SSL_free(ssl);
    }
};

Channel::Channel(Socket socket, std::shared_ptr<InboundQueue> queue, std::optional<std::string> localAddress)
    : m_socket(std::move(socket)), m_protocol(protocolOf(m_socket.native_handle())), m_watch(ioContext()),
      m_parkTimer(ioContext()), m_queue(std::move(queue)), m_localAddress(std::move(localAddress)),
      m_fd(m_socket.native_handle())
{
    // The socket leaves the reactor for a watch set of its own, armed for nothing yet. Without
    // one (no descriptor left) it stays in the reactor, read and written by the I/O thread alone.
    const int watchSet = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.fd = m_fd;
    if (watchSet < 0 || ::epoll_ctl(watchSet, EPOLL_CTL_ADD, m_fd, &event) != 0) {
        if (watchSet >= 0)
            ::close(watchSet);
        m_directAllowed = false;
        return;
    }
    asio::error_code error;
    m_watch.assign(watchSet, error);
    if (!error) {
        m_socket.release(error);
        if (!error) {
            // Reads and writes that must not wait say so; a reader without a deadline sleeps
            // in its read.
            const int flags = ::fcntl(m_fd, F_GETFL);
            if (flags >= 0)
                ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
            m_watching = true;
            return;
        }
    }
    m_watch.close(error);
    m_directAllowed = false;
}

Channel::~Channel()
{
    if (!m_socket.is_open() && !m_descriptorClosed && m_fd >= 0)
        ::close(m_fd);
}

void Channel::start()
{
    {
        std::lock_guard lock(m_directMutex);
        armLocked();
    }
    asio::post(ioContext(), [self = shared_from_this()] {
        if (self->m_watch.is_open())
            self->watchMore();
        else
            self->readMore();
    });
}

void Channel::resumeReading()
{
    {
        std::lock_guard lock(m_directMutex);
        if (m_watching) {
            armLocked();
            return;
        }
    }
    asio::post(ioContext(), [self = shared_from_this()] {
        if (!self->m_closed && !self->m_queue->isReadWithheld())
            self->readMore();
    });
}

// Called with m_directMutex held, from any thread: arms the socket for what the I/O thread has to
// do now, when that changed. Hang-ups and errors are always reported once the socket is armed.
void Channel::armLocked()
{
    if (!m_watching)
        return;
    std::uint32_t wanted = 0;
    if (!m_directReading && !m_parked && !m_readEnded && !m_closing && !m_queue->isReadWithheld())
        wanted |= EPOLLIN;
    if (m_writeBlocked)
        wanted |= EPOLLOUT;
    if (wanted == m_armed)
        return;
    epoll_event event{};
    event.events = wanted | EPOLLONESHOT;
    event.data.fd = m_fd;
    if (::epoll_ctl(m_watch.native_handle(), EPOLL_CTL_MOD, m_fd, &event) == 0)
        m_armed = wanted;
}

void Channel::watchMore()
{
    m_watch.async_wait(asio::posix::descriptor_base::wait_read,
                       [self = shared_from_this()](const asio::error_code &error) { self->onWatched(error); });
}

void Channel::onWatched(const asio::error_code &error)
{
    if (m_closed || !m_watch.is_open())
        return; // closed, or the socket moved into the reactor
    if (error) {
        closeNow(systemFailure(error));
        return;
    }
    epoll_event event{};
    const int reported = ::epoll_wait(m_watch.native_handle(), &event, 1, 0);
    bool writable = false, readable = false;
    {
        std::lock_guard lock(m_directMutex);
        if (reported == 1) {
            m_armed = 0; // one-shot: the report disarmed the socket
            const bool failed = (event.events & (EPOLLERR | EPOLLHUP)) != 0;
            writable = m_writeBlocked && (failed || (event.events & EPOLLOUT));
            readable = failed || (event.events & EPOLLIN);
            if (writable)
                m_writeBlocked = false;
        }
    }
    if (writable)
        writeWatched();
    if (readable && !m_closed)
        readWatched();
    if (m_closed || !m_watch.is_open())
        return;
    {
        std::lock_guard lock(m_directMutex);
        armLocked();
    }
    watchMore();
}

// The I/O thread's read of a watched socket that no reader owns.
void Channel::readWatched()
{
    std::unique_lock lock(m_directMutex);
    for (;;) {
        if (m_directReading || m_readEnded || m_closing || m_queue->isReadWithheld()) {
            armLocked(); // the reader arms the socket again once it is out
            return;
        }
        ByteStorage chunk(readChunkSize);
        ssize_t count = 0;
        do {
            count = ::recv(m_fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        } while (count < 0 && errno == EINTR);
        if (count > 0) {
            const bool full = static_cast<std::size_t>(count) == chunk.size();
            chunk.resize(static_cast<std::size_t>(count));
            m_queue->push(std::move(chunk));
            if (full)
                continue; // more may be waiting
            armLocked();
            return;
        }
        const int failure = count < 0 ? errno : 0;
        if (failure == EAGAIN || failure == EWOULDBLOCK) {
            armLocked();
            return;
        }
        m_readEnded = true;
        lock.unlock();
        if (failure == 0)
            onEndOfStream();
        else
            closeNow(systemFailure(asio::error_code(failure, asio::system_category())));
        return;
    }
}

// The I/O thread's writes of a watched socket: what the caller's thread could not write at once.
void Channel::writeWatched()
{
    while (!m_writes.empty() && !m_closed) {
        Outgoing &front = m_writes.front();
        while (m_writtenOfFront < front.bytes.size()) {
            const ssize_t count = ::send(m_fd, front.bytes.data() + m_writtenOfFront,
                                         front.bytes.size() - m_writtenOfFront, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count > 0) {
                m_writtenOfFront += static_cast<std::size_t>(count);
                continue;
            }
            const int error = count < 0 ? errno : EAGAIN;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                std::lock_guard lock(m_directMutex);
                m_writeBlocked = true;
                armLocked();
                return; // m_writing stays set until the socket takes the rest
            }
            const WireError failure = systemFailure(asio::error_code(error, asio::system_category()));
            Outgoing written = std::move(front);
            m_writes.pop_front();
            m_writtenOfFront = 0;
            if (written.done)
                written.done->complete(failure);
            failWrites(failure);
            m_writing = false;
            return;
        }
        Outgoing written = std::move(front);
        m_writes.pop_front();
        m_writtenOfFront = 0;
        if (written.done)
            written.done->complete(std::nullopt);
    }
    m_writing = false;
}

// Called with m_directMutex held: closes the descriptor wherever it is held.
void Channel::closeDescriptorLocked()
{
    asio::error_code ignored;
    if (m_socket.is_open()) {
        m_socket.close(ignored);
    } else if (!m_descriptorClosed && m_fd >= 0) {
        ::close(m_fd);
    }
    m_descriptorClosed = true;
}

// On the I/O thread, for TLS: the socket leaves its watch set for the reactor, where the I/O
// thread reads and writes it from then on; a write the socket had not taken goes on there.
void Channel::moveIntoReactor()
{
    asio::error_code error;
    {
        std::lock_guard lock(m_directMutex);
        if (!m_watching)
            return;
        m_watching = false;
        m_writeBlocked = false;
        m_parked = false;
        m_parkTimer.cancel();
        m_watch.close(error);
        const int flags = ::fcntl(m_fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
        m_socket.assign(m_protocol, m_fd, error);
    }
    if (error) {
        closeNow(systemFailure(error));
        return;
    }
    if (m_writing && !m_writes.empty()) {
        std::vector<std::uint8_t> &front = m_writes.front().bytes;
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(m_writtenOfFront));
        m_writtenOfFront = 0;
        writeNext();
    }
    readMore();
}

void Channel::readMore()
{
    if (m_closed || m_reading)
        return;
    m_reading = true;
    m_socket.async_wait(asio::socket_base::wait_read,
                        [self = shared_from_this()](const asio::error_code &error) { self->onReadable(error); });
}

void Channel::onReadable(const asio::error_code &error)
{
    m_reading = false;
    if (m_closed)
        return;
    if (error) {
        closeNow(systemFailure(error));
        return;
    }
    // In the reactor no reader reads the socket: this thread alone does.
    m_readBuffer.resize(readChunkSize);
    ssize_t count = 0;
    do {
        count = ::recv(m_fd, m_readBuffer.data(), m_readBuffer.size(), MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    const int failure = count < 0 ? errno : 0;
    if (count > 0 && !m_tls) {
        m_readBuffer.resize(static_cast<std::size_t>(count));
        if (m_queue->push(std::exchange(m_readBuffer, {})))
            readMore();
        return;
    }
    if (count < 0) {
        if (failure == EAGAIN || failure == EWOULDBLOCK)
            readMore();
        else
            closeNow(systemFailure(asio::error_code(failure, asio::system_category())));
        return;
    }
    if (count == 0) {
        onEndOfStream();
        return;
    }
    onReadTLS(static_cast<std::size_t>(count));
}

void Channel::onReadTLS(std::size_t count)
{
    tlsReceive(m_readBuffer.data(), count);
    if (!m_closed && !m_queue->isReadWithheld())
        readMore();
}

Channel::DirectRead Channel::readDirect(std::optional<std::chrono::steady_clock::time_point> deadline,
                                        ByteStorage &chunk)
{
    std::unique_lock lock(m_directMutex);
    if (!m_directAllowed || !m_watching || m_closing || m_directReading || m_readEnded || !m_queue->isEmptyAndOpen()) {
        return DirectRead::useQueue;
    }
    m_directReading = true;
    armLocked(); // the I/O thread leaves the reads to this reader
    DirectRead outcome = DirectRead::useQueue;
    chunk.clear(); // grown without copying what it held
    chunk.resize(readChunkSize);
    std::size_t received = 0;
    // Without a deadline the reader sleeps in the read itself (the descriptor blocks); with one,
    // it waits in poll() for at most the time left.
    int flags = deadline ? MSG_DONTWAIT : 0;
    while (!m_closing) {
        // Shutting the socket down (a close from any thread) ends a blocked read or wait: the
        // descriptor itself stays open until this reader is out.
        if (flags == 0)
            lock.unlock();
        const ssize_t count = ::recv(m_fd, chunk.data(), chunk.size(), flags);
        const int error = count < 0 ? errno : 0;
        if (flags == 0) {
            lock.lock();
            if (m_closing)
                break;
        }
        if (count > 0) {
            // Nothing is queued and the I/O thread reads nothing while this reader owns the
            // socket: these bytes come next, so they go to the reader without the queue.
            received = static_cast<std::size_t>(count);
            chunk.resize(received);
            outcome = DirectRead::received;
            break;
        }
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            // The end of the stream or a failure: the I/O thread closes as it always does and
            // the queue reports it. Nobody reads the socket again meanwhile: a read after a reset
            // would find only the end of the stream.
            m_readEnded = true;
            asio::post(ioContext(), [self = shared_from_this(), error] {
                if (self->m_closed)
                    return;
                if (error == 0)
                    self->onEndOfStream();
                else
                    self->closeNow(systemFailure(asio::error_code(error, asio::system_category())));
            });
            break;
        }
        flags = MSG_DONTWAIT;
        // The I/O thread may have queued bytes before this reader took the socket over.
        if (!m_queue->isEmptyAndOpen())
            break;
        int timeout = -1;
        if (deadline) {
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                outcome = DirectRead::timedOut;
                break;
            }
            timeout = static_cast<int>(std::min<std::int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(left).count(), std::numeric_limits<int>::max()));
        }
        lock.unlock();
        pollfd watched{m_fd, POLLIN, 0};
        ::poll(&watched, 1, timeout);
        lock.lock();
    }
    m_directReading = false;
    if (m_closeDeferred) {
        m_closeDeferred = false;
        asio::post(ioContext(), [self = shared_from_this()] {
            std::lock_guard closing(self->m_directMutex);
            self->closeDescriptorLocked();
        });
    } else if (outcome == DirectRead::received && received < bulkChunk) {
        parkLocked(); // most likely the whole reply: the next request follows soon
    } else {
        m_parked = false;
        armLocked(); // back to the I/O thread, which reads ahead what follows
    }
    return outcome;
}

// Called with m_directMutex held: from a direct write until a full tick passes without a direct
// write or a short direct read, the socket stays disarmed for reads, so that replies wake only
// their reader and round trips change nothing in the watch set; then the I/O thread watches it.
void Channel::parkLocked()
{
    m_parked = true;
    m_parkTouched = true;
    armLocked();
    if (m_parkTicking)
        return;
    m_parkTicking = true;
    asio::post(ioContext(), [self = shared_from_this()] { self->onParkTick({}); });
}

void Channel::onParkTick(const asio::error_code &error)
{
    std::unique_lock lock(m_directMutex);
    if (error || m_closing || !m_watching || !m_parked) {
        m_parkTicking = false;
        return;
    }
    if (m_parkTouched) {
        m_parkTouched = false;
        lock.unlock();
        m_parkTimer.expires_after(parkTick);
        m_parkTimer.async_wait(
            [self = shared_from_this()](const asio::error_code &failure) { self->onParkTick(failure); });
        return;
    }
    m_parked = false;
    m_parkTicking = false;
    armLocked();
}

void Channel::onEndOfStream()
{
    // A TLS peer that goes away without its close_notify may have been cut off by an attacker.
    if (m_tls && !m_tls->closeNotified) {
        if (m_tls->handshake && !m_tls->handshakeDone) {
            m_tls->handshake->complete(WireError::connectionClosed());
            m_tls->handshake.reset();
        }
        closeNow(WireError::net(NetFailure::tlsUncleanShutdown()));
        return;
    }
    closeNow(std::nullopt);
}

std::future<std::optional<WireError>> Channel::write(std::vector<std::uint8_t> bytes)
{
    std::lock_guard lock(m_directMutex);
    return postWrite(std::move(bytes));
}

bool Channel::writeDirect(std::span<const std::uint8_t> bytes, std::optional<WireError> &failure,
                          std::future<std::optional<WireError>> &rest)
{
    std::lock_guard lock(m_directMutex);
    if (bytes.empty() || !m_directAllowed || m_closing || m_postedWrites.load(std::memory_order_acquire) > 0)
        return false;
    // The writer reads the reply itself: parked before the request leaves, the socket never
    // wakes the I/O thread for it.
    parkLocked();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        const int error = count < 0 ? errno : EAGAIN;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            break; // the socket's buffer is full: the I/O thread writes the rest
        // Nothing written yet: the I/O thread meets the same error and reports it as always.
        if (sent == 0)
            return false;
        failure = systemFailure(asio::error_code(error, asio::system_category()));
        return true;
    }
    if (sent < bytes.size())
        rest = postWrite({bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end()});
    return true;
}

// Called with m_directMutex held: from here until its outcome no direct write may start.
std::future<std::optional<WireError>> Channel::postWrite(std::vector<std::uint8_t> bytes)
{
    m_postedWrites.fetch_add(1, std::memory_order_relaxed);
    auto done = std::make_shared<Completion>(&m_postedWrites);
    std::future<std::optional<WireError>> outcome = done->future();
    asio::post(ioContext(), [self = shared_from_this(), bytes = std::move(bytes), done]() mutable {
        if (self->m_closed) {
            done->complete(self->m_closeFailure.value_or(WireError::connectionClosed()));
            return;
        }
        if (bytes.empty()) {
            done->complete(std::nullopt);
            return;
        }
        if (self->m_tls)
            self->tlsWritePlaintext(std::move(bytes), done);
        else
            self->enqueueRaw(std::move(bytes), done);
    });
    return outcome;
}

void Channel::enqueueRaw(std::vector<std::uint8_t> bytes, CompletionRef done)
{
    if (bytes.empty()) {
        if (done)
            done->complete(std::nullopt);
        return;
    }
    m_writes.push_back({std::move(bytes), std::move(done)});
    if (!m_writing)
        writeNext();
}

void Channel::writeNext()
{
    if (m_writes.empty() || m_closed) {
        m_writing = false;
        return;
    }
    m_writing = true;
    if (m_watch.is_open()) {
        writeWatched();
        return;
    }
    asio::async_write(m_socket, asio::buffer(m_writes.front().bytes),
                      [self = shared_from_this()](const asio::error_code &error, std::size_t) {
                          if (self->m_writes.empty())
                              return;
                          Outgoing written = std::move(self->m_writes.front());
                          self->m_writes.pop_front();
                          if (error) {
                              const WireError failure =
                                  self->m_closed ? self->m_closeFailure.value_or(WireError::connectionClosed())
                                                 : systemFailure(error);
                              if (written.done)
                                  written.done->complete(failure);
                              self->failWrites(failure);
                              self->m_writing = false;
                              return;
                          }
                          if (written.done)
                              written.done->complete(std::nullopt);
                          self->writeNext();
                      });
}

void Channel::failWrites(const WireError &error)
{
    for (Outgoing &pending : m_writes)
        if (pending.done)
            pending.done->complete(error);
    m_writes.clear();
    if (m_tls) {
        for (Outgoing &pending : m_tls->held)
            if (pending.done)
                pending.done->complete(error);
        m_tls->held.clear();
    }
}

void Channel::close(std::optional<WireError> failure)
{
    {
        std::lock_guard lock(m_directMutex);
        m_closing = true;
    }
    asio::post(ioContext(), [self = shared_from_this(), failure = std::move(failure)] { self->closeNow(failure); });
}

void Channel::closeAndWait()
{
    {
        std::lock_guard lock(m_directMutex);
        m_closing = true;
    }
    if (ioContext().get_executor().running_in_this_thread()) {
        closeNow(std::nullopt);
        return;
    }
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    asio::post(ioContext(), [self = shared_from_this(), &closed] {
        self->closeNow(std::nullopt);
        closed.set_value();
    });
    done.wait();
}

void Channel::closeNow(std::optional<WireError> failure)
{
    if (m_closed)
        return;
    m_closed = true;
    m_active = false;
    m_closeFailure = failure;
    m_queue->finish(std::move(failure));
    const bool watched = m_watch.is_open();
    {
        // A direct write never meets a descriptor closed (or reused) under it.
        std::lock_guard lock(m_directMutex);
        m_closing = true;
        m_watching = false;
        asio::error_code ignored;
        m_watch.close(ignored);
        m_parkTimer.cancel();
        if (!m_descriptorClosed)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_directReading)
            m_closeDeferred = true; // the reader may be about to wait on the descriptor
        else
            closeDescriptorLocked();
    }
    if (m_tls) {
        m_tls->timer.cancel();
        if (m_tls->handshake) {
            m_tls->handshake->complete(WireError::connectionClosed());
            m_tls->handshake.reset();
        }
    }
    // Writes in flight in the reactor complete with operation_aborted; the queued ones (all of
    // them on a watched socket) fail now, with what ended the channel.
    const WireError closed = m_closeFailure.value_or(WireError::connectionClosed());
    const bool inFlight = m_writing && !watched;
    for (std::size_t i = inFlight ? 1 : 0; i < m_writes.size(); ++i)
        if (m_writes[i].done)
            m_writes[i].done->complete(closed);
    if (inFlight && !m_writes.empty())
        m_writes.resize(1);
    else
        m_writes.clear();
    if (watched)
        m_writing = false;
    if (m_tls) {
        for (Outgoing &pending : m_tls->held)
            if (pending.done)
                pending.done->complete(closed);
        m_tls->held.clear();
    }
}

std::pair<std::future<std::optional<WireError>>, std::future<std::optional<WireError>>>
Channel::startTLS(TLSSetup setup, std::unique_ptr<WireFraming> framing)
{
    {
        std::lock_guard lock(m_directMutex);
        m_directAllowed = false;
    }
    auto installed = std::make_shared<Completion>();
    CompletionRef handshake = framing ? std::make_shared<Completion>() : nullptr;
    std::future<std::optional<WireError>> handshakeDone;
    if (handshake)
        handshakeDone = handshake->future();
    std::future<std::optional<WireError>> installDone = installed->future();
    asio::post(ioContext(), [self = shared_from_this(), setup = std::move(setup), framing = std::move(framing),
                             installed, handshake]() mutable {
        std::optional<WireError> refused = self->installTLS(std::move(setup), std::move(framing), handshake);
        installed->complete(std::move(refused));
    });
    return {std::move(installDone), std::move(handshakeDone)};
}

std::optional<WireError> Channel::installTLS(TLSSetup setup, std::unique_ptr<WireFraming> framing,
                                             CompletionRef handshake)
{
    if (m_closed) {
        if (handshake)
            handshake->complete(WireError::connectionClosed());
        return WireError::connectionClosed();
    }
    // The last look at the queue happens here, on the only thread that fills it.
    if (m_queue->buffered() > 0) {
        if (handshake)
            handshake->complete(WireError::connectionClosed());
        return WireError::protocolViolation("dati in chiaro prima di TLS");
    }
    moveIntoReactor();
    if (m_closed) {
        if (handshake)
            handshake->complete(WireError::connectionClosed());
        return WireError::connectionClosed();
    }
    const auto library = openSsl();
    if (!library) {
        if (handshake)
            handshake->complete(WireError::connectionClosed());
        return WireError::net(NetFailure::tls(library.error()));
    }
    const OpenSslLibrary &openssl = **library;
    auto state = std::make_unique<TLSState>(ioContext(), openssl);
    state->context = setup.context;
    state->ssl = openssl.SSL_new(setup.context.get());
    if (!state->ssl) {
        if (handshake)
            handshake->complete(WireError::connectionClosed());
        return WireError::net(NetFailure::tls(takeOpenSSLErrors(openssl, nullptr)));
    }
    state->input = openssl.BIO_new(openssl.BIO_s_mem());
    state->output = openssl.BIO_new(openssl.BIO_s_mem());
    openssl.SSL_set_bio(state->ssl, state->input, state->output);
    openssl.SSL_set_connect_state(state->ssl);
    // SSL_set_tlsext_host_name, spelled out.
    if (setup.serverName)
        openssl.SSL_ctrl(state->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char *>(setup.serverName->c_str()));
    if (setup.verification == TLSVerification::full && setup.checkedHost) {
        X509_VERIFY_PARAM *param = openssl.SSL_get0_param(state->ssl);
        if (isIPAddressLiteral(*setup.checkedHost))
            openssl.X509_VERIFY_PARAM_set1_ip_asc(param, setup.checkedHost->c_str());
        else
            openssl.SSL_set1_host(state->ssl, setup.checkedHost->c_str());
    }
    state->framing = std::move(framing);
    state->handshake = std::move(handshake);
    m_tls = std::move(state);

    m_tls->timer.expires_at(setup.handshakeDeadline);
    m_tls->timer.async_wait([weak = weak_from_this()](const asio::error_code &error) {
        auto self = weak.lock();
        if (error || !self || !self->m_tls || self->m_tls->handshakeDone || self->m_closed)
            return;
        self->tlsFail(WireError::net(NetFailure::timedOut("handshake TLS")));
    });
    tlsHandshakeStep();
    return std::nullopt;
}

void Channel::tlsReceive(const std::uint8_t *data, std::size_t count)
{
    if (m_tls->framing) {
        std::vector<std::uint8_t> payload;
        m_tls->framing->unwrap({data, count}, payload);
        if (!payload.empty())
            m_tls->openssl.BIO_write(m_tls->input, payload.data(), static_cast<int>(payload.size()));
    } else {
        m_tls->openssl.BIO_write(m_tls->input, data, static_cast<int>(count));
    }
    if (!m_tls->handshakeDone) {
        tlsHandshakeStep();
        return;
    }
    tlsReadPlaintext();
    if (!m_closed)
        tlsFlush(nullptr);
}

void Channel::tlsHandshakeStep()
{
    m_tls->openssl.ERR_clear_error();
    const int result = m_tls->openssl.SSL_do_handshake(m_tls->ssl);
    if (result == 1) {
        tlsHandshakeDone();
        return;
    }
    const int reason = m_tls->openssl.SSL_get_error(m_tls->ssl, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        tlsFlush(nullptr);
        return;
    }
    // Send the alert OpenSSL wrote, if any, before closing.
    tlsFlush(nullptr);
    tlsFail(WireError::net(NetFailure::tlsHandshake(takeOpenSSLErrors(m_tls->openssl, m_tls->ssl))));
}

void Channel::tlsHandshakeDone()
{
    m_tls->handshakeDone = true;
    m_tls->timer.cancel();
    // The last handshake flight still travels inside the framing.
    tlsFlush(nullptr);
    if (m_tls->framing) {
        std::vector<std::uint8_t> pending = m_tls->framing->takePending();
        m_tls->framing.reset();
        if (!pending.empty())
            m_tls->openssl.BIO_write(m_tls->input, pending.data(), static_cast<int>(pending.size()));
    }
    if (m_tls->handshake) {
        m_tls->handshake->complete(std::nullopt);
        m_tls->handshake.reset();
    }
    std::deque<Outgoing> held = std::move(m_tls->held);
    m_tls->held.clear();
    for (Outgoing &pending : held)
        tlsWritePlaintext(std::move(pending.bytes), std::move(pending.done));
    tlsReadPlaintext();
    if (!m_closed)
        tlsFlush(nullptr);
}

void Channel::tlsReadPlaintext()
{
    while (!m_closed) {
        ByteStorage chunk(readChunkSize);
        std::size_t filled = 0;
        int reason = SSL_ERROR_NONE;
        while (filled < chunk.size()) {
            m_tls->openssl.ERR_clear_error();
            const int count =
                m_tls->openssl.SSL_read(m_tls->ssl, chunk.data() + filled, static_cast<int>(chunk.size() - filled));
            if (count > 0) {
                filled += static_cast<std::size_t>(count);
                continue;
            }
            reason = m_tls->openssl.SSL_get_error(m_tls->ssl, count);
            break;
        }
        if (filled > 0) {
            chunk.resize(filled);
            m_queue->push(std::move(chunk));
        }
        if (reason == SSL_ERROR_NONE)
            continue; // the chunk was full: read on
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
            return;
        if (reason == SSL_ERROR_ZERO_RETURN) {
            m_tls->closeNotified = true;
            closeNow(std::nullopt);
            return;
        }
        unsigned long code = 0;
        std::string detail = takeOpenSSLErrors(m_tls->openssl, nullptr, &code);
        tlsFlush(nullptr);
        tlsFail(WireError::net(NetFailure::openssl(code, std::move(detail))));
        return;
    }
}

void Channel::tlsWritePlaintext(std::vector<std::uint8_t> bytes, CompletionRef done)
{
    if (!m_tls->handshakeDone) {
        m_tls->held.push_back({std::move(bytes), std::move(done)});
        return;
    }
    m_tls->openssl.ERR_clear_error();
    const int written = m_tls->openssl.SSL_write(m_tls->ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (written <= 0) {
        unsigned long code = 0;
        std::string detail = takeOpenSSLErrors(m_tls->openssl, nullptr, &code);
        const WireError failure = WireError::net(NetFailure::openssl(code, std::move(detail)));
        if (done)
            done->complete(failure);
        tlsFail(failure);
        return;
    }
    tlsFlush(std::move(done));
}

void Channel::tlsFlush(CompletionRef done)
{
    const std::size_t pending = m_tls->openssl.BIO_ctrl_pending(m_tls->output);
    std::vector<std::uint8_t> bytes(pending);
    if (pending > 0)
        m_tls->openssl.BIO_read(m_tls->output, bytes.data(), static_cast<int>(pending));
    if (m_tls->framing && !bytes.empty())
        bytes = m_tls->framing->wrap(bytes);
    enqueueRaw(std::move(bytes), std::move(done));
}

void Channel::tlsFail(WireError error)
{
    if (m_tls->handshake) {
        m_tls->handshake->complete(error);
        m_tls->handshake.reset();
    }
    failWrites(error);
    // Let an alert already queued leave before the socket closes, when it can.
    closeNow(std::move(error));
}

} // namespace pelmar::wire
