// Channel: one connected socket, its read side shared between the reader's thread and the I/O
// thread, its write queue and, once upgraded, its TLS session on OpenSSL memory BIOs (optionally
// behind an engine's framing). Everything but the thread-safe entry points runs on the I/O thread.
//
// A plain socket stays out of the I/O thread's reactor: the reactor watches a private epoll set
// instead, in which the socket is armed (one-shot) only for what the I/O thread has to do: read
// while no reader owns the socket, write what the socket did not take at once. Direct writes and
// reads keep it disarmed (parked) while they go on, so that a reply wakes only its reader; a quiet
// tick gives the reads back to the I/O thread. Once TLS is asked for, the socket moves into the
// reactor and the I/O thread does all its reads and writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "drivers/wire/inbound_queue.h"
#include "drivers/wire/tls_options.h"
#include "drivers/wire/wire_error.h"
#include "drivers/wire/wire_framing.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace pelmar::wire {

// The outcome of a write or a handshake, completed once on the I/O thread (later outcomes are
// dropped) and awaited by the caller.
class Completion {
public:
    Completion() = default;
    // `outstanding` is counted down once the outcome is known.
    explicit Completion(std::atomic<std::size_t> *outstanding) : m_outstanding(outstanding) {}

    void complete(std::optional<WireError> outcome)
    {
        if (m_done)
            return;
        m_done = true;
        if (m_outstanding)
            m_outstanding->fetch_sub(1, std::memory_order_release);
        m_promise.set_value(std::move(outcome));
    }
    std::future<std::optional<WireError>> future() { return m_promise.get_future(); }

private:
    bool m_done = false;
    std::atomic<std::size_t> *m_outstanding = nullptr;
    std::promise<std::optional<WireError>> m_promise;
};
using CompletionRef = std::shared_ptr<Completion>;

struct TLSSetup {
    TLSContext context;
    TLSVerification verification = TLSVerification::none;
    std::optional<std::string> serverName;  // sent as SNI (a host name, never an IP literal)
    std::optional<std::string> checkedHost; // the name or address the certificate must match
    std::chrono::steady_clock::time_point handshakeDeadline;
};

class Channel : public std::enable_shared_from_this<Channel> {
public:
    using Socket = asio::generic::stream_protocol::socket;
    enum class DirectRead { received, useQueue, timedOut };

    Channel(Socket socket, std::shared_ptr<InboundQueue> queue, std::optional<std::string> localAddress);
    ~Channel();

    const std::shared_ptr<InboundQueue> &queue() const { return m_queue; }
    const std::optional<std::string> &localAddressLiteral() const { return m_localAddress; }
    bool isActive() const { return m_active.load(); }

    // Thread-safe entry points; each but writeDirect, readDirect and (for a plain socket)
    // resumeReading posts its work to the I/O thread.
    void start();
    void resumeReading();
    std::future<std::optional<WireError>> write(std::vector<std::uint8_t> bytes);
    // Writes on the calling thread while the socket is plain, open and has no write queued or in
    // flight; false when the bytes must go through write() instead. On true, `failure` holds the
    // socket's error, and `rest`, when valid, completes once what the socket did not take at once
    // has been written by the I/O thread. The reply is left to readDirect: the I/O thread does not
    // watch the socket's reads until a tick passes without direct writes or short direct reads.
    bool writeDirect(std::span<const std::uint8_t> bytes, std::optional<WireError> &failure,
                     std::future<std::optional<WireError>> &rest);
    // The reader's own read while the socket is plain and open and nothing is queued: waits on
    // the socket on the calling thread (until the deadline) and reads into `chunk` (its storage
    // reused), sparing the hand-off through the I/O thread, which meanwhile does not watch the
    // socket's reads. received: `chunk` holds the next bytes of the stream, which never went
    // through the queue; useQueue: the queue has (or will get) the next chunk or the end, so the
    // reader waits there as before; timedOut: nothing came by the deadline.
    DirectRead readDirect(std::optional<std::chrono::steady_clock::time_point> deadline, ByteStorage &chunk);
    // Closes in all directions; the queue ends with `failure` (none: an orderly end).
    void close(std::optional<WireError> failure = std::nullopt);
    void closeAndWait();
    // Installs TLS, first refusing when plaintext is queued (the refusal is reported through the
    // first future). The second future, when `framing` is given, completes with the handshake.
    std::pair<std::future<std::optional<WireError>>, std::future<std::optional<WireError>>>
    startTLS(TLSSetup setup, std::unique_ptr<WireFraming> framing);

private:
    struct Outgoing {
        std::vector<std::uint8_t> bytes;
        CompletionRef done;
    };
    struct TLSState;

    std::future<std::optional<WireError>> postWrite(std::vector<std::uint8_t> bytes);
    // The plain socket's watch: the private epoll set in the reactor, and the socket's arming.
    void watchMore();
    void onWatched(const asio::error_code &error);
    void readWatched();
    void writeWatched();
    void armLocked();
    void parkLocked();
    void onParkTick(const asio::error_code &error);
    void moveIntoReactor();
    void closeDescriptorLocked();
    // The socket in the reactor (TLS).
    void readMore();
    void onReadable(const asio::error_code &error);
    void onReadTLS(std::size_t count);
    void onEndOfStream();
    void enqueueRaw(std::vector<std::uint8_t> bytes, CompletionRef done);
    void writeNext();
    void closeNow(std::optional<WireError> failure);
    void failWrites(const WireError &error);

    std::optional<WireError> installTLS(TLSSetup setup, std::unique_ptr<WireFraming> framing, CompletionRef handshake);
    void tlsReceive(const std::uint8_t *data, std::size_t count);
    void tlsHandshakeStep();
    void tlsHandshakeDone();
    void tlsReadPlaintext();
    void tlsWritePlaintext(std::vector<std::uint8_t> bytes, CompletionRef done);
    void tlsFlush(CompletionRef done);
    void tlsFail(WireError error);

    Socket m_socket; // holds the descriptor only once it is in the reactor
    Socket::protocol_type m_protocol;
    asio::posix::stream_descriptor m_watch; // the private epoll set; open while the socket is watched
    asio::steady_timer m_parkTimer;
    std::shared_ptr<InboundQueue> m_queue;
    std::optional<std::string> m_localAddress;
    std::atomic<bool> m_active{true};
    bool m_closed = false;
    std::optional<WireError> m_closeFailure; // what ended the channel, for writes that come later
    bool m_reading = false;                  // a readiness wait is pending
    ByteStorage m_readBuffer;                // handed to the queue as it is, then replaced
    std::deque<Outgoing> m_writes;
    bool m_writing = false;
    std::size_t m_writtenOfFront = 0; // a watched socket's partial write of the first queued bytes
    std::unique_ptr<TLSState> m_tls;

    // Direct writes and reads from the caller's thread. The mutex orders writes against posted
    // writes (which are counted from the moment they are asked for until their outcome is known),
    // every read of the socket (the I/O thread's too) against the others, and both against the
    // closing of the descriptor.
    // The same mutex guards the socket's arming in the watch set.
    std::mutex m_directMutex;
    int m_fd = -1;
    bool m_descriptorClosed = false;
    bool m_directAllowed = true;  // until TLS is asked for
    bool m_closing = false;       // a close was asked for or happened
    bool m_directReading = false; // a reader owns the socket's read side
    bool m_closeDeferred = false; // the descriptor closes once that reader is out
    bool m_readEnded = false;     // someone met the end of the stream or a failure
    bool m_watching = false;      // the socket is in the watch set, which is open
    bool m_writeBlocked = false;  // the I/O thread waits until the socket takes more bytes
    bool m_parked = false;        // disarmed for reads by direct traffic, until a quiet tick
    bool m_parkTouched = false;   // a reader or writer came since the last tick
    bool m_parkTicking = false;   // the tick is on its way
    std::uint32_t m_armed = 0;    // the events the socket is armed for (none once reported)
    std::atomic<std::size_t> m_postedWrites{0};
};

} // namespace pelmar::wire
