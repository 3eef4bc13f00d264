// WireConnection against scripted loopback peers: reads, lines, ends, back-pressure, turns,
// poisoning, deadlines, unix sockets and connect failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "drivers/connect/network_errors.h"
#include "drivers/wire/wire_connection.h"
#include "wire_peer.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using wire_test::ScriptedPeer;

// Returns null after recording the failure, because the fatal ASSERT macros cannot be used in a
// function that returns a value. Each caller therefore asserts the pointer before using it.
std::unique_ptr<WireConnection> openTo(const ScriptedPeer &peer)
{
    auto opened = WireConnection::open(WireEndpoint::tcp("127.0.0.1", peer.port()), 5s);
    EXPECT_TRUE(opened.hasValue()) << (opened.hasValue() ? "" : errorMessage(opened.error()));
    return opened.hasValue() ? std::move(opened).value() : nullptr;
}

// Copies the readable bytes without consuming them, so a test can look and then go on filling. The
// explicit length keeps zero bytes in the copy.
std::string readable(WireConnection &wire)
{
    auto view = wire.buffer().readableView();
    return {reinterpret_cast<const char *>(view.data()), view.size()};
}

// False, not an error, when no ConnectionError is inside, as with a plain network failure.
bool isKind(const WireError &error, ConnectionError::Kind kind)
{
    return error.connectionError() && error.connectionError()->kind() == kind;
}

// The number given to fillBuffer() is the total that must be readable, not an amount to add. The
// first piece has 3 bytes, so a call for 5 has to wait for the second piece.
TEST(WireConnection, FillsAndDeliversBytesReceivedBeforeTheEnd)
{
    auto peer = ScriptedPeer::tcp();
    peer.serve([](int fd) {
        wire_test::sendAll(fd, "hel");
        std::this_thread::sleep_for(50ms);
        wire_test::sendAll(fd, "lo world");
    });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);
    // Asking for nothing must succeed without waiting for the peer.
    ASSERT_TRUE(wire->fillBuffer(0).hasValue());
    ASSERT_TRUE(wire->fillBuffer(5).hasValue());
    // More than 5 may be there: if the second piece arrives whole, the count goes from 3 straight
    // to 11.
    EXPECT_GE(wire->buffer().readableBytes(), 5u);
    // Asking for no more than is readable returns at once and consumes nothing.
    const std::size_t before = wire->buffer().readableBytes();
    ASSERT_TRUE(wire->fillBuffer(before).hasValue());
    EXPECT_EQ(wire->buffer().readableBytes(), before);
    peer.join();
    // The peer sent 11 bytes in all. They must be delivered even if the end of the stream has
    // already been noticed.
    ASSERT_TRUE(wire->fillBuffer(11).hasValue());
    EXPECT_EQ(readable(*wire), "hello world");
    // The peer has closed: every further read fails the same way.
    for (int i = 0; i < 2; ++i) {
        // One byte more than was ever sent, so the call can only end by reporting the close; the
        // 11 bytes already held do not satisfy it.
        auto more = wire->fillBuffer(12);
        ASSERT_FALSE(more.hasValue());
        EXPECT_TRUE(more.error().isConnectionClosed()) << errorMessage(more.error());
    }
    EXPECT_FALSE(wire->isActive());
}

// The pieces join into four lines, cut at awkward places. readLine() has to put them together
// whatever the chunk borders are and return them without their line end.
TEST(WireConnection, ReadsLines)
{
    auto peer = ScriptedPeer::tcp();
    peer.serve([](int fd) {
        // A line in pieces, a CR as the last byte of a chunk, invalid UTF-8, an empty line.
        for (const char *piece : {"+O", "K pa", "rt\r", "\n-bad \xff\xfe end\r", "\n\r\n$3\r", "x"}) {
            wire_test::sendAll(fd, piece);
            // The pauses make it likely that the pieces arrive as separate chunks, so that a CR
            // and the byte after it really fall into different reads.
            std::this_thread::sleep_for(20ms);
        }
    });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);
    // Each invalid byte becomes a replacement character of its own, EF BF BD in UTF-8, so the two
    // bad bytes give two of them. The third line is empty but still counts as a line.
    const std::vector<std::string> expected{"+OK part", "-bad \xEF\xBF\xBD\xEF\xBF\xBD end", "", "$3"};
    for (const std::string &line : expected) {
        auto got = wire->readLine();
        ASSERT_TRUE(got.hasValue()) << errorMessage(got.error());
        EXPECT_EQ(*got, line);
    }
    // The byte after the CR is consumed whatever it is.
    EXPECT_EQ(wire->buffer().readableBytes(), 0u);
    // Nothing is left after the fourth line, so the next call meets the end of the stream and must
    // fail instead of returning an empty line.
    auto end = wire->readLine();
    ASSERT_FALSE(end.hasValue());
    EXPECT_TRUE(end.error().isConnectionClosed());
}

// The size is refused by itself, with no data from the peer. The message shows the number asked
// for, 1073741825, which puts the limit at 1073741824 bytes, or 1 GiB.
TEST(WireConnection, TooLargeAFillPoisonsAndCloses)
{
    auto peer = ScriptedPeer::tcp();
    peer.serve([](int fd) { wire_test::receiveUntilIdle(fd, 2000); });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);
    auto filled = wire->fillBuffer(WireConnection::largestFill + 1);
    ASSERT_FALSE(filled.hasValue());
    EXPECT_EQ(errorMessage(filled.error()), "Risposta inattesa dal server: messaggio di 1073741825 byte");
    EXPECT_TRUE(wire->isPoisoned());
    // Poisoning shows at once, while the close may take a moment longer, so the test polls for it
    // with a limit instead of expecting it immediately.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (wire->isActive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(wire->isActive());
    EXPECT_FALSE(wire->isUsable());
}

// The cause of the first failure has to be kept: later reads report the same reset even after this
// side has closed the connection too.
TEST(WireConnection, ResetIsReportedToEveryLaterRead)
{
    auto peer = ScriptedPeer::tcp();
    peer.serve([](int fd) {
        // The peer takes the whole message before resetting, so the send succeeds and the reset
        // shows up in the read.
        wire_test::receiveExactly(fd, 4);
        wire_test::resetConnection(fd);
    });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);
    ASSERT_TRUE(wire->send(std::string_view("ping")).hasValue());
    auto first = wire->fillBuffer(1);
    ASSERT_FALSE(first.hasValue());
    ASSERT_TRUE(first.error().netFailure());
    EXPECT_EQ(first.error().netFailure()->code, ECONNRESET);
    EXPECT_EQ(NetworkErrors::message(first.error()), NetworkErrors::closedAtOnce);
    // A close of our own would normally make reads report a closed connection. Coming after the
    // reset, it must not replace the earlier and more telling error.
    wire->close();
    auto later = wire->fillBuffer(1);
    ASSERT_FALSE(later.hasValue());
    EXPECT_EQ(later.error(), first.error());
}

// close() comes from another thread while fillBuffer() is waiting with no deadline. The waiter
// must return, with the same kind of error as when the peer ends the stream.
TEST(WireConnection, CloseWakesABlockedReader)
{
    auto peer = ScriptedPeer::tcp();
    peer.serve([](int fd) { wire_test::receiveUntilIdle(fd, 2000); });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);
    std::thread closer([&] {
        // Gives the main thread time to get into its wait, so that the close has a blocked reader
        // to wake.
        std::this_thread::sleep_for(100ms);
        wire->close();
    });
    auto read = wire->fillBuffer(1);
    closer.join();
    ASSERT_FALSE(read.hasValue());
    EXPECT_TRUE(read.error().isConnectionClosed());
    // Closing again changes nothing.
    wire->close();
    EXPECT_FALSE(wire->isActive());
}

TEST(WireConnection, AfterItsRoundTripsTheConnectionStillHearsThePeer)
{
    // Round trips leave the socket to their reader; once they stop, what the peer sends and its
    // end still reach the connection without anyone reading.
    auto peer = ScriptedPeer::tcp();
    // The peer answers three pings, then sends one unasked message after "done" and finishes,
    // which gives the client both late data and an end to notice.
    peer.serve([](int fd) {
        for (int i = 0; i < 3; ++i) {
            if (wire_test::receiveExactly(fd, 4) != "ping")
                return;
            wire_test::sendAll(fd, "pong");
        }
        if (wire_test::receiveExactly(fd, 4) != "done")
            return;
        wire_test::sendAll(fd, "note");
    });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wire->send(std::string_view("ping")).hasValue());
        ASSERT_TRUE(wire->fillBuffer(4).hasValue());
        EXPECT_EQ(readable(*wire), "pong");
        // The reply has to be consumed: fillBuffer(4) counts what is already readable, so a
        // leftover "pong" would satisfy the next round without a new answer.
        wire->buffer().skip(4);
    }
    ASSERT_TRUE(wire->send(std::string_view("done")).hasValue());
    peer.join();
    // No read is made between the last send and this loop, so isActive() can turn false only if
    // the connection watches the socket by itself.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (wire->isActive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(wire->isActive()) << "the end is noticed without a read";
    // The four bytes that came before the end stay available on the inactive connection; only the
    // request for a fifth reports the close.
    ASSERT_TRUE(wire->fillBuffer(4).hasValue());
    EXPECT_EQ(readable(*wire), "note");
    auto more = wire->fillBuffer(5);
    ASSERT_FALSE(more.hasValue());
    EXPECT_TRUE(more.error().isConnectionClosed()) << errorMessage(more.error());
}

TEST(WireConnection, DeadlineEndsAWaitOnASilentPeer)
{
    auto peer = ScriptedPeer::tcp();
    peer.serve([](int fd) { wire_test::receiveUntilIdle(fd, 1500); });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);
    const auto started = std::chrono::steady_clock::now();
    // Declared outside the block so that the outcome outlives the scope object, whose end is
    // checked next.
    std::optional<Result<std::string, WireError>> outcome;
    {
        // The deadline applies to waits made while this object lives. Leaving the block must
        // remove it, or later reads would fail on a limit meant for this one.
        WireConnection::DeadlineScope login(*wire, 200ms);
        outcome = wire->readLine();
    }
    EXPECT_EQ(wire->deadline(), std::nullopt);
    auto &read = *outcome;
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(read.hasValue());
    EXPECT_TRUE(isKind(read.error(), ConnectionError::Kind::timeout)) << errorMessage(read.error());
    // Well above the 200 ms deadline, so a busy machine passes, yet low enough to show that the
    // deadline ended the wait.
    EXPECT_LT(waited, 1s);
    // A timed-out read leaves half a reply behind: the stream is no longer trusted.
    EXPECT_TRUE(wire->isPoisoned());
}

TEST(WireConnection, BackPressureStopsReadingUntilTheReaderCatchesUp)
{
    // 48 MiB, far more than the connection's queue and the socket buffers are expected to absorb
    // while nobody reads.
    constexpr std::size_t total = 48u << 20;
    // Written on the peer's thread and read here while it runs, hence atomic.
    std::atomic<std::size_t> sentByPeer{0};
    auto peer = ScriptedPeer::tcp();
    peer.serve([&](int fd) {
        std::string block(1 << 16, '\0');
        for (std::size_t offset = 0; offset < total; offset += block.size()) {
            // Each byte follows from its position in the whole stream, so lost, repeated or
            // swapped data shows. The pattern repeats every 251 bytes, which does not divide the
            // 65536-byte block: the second block starts with 175, not 0.
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((offset + i) * 7 % 251);
            if (!wire_test::sendAll(fd, block))
                return;
            // Counted only after the whole block has been handed over, so the figure stands still
            // while the peer is stuck in a send.
            sentByPeer += block.size();
        }
    });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);
    std::this_thread::sleep_for(500ms);
    // Without withholding the whole reply would be taken in; with it, the queue holds about 4 MiB
    // and the kernel's socket buffers the rest of what the peer managed to send.
    const std::size_t stalledAt = sentByPeer.load();
    EXPECT_LT(stalledAt, total / 2);
    std::this_thread::sleep_for(200ms);
    // The same figure 200 ms later shows that the peer is held back and not merely slow.
    EXPECT_EQ(sentByPeer.load(), stalledAt);

    std::size_t offset = 0;
    while (offset < total) {
        // Asks for a single byte, then takes whatever has arrived. Consuming it makes room, which
        // lets the withheld reading resume; without that the loop would not reach the total.
        ASSERT_TRUE(wire->fillBuffer(1).hasValue()) << offset;
        ByteBuffer &buffer = wire->buffer();
        const std::size_t n = buffer.readableBytes();
        const std::uint8_t *p = buffer.readPointer();
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(p[i], static_cast<std::uint8_t>((offset + i) * 7 % 251)) << offset + i;
        buffer.skip(n);
        offset += n;
    }
    EXPECT_EQ(offset, total);
    peer.join();
}

TEST(WireConnection, WritesStayWholeAndInOrderWhenTheSocketBufferFills)
{
    // A large send fills the socket buffer part-way and hands the rest to the I/O thread; the small
    // sends after it must never overtake it.
    constexpr std::size_t large = 32u << 20;
    constexpr int smallCount = 200;
    std::string expected(large, '\0');
    for (std::size_t i = 0; i < large; ++i)
        expected[i] = static_cast<char>(i * 13 % 251);
    for (int i = 0; i < smallCount; ++i)
        expected += "<" + std::to_string(i) + ">";

    // Filled on the peer's thread, so it is read only after peer.join().
    std::string received;
    auto peer = ScriptedPeer::tcp();
    peer.serve([&](int fd) {
        std::this_thread::sleep_for(300ms); // let the writer find the socket buffer full
        received = wire_test::receiveExactly(fd, expected.size());
    });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);
    ASSERT_TRUE(wire->send(std::string_view(expected).substr(0, large)).hasValue());
    for (int i = 0; i < smallCount; ++i)
        ASSERT_TRUE(wire->send("<" + std::to_string(i) + ">").hasValue()) << i;
    peer.join();
    ASSERT_EQ(received.size(), expected.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, over 32 MiB each, on
    // a mismatch.
    EXPECT_TRUE(received == expected);

    // Poisoning has to stop writes as well as reads; the caller sees the same error as for a
    // closed connection.
    wire->poison();
    auto afterPoison = wire->send("x");
    ASSERT_FALSE(afterPoison.hasValue());
    EXPECT_TRUE(afterPoison.error().isConnectionClosed()) << errorMessage(afterPoison.error());
}

// First the blocking form, acquireTurn() and releaseTurn(), then the ticket form, where
// reserveTurn() takes a place in the queue without blocking and run() uses it.
TEST(WireConnection, TurnsAreFirstInFirstOut)
{
    auto peer = ScriptedPeer::tcp();
    peer.serve([](int fd) { wire_test::receiveUntilIdle(fd, 10000); }); // until the client closes
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);

    // The test holds the turn itself, so all three threads have to queue instead of the first one
    // slipping through.
    wire->acquireTurn();
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            wire->acquireTurn();
            {
                // The vector has its own lock, so it stays intact and can show a wrong order even
                // if two turns were to overlap.
                std::lock_guard lock(orderMutex);
                order.push_back(i);
            }
            wire->releaseTurn();
        });
        std::this_thread::sleep_for(50ms); // each asks after the one before
    }
    wire->releaseTurn();
    for (auto &waiter : waiters)
        waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

    // Released with nobody waiting, the turn is free: a reservation is granted at once, and
    // run() then goes on without waiting.
    TurnTicketRef first = wire->reserveTurn();
    TurnTicketRef second = wire->reserveTurn();
    EXPECT_TRUE(first->isGranted());
    EXPECT_FALSE(second->isGranted());
    // run() gives the turn back when its function returns, and that is what grants the second
    // ticket in the next check.
    auto one = wire->run(first, [] { return Result<int, WireError>(1); });
    EXPECT_TRUE(second->isGranted());
    auto two = wire->run(second, [] { return Result<int, WireError>(2); });
    ASSERT_TRUE(one.hasValue() && two.hasValue());
    EXPECT_EQ(*one + *two, 3);
    // Granted at once, which shows that the second run() returned the turn too. This ticket never
    // goes through run(), so its turn is released by hand.
    TurnTicketRef free = wire->reserveTurn();
    EXPECT_TRUE(free->isGranted());
    wire->releaseTurn();
}

// What a failed request leaves behind depends on the kind of error: an error reported by the
// database leaves the stream in step, while a malformed message means nobody knows where the next
// reply starts.
TEST(WireConnection, ServerErrorsKeepTheConnectionOtherFailuresPoisonIt)
{
    std::string receivedByPeer;
    auto peer = ScriptedPeer::tcp();
    peer.serve([&](int fd) {
        wire_test::sendAll(fd, "ab");
        receivedByPeer = wire_test::receiveUntilIdle(fd, 10000); // until the client closes
    });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);

    // The body sends and then returns a DatabaseError, a proper answer from the server, so the
    // connection must remain usable for the next request.
    auto serverError = wire->request([&]() -> SessionResult<int> {
        if (auto sent = wire->send(std::string_view("q1")); !sent.hasValue())
            return unexpected(toSessionError(sent.error()));
        return unexpected(DatabaseError{"relation does not exist"});
    });
    ASSERT_FALSE(serverError.hasValue());
    EXPECT_TRUE(serverError.error().databaseError());
    EXPECT_TRUE(wire->isUsable());

    // Same send, but with a protocol violation as the outcome; request() has to poison the
    // connection because of the returned error, not because of any socket failure.
    auto malformed = wire->request([&]() -> SessionResult<int> {
        if (auto sent = wire->send(std::string_view("q2")); !sent.hasValue())
            return unexpected(toSessionError(sent.error()));
        return unexpected(ConnectionError::protocolViolation("tipo di messaggio 'x'"));
    });
    ASSERT_FALSE(malformed.hasValue());
    EXPECT_TRUE(wire->isPoisoned());

    // Queued and later requests are refused without touching the socket.
    bool ran = false;
    // The refusal has to come before the body runs. The flag shows that it did not, and the peer's
    // record at the end shows that no third message went out.
    auto refused = wire->request([&]() -> SessionResult<int> {
        ran = true;
        (void)wire->send(std::string_view("q3"));
        return 3;
    });
    ASSERT_FALSE(refused.hasValue());
    ASSERT_TRUE(refused.error().connectionError());
    EXPECT_EQ(refused.error().connectionError()->kind(), ConnectionError::Kind::connectionClosed);
    EXPECT_FALSE(ran);
    peer.join();
    EXPECT_EQ(receivedByPeer, "q1q2");
}

// Bytes received before the handshake were never protected by TLS. If startTLS() left them in the
// buffer, later reads would take them for part of the encrypted session, so it must fail and
// poison the connection.
TEST(WireConnection, RefusesTLSWhenPlaintextIsWaiting)
{
    auto peer = ScriptedPeer::tcp();
    peer.serve([](int fd) {
        wire_test::receiveExactly(fd, 8);
        // The answer byte and, in the same packet, bytes an attacker slipped in.
        wire_test::sendAll(fd, "SE\0\0\0\x10injected");
        wire_test::receiveUntilIdle(fd, 1000);
    });
    auto wire = openTo(peer);
    ASSERT_TRUE(wire);
    // The length is given explicitly because the text starts with a zero byte; without it the view
    // would end there and be empty.
    ASSERT_TRUE(wire->send(std::string_view("\0\0\0\x08\x04\xd2\x16\x2f", 8)).hasValue());
    ASSERT_TRUE(wire->fillBuffer(1).hasValue());
    // Takes only the answer byte. What came with it stays in the buffer, and that remainder is
    // what startTLS() has to object to.
    ASSERT_EQ(wire->buffer().readU8(), std::uint8_t('S'));
    auto upgraded = wire->startTLS({});
    ASSERT_FALSE(upgraded.hasValue());
    EXPECT_EQ(errorMessage(upgraded.error()), "Risposta inattesa dal server: dati in chiaro prima di TLS");
    EXPECT_TRUE(wire->isPoisoned());
    EXPECT_FALSE(wire->isTLS());
}

TEST(WireConnection, UnixSocketHasNoLocalAddress)
{
    // The process id in the name keeps test runs going on at the same time from using the same
    // socket file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("pelmar-wire-" + std::to_string(getpid()) + ".sock")).string();
    auto peer = ScriptedPeer::unixSocket(path);
    peer.serve([](int fd) {
        const std::string got = wire_test::receiveExactly(fd, 5);
        wire_test::sendAll(fd, got + "\r\n");
    });
    auto opened = WireConnection::open(WireEndpoint::unixSocket(path), 5s);
    ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
    // A reference into the result, which goes on owning the connection, so opened must stay alive
    // for the rest of the test.
    auto &wire = *opened.value();
    EXPECT_EQ(wire.localAddressLiteral(), std::nullopt);
    ASSERT_TRUE(wire.send(std::string_view("hello")).hasValue());
    auto line = wire.readLine();
    ASSERT_TRUE(line.hasValue());
    EXPECT_EQ(*line, "hello");

    auto tcpPeer = ScriptedPeer::tcp();
    tcpPeer.serve([](int) {});
    auto tcpWire = openTo(tcpPeer);
    ASSERT_TRUE(tcpWire);
    // The contrast to the unix socket: over TCP there is a local address, and the literal puts it
    // in square brackets.
    EXPECT_EQ(tcpWire->localAddressLiteral(), "[127.0.0.1]");
}

// Whatever stage the connect fails at, the error must be of kind connectFailed and name the
// endpoint as it was asked for. Advice is added on top where a rule knows the cause.
TEST(WireConnection, ConnectFailuresCarryEndpointAndAdvice)
{
    struct Case {
        const char *name;
        WireEndpoint endpoint;
        const char *advice; // nullptr: none
        // Only the beginning of the message. Rows stop after the endpoint, or within it, where the
        // rest is left open.
        std::string textStart;
    };
    const int refusedPort = wire_test::unusedPort();
    // The last path has 200 characters, more than a unix socket address can hold (108 bytes on
    // Linux), so it fails without any socket being tried and is advised like a bad name.
    const std::vector<Case> cases{
        {"refused", WireEndpoint::tcp("127.0.0.1", refusedPort), NetworkErrors::nothingListening,
         "Impossibile raggiungere 127.0.0.1:" + std::to_string(refusedPort) + ": connessione rifiutata"},
        {"refused on IPv6", WireEndpoint::tcp("::1", refusedPort), NetworkErrors::nothingListening,
         "Impossibile raggiungere ::1:" + std::to_string(refusedPort) + ": "},
        {"refused by name", WireEndpoint::tcp("localhost", refusedPort), NetworkErrors::nothingListening,
         "Impossibile raggiungere localhost:"},
        {"unresolvable", WireEndpoint::tcp("no-such-host.invalid", 5432), NetworkErrors::nameNotFound,
         "Impossibile raggiungere no-such-host.invalid:5432: "},
        {"no unix socket", WireEndpoint::unixSocket("/nonexistent/pelmar.sock"), nullptr,
         "Impossibile raggiungere /nonexistent/pelmar.sock: il socket non esiste"},
        {"socket path too long", WireEndpoint::unixSocket(std::string(200, 'p')), NetworkErrors::nameNotFound,
         "Impossibile raggiungere ppp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = WireConnection::open(c.endpoint, 5s);
        ASSERT_FALSE(opened.hasValue());
        const WireError &error = opened.error();
        EXPECT_EQ(error.kind(), WireError::Kind::connectFailed);
        ASSERT_TRUE(error.endpoint());
        EXPECT_EQ(*error.endpoint(), c.endpoint);
        // rfind() with position 0 can match only at the very start, which makes this a test for
        // the prefix.
        EXPECT_EQ(errorMessage(error).rfind(c.textStart, 0), 0u) << errorMessage(error);
        EXPECT_EQ(NetworkErrors::message(error), c.advice ? std::optional<std::string>(c.advice) : std::nullopt);
        const WireError wrapped = NetworkErrors::wrap(error);
        // With advice the wrapped error shows the advice alone; without it the error comes back
        // unchanged and still names the endpoint.
        if (c.advice)
            EXPECT_EQ(errorMessage(wrapped), c.advice);
        else
            EXPECT_EQ(wrapped, error);
    }
}

TEST(WireConnection, ConnectTimeOutGivesNoAnswerInTime)
{
    // A listener whose accept queue is full drops further connection requests unanswered.
    auto peer = ScriptedPeer::tcp(false, 0);
    // Several connections are started to fill the queue of a listener that never accepts; the
    // timed attempt then finds no room.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a blocking connect() to a full queue would hold up the test
        // itself.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(peer.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result does not matter: a non-blocking connect may still be in progress here, and
        // the socket is needed only for the place it takes.
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    auto opened = WireConnection::open(WireEndpoint::tcp("127.0.0.1", peer.port()), 1s);
    const auto waited = std::chrono::steady_clock::now() - started;
    // Closed only after the timed attempt, so that the fillers keep their places while it runs.
    for (int fd : fillers)
        ::close(fd);
    ASSERT_FALSE(opened.hasValue());
    EXPECT_EQ(NetworkErrors::message(opened.error()), NetworkErrors::noAnswerInTime) << errorMessage(opened.error());
    // The limit given was 1 s. The lower bound allows 100 ms of tolerance and rules out an
    // immediate refusal; the upper one shows that the limit, not the system's much longer connect
    // time-out, ended the attempt.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 3s);
}

} // namespace
} // namespace pelmar
