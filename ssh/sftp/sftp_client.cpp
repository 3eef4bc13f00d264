// The SFTP channel: the child with its three pipes, the handshake and limits, request ids and
// the table of waiting requests, the reader that cuts the byte stream into capped frames, the
// serial writer, cancellation, loss of the channel and closing.
#include "ssh/sftp/sftp_client.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "core/process/process_runner.h"

namespace pelmar {

namespace {

// A limits reply may raise the frame cap, but never beyond this.
constexpr std::uint64_t largestFrameCap = 16ull << 20;

std::string trimmed(const std::string &text)
{
    const char *space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(space);
    // For "  a b\n" first is 2 and last is 4, so three characters, "a b", are kept.
    return text.substr(first, last - first + 1);
}

} // namespace

// The first call wins the exchange and runs the callbacks; later calls return at once. The map is
// swapped out under the lock and run after it, so a callback may itself subscribe or unsubscribe
// without deadlock. An unsubscribe that comes after the swap finds nothing to remove, so its
// callback can still run; those of start and submit hold a weak pointer and tolerate that.
void SFTPCancellation::cancel()
{
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled.exchange(true))
            return;
        callbacks.swap(m_callbacks);
    }
    for (auto &[token, callback] : callbacks)
        callback();
}

// Returns 0, without calling or keeping the callback, when the cancel has already happened, so the
// caller must check isCancelled itself. The flag is tested under the lock that cancel holds while
// setting it: a callback is either in the map before the swap or refused here.
std::uint64_t SFTPCancellation::subscribe(std::function<void()> callback)
{
    std::lock_guard lock(m_mutex);
    if (m_cancelled.load())
        return 0;
    const std::uint64_t token = m_next++;
    m_callbacks.emplace(token, std::move(callback));
    return token;
}

void SFTPCancellation::unsubscribe(std::uint64_t token)
{
    if (token == 0)
        return;
    std::lock_guard lock(m_mutex);
    m_callbacks.erase(token);
}

// The source gives up its cancellation pointer, so its destructor does not end the subscription
// that now belongs to this ticket.
SFTPClient::Ticket::Ticket(Ticket &&other) noexcept
    : m_future(std::move(other.m_future)), m_cancel(std::exchange(other.m_cancel, nullptr)),
      m_subscription(std::exchange(other.m_subscription, 0)), m_id(other.m_id)
{
}

SFTPClient::Ticket &SFTPClient::Ticket::operator=(Ticket &&other) noexcept
{
    if (this != &other) {
        // The ticket being overwritten may still be subscribed; without this its callback would
        // stay registered with no ticket left to remove it.
        if (m_cancel)
            m_cancel->unsubscribe(m_subscription);
        m_future = std::move(other.m_future);
        m_cancel = std::exchange(other.m_cancel, nullptr);
        m_subscription = std::exchange(other.m_subscription, 0);
        m_id = other.m_id;
    }
    return *this;
}

// Dropping a ticket without waiting ends the subscription, not the request, which stays in
// m_pending until a reply, a cancel or a failure takes it. m_cancel is a plain pointer, so the
// cancellation object must outlive a ticket that still holds it.
SFTPClient::Ticket::~Ticket()
{
    if (m_cancel)
        m_cancel->unsubscribe(m_subscription);
}

// Spawns the child, starts the three threads, then shakes hands on the calling thread. The client
// is returned once the handshake is through; on an error or a cancel it is closed and its last
// reference dropped here.
Result<std::shared_ptr<SFTPClient>, SFTPError> SFTPClient::start(const std::string &executable,
                                                                 const std::vector<std::string> &arguments,
                                                                 const std::optional<ProcessEnvironment> &environment,
                                                                 SFTPCancellation *cancel)
{
    if (cancel && cancel->isCancelled())
        return unexpected(SFTPError::cancelled());
    SpawnRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.environment = environment ? *environment : ProcessRunner::environment({});
    auto piped = spawnPiped(request, true);
    if (!piped)
        return unexpected(SFTPError::connectionLost(systemErrorText(piped.error())));

    std::shared_ptr<SFTPClient> client(new SFTPClient());
    client->m_child = piped.value().child;
    client->m_inFd = piped.value().inFd;
    client->m_outFd = piped.value().outFd;
    client->m_errFd = piped.value().errFd;
    // The threads get a raw pointer because a shared one would keep the client alive and its
    // destructor, which joins them, would not run. They start after the descriptors and the child
    // are set, since their loops use those at once.
    client->m_reader = std::thread([raw = client.get()] { raw->readerLoop(); });
    client->m_errorReader = std::thread([raw = client.get()] { raw->errorLoop(); });
    client->m_writer = std::thread([raw = client.get()] { raw->writerLoop(); });

    // A close from another thread while the start runs (the holder went away) ends the child.
    std::uint64_t subscription = 0;
    if (cancel) {
        std::weak_ptr<SFTPClient> weak = client;
        subscription = cancel->subscribe([weak] {
            if (auto strong = weak.lock())
                strong->fail(SFTPError::cancelled());
        });
    }
    auto shaken = client->handshake(cancel);
    if (cancel)
        cancel->unsubscribe(subscription);
    // A cancel can land after the last reply was taken, when the handshake itself no longer
    // notices it.
    if (shaken && cancel && cancel->isCancelled())
        shaken = unexpected(SFTPError::cancelled());
    if (!shaken) {
        client->close();
        return unexpected(shaken.error());
    }
    return client;
}

SFTPClient::~SFTPClient()
{
    close();
    // The child gets two seconds to obey the terminate from close, then is killed. Its end brings
    // the reader to end of file and releases a blocked write, which the joins below depend on.
    if (m_child && !m_child->waitFor(std::chrono::milliseconds(2000)))
        m_child->kill();
    if (m_reader.joinable())
        m_reader.join();
    if (m_errorReader.joinable())
        m_errorReader.join();
    if (m_writer.joinable())
        m_writer.join();
    // Closed after the joins, because the reading loops use these descriptors until they return.
    // The input descriptor is the writer's to close.
    closeFd(m_outFd);
    closeFd(m_errFd);
}

// Sends the version 3 greeting, stores the server's extensions and, where offered, asks for its
// limits. It needs the reader and writer threads running, as the replies arrive through receive.
Result<void, SFTPError> SFTPClient::handshake(SFTPCancellation *cancel)
{
    auto waiting = std::make_shared<Waiting>();
    auto future = waiting->promise.get_future();
    {
        std::lock_guard lock(m_mutex);
        // The child may have died already. Checking and registering under one lock means that
        // either the failure is seen here or fail finds m_handshake and answers it.
        if (m_failure)
            return unexpected(*m_failure);
        m_handshake = waiting;
    }
    SFTPPacketBuilder init(SFTPPacket::initialize);
    init.appendUInt32(3);
    send(std::move(init).seal());
    auto reply = future.get();
    if (!reply)
        return unexpected(reply.error());
    SFTPReader body = reply.value().body();
    std::uint32_t version = 0;
    if (!body.readUInt32(version))
        return unexpected(SFTPError::badMessage());
    if (version < 3)
        return unexpected(SFTPError::unsupported("SFTP v3"));
    std::map<std::string, std::string> extensions;
    // Name and data pairs fill the rest of the packet. A pair cut short fails the handshake, and a
    // repeated name keeps its last data.
    while (body.remaining() > 0) {
        std::string name, data;
        if (!body.readString(name) || !body.readString(data))
            return unexpected(SFTPError::badMessage());
        extensions[name] = data;
    }
    m_extensions = std::move(extensions);

    if (hasExtension("limits@openssh.com")) {
        auto limitsReply = request(
            SFTPPacket::extended, [](SFTPPacketBuilder &b) { b.appendString("limits@openssh.com"); }, cancel);
        if (limitsReply && limitsReply.value().type == SFTPPacket::extendedReply) {
            SFTPReader r = limitsReply.value().body();
            std::uint64_t packetMax = 0, readMax = 0, writeMax = 0;
            // Three 8-byte numbers make 24 bytes; what follows them is ignored. A zero leaves the
            // corresponding size as it was.
            if (r.remaining() >= 24 && r.readUInt64(packetMax) && r.readUInt64(readMax) && r.readUInt64(writeMax)) {
                if (readMax != 0)
                    m_readChunk = std::size_t(std::min<std::uint64_t>(readMax, maxChunk));
                if (writeMax != 0)
                    m_writeChunk = std::size_t(std::min<std::uint64_t>(writeMax, maxChunk));
                // The frame cap follows the server's own maximum, but always fits one chunk.
                if (packetMax != 0) {
                    // With m_readChunk at 32768, a packetMax of 1000 gives 33792 and one of 64 MiB
                    // gives 16 MiB. The extra 1024 leaves room for the fields around the data. The
                    // lock is needed because receive reads m_frameCap on the reader thread.
                    const std::uint64_t cap =
                        std::max<std::uint64_t>(std::min(packetMax, largestFrameCap), m_readChunk + 1024);
                    std::lock_guard lock(m_mutex);
                    m_frameCap = std::size_t(cap);
                }
            }
        } else if (!limitsReply && limitsReply.error().isCancelled()) {
            // Just a cancel ends the handshake here; after another error, or a reply of a
            // different type, the sizes stay as they were.
            return unexpected(limitsReply.error());
        }
    }
    return {};
}

bool SFTPClient::isOpenSSH() const
{
    // The suffix is 12 characters long; testing the size first keeps the subtraction from wrapping
    // on shorter names.
    for (const auto &[name, data] : m_extensions)
        if (name.size() >= 12 && name.compare(name.size() - 12, 12, "@openssh.com") == 0)
            return true;
    return false;
}

// The caller must hold m_mutex, as submit does, or two threads could take the same id.
std::uint32_t SFTPClient::takeID()
{
    const std::uint32_t id = m_nextID;
    m_nextID = followingID(id);
    return id;
}

// Builds the packet with a fresh id, registers the promise under that id, then queues the packet.
// The entry must exist before sending, since receive drops a reply whose id is not in m_pending. A
// refused request still returns a valid ticket, whose future already holds the error.
SFTPClient::Ticket SFTPClient::submit(SFTPPacket type, const Fields &fields, SFTPCancellation *cancel)
{
    Ticket ticket;
    auto waiting = std::make_shared<Waiting>();
    ticket.m_future = waiting->promise.get_future();
    std::uint32_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = takeID();
    }
    ticket.m_id = id;
    SFTPPacketBuilder builder(type);
    builder.appendUInt32(id);
    if (fields)
        fields(builder);
    std::string packet = std::move(builder).seal();

    // Subscribing comes before the entry is added, and isCancelled is tested again under the lock
    // below. A cancel in between finds no entry but is caught by that test; a later one finds the
    // entry through the callback.
    if (cancel) {
        std::weak_ptr<SFTPClient> weak = weak_from_this();
        ticket.m_cancel = cancel;
        ticket.m_subscription = cancel->subscribe([weak, id] {
            if (auto strong = weak.lock())
                strong->cancelRequest(id);
        });
    }
    // Decided once under the lock: the request is failed or sent, never both.
    std::optional<SFTPError> refusal;
    {
        std::lock_guard lock(m_mutex);
        if (m_failure)
            refusal = *m_failure;
        else if (cancel && cancel->isCancelled())
            refusal = SFTPError::cancelled();
        else
            m_pending.emplace(id, waiting);
    }
    if (refusal)
        waiting->promise.set_value(unexpected(*refusal));
    else
        send(std::move(packet));
    return ticket;
}

// A ticket can be waited on once: get leaves the future invalid, so a second wait returns
// badMessage.
Result<SFTPClient::Reply, SFTPError> SFTPClient::wait(Ticket &ticket)
{
    if (!ticket.m_future.valid())
        return unexpected(SFTPError::badMessage());
    auto result = ticket.m_future.get();
    if (ticket.m_cancel) {
        ticket.m_cancel->unsubscribe(ticket.m_subscription);
        ticket.m_cancel = nullptr;
    }
    return result;
}

// On timeout the request is answered with the error through its own promise, so the plain wait
// then returns it. The server is not told; its late reply finds no entry and is dropped.
Result<SFTPClient::Reply, SFTPError> SFTPClient::wait(Ticket &ticket,
                                                      std::chrono::steady_clock::time_point deadline)
{
    if (ticket.m_future.valid() && ticket.m_future.wait_until(deadline) == std::future_status::timeout)
        // A reply that comes meanwhile wins: the request is then no longer waiting.
        cancelRequest(ticket.m_id, timedOut());
    return wait(ticket);
}

Result<SFTPClient::Reply, SFTPError> SFTPClient::request(SFTPPacket type, const Fields &fields,
                                                         SFTPCancellation *cancel)
{
    Ticket ticket = submit(type, fields, cancel);
    return wait(ticket);
}

// Queues the packet and returns without touching the pipe, so a stalled child does not block the
// caller. Packets go out in queue order.
void SFTPClient::send(std::string packet)
{
    {
        std::lock_guard lock(m_writeMutex);
        m_writeQueue.push_back(std::move(packet));
    }
    m_writeCondition.notify_one();
}

void SFTPClient::writerLoop()
{
    // The writer owns the standard-input descriptor and is the only one to close it, so a
    // write never lands on a descriptor number that was closed and taken again.
    for (;;) {
        std::string packet;
        {
            std::unique_lock lock(m_writeMutex);
            m_writeCondition.wait(lock, [&] { return m_writeStop || !m_writeQueue.empty(); });
            if (m_writeStop) {
                // Unsent packets are dropped on closing; their requests are answered by fail once
                // the reader sees the output end.
                m_writeQueue.clear();
                break;
            }
            packet = std::move(m_writeQueue.front());
            m_writeQueue.pop_front();
        }
        bool failed = false;
        {
            std::lock_guard lock(m_mutex);
            failed = m_failure.has_value();
        }
        // After a failure the loop keeps emptying the queue without writing, until close sets
        // m_writeStop.
        if (failed || m_inFd < 0)
            continue;
        if (!writeAllNoSigpipe(m_inFd, packet.data(), packet.size()))
            fail(SFTPError::connectionLost(std::strerror(errno)));
    }
    closeFd(m_inFd);
}

void SFTPClient::readerLoop()
{
    std::vector<char> chunk(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(m_outFd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is end of file and a remaining negative value a read error; both end the channel.
        if (n <= 0)
            break;
        receive(chunk.data(), std::size_t(n));
    }
    // The standard output is done: wait for the child and its last words on standard error.
    if (m_child)
        m_child->wait();
    {
        std::unique_lock lock(m_mutex);
        // The wait is bounded because another process that inherited the child's standard error
        // could hold it open after the child has gone.
        m_stderrDoneCondition.wait_for(lock, std::chrono::seconds(2), [&] { return m_stderrDone; });
    }
    processEnded();
}

void SFTPClient::errorLoop()
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(m_errFd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Reading goes on past the limit so that the child does not block on a full pipe. The size
        // is tested before appending, so the text can reach 65535 + 4096 = 69631 bytes.
        std::lock_guard lock(m_mutex);
        // ssh's messages are short; a flood of them is not kept.
        if (m_stderr.size() < 65536)
            m_stderr.append(chunk, std::size_t(n));
    }
    {
        std::lock_guard lock(m_mutex);
        m_stderrDone = true;
    }
    m_stderrDoneCondition.notify_all();
}

// Runs on the reader thread. Under the lock it cuts frames and takes the matching waiters out of
// their tables; the promises are set after the lock is released. Replies cut before a malformed
// frame are still delivered.
void SFTPClient::receive(const char *data, std::size_t size)
{
    std::vector<std::pair<std::shared_ptr<Waiting>, Reply>> collected;
    bool malformed = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_failure)
            return;
        // Whole packets are cut straight from the chunk when nothing waits in the buffer; only
        // an incomplete tail is kept.
        const bool direct = m_buffer.empty();
        if (!direct)
            m_buffer.append(data, size);
        const std::string_view stream = direct ? std::string_view(data, size) : std::string_view(m_buffer);
        std::size_t cursor = 0;
        while (stream.size() - cursor >= 4) {
            const auto *p = reinterpret_cast<const unsigned char *>(stream.data() + cursor);
            // The length is big-endian and excludes its own four bytes: 00 00 01 02 means 258, so
            // the whole frame takes 262.
            const std::uint32_t length =
                (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
            // A frame of 0 bytes holds no packet and one above the cap would make us buffer
            // without end: either ends the channel.
            if (length == 0 || length > m_frameCap) {
                malformed = true;
                break;
            }
            // The frame is incomplete; the cursor stays at its length field so that the next chunk
            // completes it.
            if (stream.size() - cursor - 4 < length)
                break;
            std::string packet(stream.substr(cursor + 4, length));
            cursor += 4 + std::size_t(length);
            // The length is at least 1 here, so packet[0] exists. The cursor has already moved on,
            // so an unknown type is skipped whole.
            const auto type = sftpPacketFromByte(std::uint8_t(packet[0]));
            if (!type)
                continue;
            if (*type == SFTPPacket::version) {
                // A version packet has no id, so its body starts at 1. The move empties
                // m_handshake, and a second version packet is ignored instead of setting the
                // promise twice.
                if (auto waiting = std::move(m_handshake))
                    collected.emplace_back(std::move(waiting), Reply{*type, std::move(packet), 1});
                continue;
            }
            SFTPReader reader{packet, 1};
            std::uint32_t id = 0;
            if (!reader.readUInt32(id))
                continue;
            auto found = m_pending.find(id);
            // No entry means the request was cancelled or timed out, or the id was never in use.
            if (found == m_pending.end())
                continue;
            auto waiting = std::move(found->second);
            m_pending.erase(found);
            // The body starts at 5, after the type byte and the four-byte id.
            collected.emplace_back(std::move(waiting), Reply{*type, std::move(packet), 5});
        }
        // Here stream still views the caller's chunk, which is reused for the next read, so the
        // tail must be copied.
        if (direct)
            m_buffer.assign(stream.substr(cursor));
        else
            m_buffer.erase(0, cursor);
    }
    for (auto &[waiting, reply] : collected)
        waiting->promise.set_value(std::move(reply));
    // Handled after the lock is released, because fail takes m_mutex itself.
    if (malformed) {
        fail(SFTPError::badMessage());
        close();
    }
}

// Whoever removes an entry from m_pending sets its promise. This keeps a reply, a cancel and a
// failure from answering the same request twice, which would throw. An id already taken is
// ignored.
void SFTPClient::cancelRequest(std::uint32_t id, const SFTPError &error)
{
    std::shared_ptr<Waiting> waiting;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_pending.find(id);
        if (found == m_pending.end())
            return;
        waiting = std::move(found->second);
        m_pending.erase(found);
    }
    waiting->promise.set_value(unexpected(error));
}

// Ends the channel for good: submit refuses new requests once m_failure is set. The first error is
// kept, so the end of the child that follows a cancel or a bad frame does not replace it.
void SFTPClient::fail(const SFTPError &error)
{
    std::map<std::uint32_t, std::shared_ptr<Waiting>> taken;
    std::shared_ptr<Waiting> handshake;
    {
        std::lock_guard lock(m_mutex);
        if (!m_failure)
            m_failure = error;
        taken.swap(m_pending);
        handshake = std::move(m_handshake);
    }
    for (auto &[id, waiting] : taken)
        waiting->promise.set_value(unexpected(error));
    if (handshake)
        handshake->promise.set_value(unexpected(error));
}

// What the child wrote to standard error becomes the message of the lost connection; it is empty
// if nothing was written.
void SFTPClient::processEnded()
{
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        text = sftpRepairUTF8(m_stderr);
    }
    fail(SFTPError::connectionLost(trimmed(text)));
}

// Asks for the end without waiting for it or joining a thread, since receive calls this on the
// reader thread. Waiting requests are answered when the child's output ends. Calling it again does
// no harm.
void SFTPClient::close()
{
    {
        std::lock_guard lock(m_writeMutex);
        m_writeStop = true;
    }
    m_writeCondition.notify_all();
    // A write blocked on a stalled child ends with EPIPE once the child is gone.
    if (m_child && m_child->isRunning())
        m_child->terminate();
}

// The two locks are taken one after the other, never nested. The answer can be outdated as soon as
// it is returned, so callers must still handle a failed request.
bool SFTPClient::isAlive()
{
    {
        // Closing has begun: the child may still be running for a moment, but nothing more is sent.
        std::lock_guard lock(m_writeMutex);
        if (m_writeStop)
            return false;
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_failure)
            return false;
    }
    return m_child && m_child->isRunning();
}

} // namespace pelmar
