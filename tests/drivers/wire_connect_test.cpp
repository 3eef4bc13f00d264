// Connect parameters from saved connections, the network advice rules, reopen-once and the
// cancel guard.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "core/paths/path_text.h"
#include "drivers/connect/cancel_guard.h"
#include "drivers/connect/connect_parameters.h"
#include "drivers/connect/network_errors.h"
#include "drivers/connect/reopening_session.h"
#include "wire_peer.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Each row turns one saved profile into a ConnectParameters and checks the endpoint and TLS server
// name that come out; fields shared by the rows are checked in the same loop. A file profile and
// the memberwise constructor follow, because they fill fields the table leaves alone.
TEST(ConnectParameters, FromSavedConnections)
{
    // Taken at run time, so the expected paths hold for whichever account runs the tests.
    const std::string home = homeFolder();
    // The port is left unset, so a row that does not set one shows the engine's default, or 0
    // where the engine has none.
    auto profile = [](DatabaseEngine engine) {
        ConnectionProfile p;
        p.engine = engine;
        p.host = "db.example.com";
        p.username = "alice";
        p.database = "app";
        p.tls = TLSMode::required;
        p.authDatabase = "admin";
        return p;
    };
    struct Case {
        const char *name;
        ConnectionProfile profile;
        std::optional<int> tunnel;
        WireEndpoint endpoint;
        // Needed once the endpoint no longer names the saved host, as with a tunnel; rows that
        // connect directly expect none.
        std::optional<std::string> serverName;
    };
    ConnectionProfile socketProfile = profile(DatabaseEngine::postgresql);
    // This path already names the socket file, so after the tilde is expanded nothing is appended,
    // unlike the folder form below.
    socketProfile.socketPath = "~/run/.s.PGSQL.5432";
    // PostgreSQL's own form names the folder; the file in it carries the port.
    ConnectionProfile socketFolder = profile(DatabaseEngine::postgresql);
    socketFolder.socketPath = "/run/postgresql/";
    socketFolder.port = 5433;
    ConnectionProfile mysqlSocket = profile(DatabaseEngine::mysql);
    mysqlSocket.socketPath = "/run/mysqld/mysqld.sock";
    ConnectionProfile emptySocket = profile(DatabaseEngine::mysql);
    // Present but empty, which is a different state from unset; it must still lead to host and
    // port, here db.example.com:3307.
    emptySocket.socketPath = "";
    emptySocket.port = 3307;
    ConnectionProfile noHost = profile(DatabaseEngine::redis);
    noHost.host = "";
    ConnectionProfile noDefaultPort = profile(DatabaseEngine::snowflake);
    ConnectionProfile hugePort = profile(DatabaseEngine::postgresql);
    // Cut to 32 bits this would become 5432, a valid port, and reach a server nobody asked for.
    // The row expects 65536, one above the highest TCP port, so the value stays recognisably out
    // of range.
    hugePort.port = (std::int64_t(1) << 32) + 5432;
    ConnectionProfile untrimmed = profile(DatabaseEngine::postgresql);
    untrimmed.host = " db ";
    const std::vector<Case> cases{
        {"tunnel wins over the socket", socketProfile, 40123, WireEndpoint::tcp("127.0.0.1", 40123), "db.example.com"},
        {"socket path expanded",
         socketProfile,
         std::nullopt,
         WireEndpoint::unixSocket(home + "/run/.s.PGSQL.5432"),
         {}},
        {"PostgreSQL socket folder",
         socketFolder,
         std::nullopt,
         WireEndpoint::unixSocket("/run/postgresql/.s.PGSQL.5433"),
         {}},
        {"other engines take the path as the socket",
         mysqlSocket,
         std::nullopt,
         WireEndpoint::unixSocket("/run/mysqld/mysqld.sock"),
         {}},
        {"empty socket path is tcp", emptySocket, std::nullopt, WireEndpoint::tcp("db.example.com", 3307), {}},
        {"empty host", noHost, std::nullopt, WireEndpoint::tcp("127.0.0.1", 6379), {}},
        {"no port and no default", noDefaultPort, std::nullopt, WireEndpoint::tcp("db.example.com", 0), {}},
        {"default port",
         profile(DatabaseEngine::postgresql),
         std::nullopt,
         WireEndpoint::tcp("db.example.com", 5432),
         {}},
        {"host not trimmed", untrimmed, std::nullopt, WireEndpoint::tcp(" db ", 5432), {}},
        {"port out of range is not wrapped", hugePort, std::nullopt, WireEndpoint::tcp("db.example.com", 65536), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectParameters parameters(c.profile, "secret", c.tunnel);
        EXPECT_EQ(parameters.endpoint, c.endpoint);
        EXPECT_EQ(parameters.tlsServerName, c.serverName);
        EXPECT_EQ(parameters.engine, c.profile.engine);
        EXPECT_EQ(parameters.username, "alice");
        EXPECT_EQ(parameters.password, "secret");
        EXPECT_EQ(parameters.database, "app");
        EXPECT_EQ(parameters.tls, TLSMode::required);
        EXPECT_EQ(parameters.authDatabase, "admin");
    }

    ConnectionProfile file = profile(DatabaseEngine::sqlite);
    file.filePath = "~/data/app.sqlite";
    file.isReadOnly = true;
    // A blank path counts as not given, so the CA stays empty while tlsFiles still exists on
    // account of the certificate below.
    file.tlsCAPath = " ";
    file.tlsCertificatePath = "~/certs/client.pem";
    const ConnectParameters fromFile(file, std::nullopt, std::nullopt);
    EXPECT_EQ(fromFile.filePath, home + "/data/app.sqlite");
    EXPECT_TRUE(fromFile.readOnly);
    EXPECT_EQ(fromFile.password, std::nullopt);
    ASSERT_TRUE(fromFile.tlsFiles);
    EXPECT_EQ(fromFile.tlsFiles->certificate, home + "/certs/client.pem");
    EXPECT_EQ(fromFile.tlsFiles->ca, std::nullopt);
    // Empty and absent stay apart: an empty path must not expand to the home folder, and a missing
    // one must not turn into an empty string.
    file.filePath = "";
    EXPECT_EQ(ConnectParameters(file, std::nullopt, std::nullopt).filePath, "");
    file.filePath.reset();
    EXPECT_EQ(ConnectParameters(file, std::nullopt, std::nullopt).filePath, std::nullopt);

    // Built without certificate files, so tlsOptions() has just the verification level to derive:
    // verifyFull becomes full and the other two options stay unset.
    const ConnectParameters memberwise(DatabaseEngine::redis, WireEndpoint::tcp("h", 1), "u", std::nullopt, "",
                                       TLSMode::verifyFull, std::nullopt, "", false);
    EXPECT_EQ(memberwise.tlsFiles, std::nullopt);
    EXPECT_EQ(memberwise.tlsOptions(), (TLSOptions{TLSVerification::full, std::nullopt, std::nullopt}));
    const ConnectParameters tunnelled(socketProfile, std::nullopt, 40123);
    EXPECT_EQ(tunnelled.tlsOptions().serverName, "db.example.com");
}

NetFailure attempts(std::vector<NetFailure> lookups, std::vector<NetFailure> failures)
{
    NetFailure composite;
    composite.kind = NetFailure::Kind::connectAttempts;
    composite.host = "db";
    composite.port = 5432;
    composite.lookupFailures = std::move(lookups);
    int n = 0;
    // The vector is this function's own copy, so moving its elements out leaves the caller's
    // failures intact for later rows.
    for (NetFailure &failure : failures)
        composite.attempts.push_back({"10.0.0." + std::to_string(++n) + ":5432", {std::move(failure)}});
    return composite;
}

// Checks which advice each transport failure leads to, then that wrap() and openFailure() use it:
// a recognised failure is replaced by its advice, an unrecognised one keeps its own text.
TEST(NetworkErrors, AdviceForEachFailure)
{
    const NetFailure lookup = NetFailure::address(-2, "Name or service not known");
    const NetFailure refused = NetFailure::system(ECONNREFUSED);
    // No rule knows EACCES, so it plays the unrecognised attempt that has to be passed over.
    const NetFailure unknown = NetFailure::system(EACCES);
    struct Case {
        const char *name;
        NetFailure failure;
        // nullptr means no advice: message() must return nothing, not an empty text.
        const char *advice;
    };
    // In a composite, nameNotFound needs a failed lookup and no address tried. Otherwise the first
    // recognised attempt decides: EACCES then EHOSTUNREACH gives unreachable, and refused then
    // ETIMEDOUT gives nothingListening. With no recognised attempt the composite falls back to
    // notAccepted, whereas a lone unknown errno gets no advice.
    const std::vector<Case> cases{
        {"lookups failed, nothing tried", attempts({lookup, lookup}, {}), NetworkErrors::nameNotFound},
        {"lookup failed but an address was tried", attempts({lookup}, {refused}), NetworkErrors::nothingListening},
        {"first address unrecognised", attempts({}, {unknown, NetFailure::system(EHOSTUNREACH)}),
         NetworkErrors::unreachable},
        {"refused everywhere: the first", attempts({}, {refused, NetFailure::system(ETIMEDOUT)}),
         NetworkErrors::nothingListening},
        {"all unrecognised", attempts({}, {unknown, unknown}), NetworkErrors::notAccepted},
        {"nothing at all", attempts({}, {}), NetworkErrors::notAccepted},
        {"EPIPE", NetFailure::system(EPIPE), NetworkErrors::closedAtOnce},
        {"ECONNRESET", NetFailure::system(ECONNRESET), NetworkErrors::closedAtOnce},
        {"ENETDOWN", NetFailure::system(ENETDOWN), NetworkErrors::unreachable},
        {"ENETUNREACH", NetFailure::system(ENETUNREACH), NetworkErrors::unreachable},
        {"EHOSTDOWN", NetFailure::system(EHOSTDOWN), NetworkErrors::unreachable},
        {"EHOSTUNREACH", NetFailure::system(EHOSTUNREACH), NetworkErrors::unreachable},
        {"ETIMEDOUT", NetFailure::system(ETIMEDOUT), NetworkErrors::noAnswerInTime},
        {"ECONNREFUSED", NetFailure::system(ECONNREFUSED), NetworkErrors::nothingListening},
        {"other errno", NetFailure::system(ENOENT), nullptr},
        {"connect time-out", NetFailure::timedOut("connessione"), NetworkErrors::noAnswerInTime},
        {"end of stream", NetFailure::closed(), NetworkErrors::closedAtOnce},
        {"bad address", NetFailure::address(0, "percorso troppo lungo"), NetworkErrors::nameNotFound},
        {"handshake", NetFailure::tlsHandshake("wrong version number"), NetworkErrors::tlsFailed},
        {"unclean shutdown", NetFailure::tlsUncleanShutdown(), NetworkErrors::closedAtOnce},
        {"other TLS layer failure", NetFailure::tls("shutdown failed"), nullptr},
        {"OpenSSL error", NetFailure::openssl(0x0A000410, "sslv3 alert handshake failure"), NetworkErrors::tlsFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The null case is split off first, because building a std::string from a null pointer is
        // undefined behaviour.
        const auto expected = c.advice ? std::optional<std::string>(c.advice) : std::nullopt;
        EXPECT_EQ(NetworkErrors::message(c.failure), expected);
        // The wrapping around a failure must not change its advice, whether it happened while
        // connecting or on an open connection.
        EXPECT_EQ(NetworkErrors::message(WireError::connectFailed(WireEndpoint::tcp("db", 5432), c.failure)), expected);
        EXPECT_EQ(NetworkErrors::message(WireError::net(c.failure)), expected);
    }
    // A ConnectionError or a database error is no transport failure: it keeps its own text.
    for (const WireError &own : {WireError::connectionClosed(), WireError::protocolViolation("x"),
                                 WireError::connection(ConnectionError::authentication("password errata"))}) {
        EXPECT_EQ(NetworkErrors::message(own), std::nullopt);
        EXPECT_EQ(NetworkErrors::wrap(own), own);
    }
    // ECONNREFUSED is recognised, so wrap() swaps the transport error for a network
    // ConnectionError whose text is the advice.
    const WireError wrapped = NetworkErrors::wrap(WireError::connectFailed(WireEndpoint::tcp("db", 1), refused));
    ASSERT_TRUE(wrapped.connectionError());
    EXPECT_EQ(*wrapped.connectionError(), ConnectionError::network(NetworkErrors::nothingListening));
    // A bare ENOENT has no advice, so the message keeps the endpoint and the system's reason. The
    // IPv6 host is written without brackets, which leaves the port after the last colon.
    const SessionError unrecognised =
        openFailure(WireError::connectFailed(WireEndpoint::tcp("fe80::1", 5432), NetFailure::system(ENOENT)));
    EXPECT_EQ(errorMessage(unrecognised), "Impossibile raggiungere fe80::1:5432: il socket non esiste");
}

// A session whose reopen opens a new connection to a loopback listener.
class CountingSession : public ReopeningSession<SessionError> {
public:
    // m_wire is null if this first connect fails, so a test has to check wire() before using it.
    explicit CountingSession(int port) : m_port(port) { m_wire = openWire(); }

    // These flags and the counter are atomic because reopen() runs on whichever calling thread
    // gets there first, while the test thread sets and reads them.
    std::atomic<int> reopens{0};
    // Fails one reopen only: reopen() clears the flag in the same step that reads it.
    std::atomic<bool> failNext{false};
    // Stands in for the session's record of an open transaction; takeLostTransaction() clears it
    // on reading, so a loss is handed over once.
    std::atomic<bool> transactionOpen{false};
    std::atomic<bool> callsItselfWhileReopening{false};
    // Outcome of the nested call made from inside reopen(); the test reads it after the outer call
    // has returned.
    std::optional<SessionResult<void>> innerOutcome;

    // Returns a shared owner, so the caller's connection stays alive even if reopen() replaces
    // m_wire in the meantime.
    std::shared_ptr<WireConnection> wire() const
    {
        std::lock_guard lock(m_mutex);
        return m_wire;
    }

protected:
    // Hook through which the base class sees the current connection; it locks m_mutex by way of
    // wire(), so it must not be called with that mutex held.
    std::shared_ptr<WireConnection> currentWire() const override { return wire(); }

    SessionResult<void> reopen() override
    {
        // Counted before anything can fail, so a failed attempt shows up in the count as well.
        ++reopens;
        if (callsItselfWhileReopening)
            innerOutcome = reopenIfNeeded();
        std::this_thread::sleep_for(300ms); // long enough for the other operation to join
        if (failNext.exchange(false))
            return unexpected(SessionError(ConnectionError::network("riapertura non riuscita")));
        // Connects before taking the lock, so wire() is not held up while the connect lasts. The
        // failing path returns before this point and leaves the old, dead connection in place.
        auto fresh = openWire();
        std::lock_guard lock(m_mutex);
        m_wire = std::move(fresh);
        return {};
    }

    bool takeLostTransaction() override { return transactionOpen.exchange(false); }

private:
    // Waits at most five seconds for the connect and reduces a failure to a null pointer, dropping
    // the error.
    std::shared_ptr<WireConnection> openWire() const
    {
        auto opened = WireConnection::open(WireEndpoint::tcp("127.0.0.1", m_port), 5s);
        return opened.hasValue() ? std::shared_ptr<WireConnection>(std::move(opened).value()) : nullptr;
    }

    int m_port;
    // Guards m_wire alone; mutable so that the const wire() can lock it.
    mutable std::mutex m_mutex;
    std::shared_ptr<WireConnection> m_wire;
};

// Both operations' outcomes, started together.
std::pair<SessionResult<void>, SessionResult<void>> twoAtOnce(CountingSession &session)
{
    // The second result is written by the other thread, so it may be read only after join().
    // Optionals let both exist before there is an outcome.
    std::optional<SessionResult<void>> first, second;
    std::thread other([&] { second = session.reopenIfNeeded(); });
    first = session.reopenIfNeeded();
    other.join();
    return {*first, *second};
}

// Leads one session through a usable, a closed, an unreopenable and a poisoned connection. The
// counter is never reset, so the expected values run 0, 1, 2, 3, 4.
TEST(ReopeningSession, OneReopenForConcurrentOperations)
{
    // A listener that never accepts still completes connects from its backlog.
    auto listener = wire_test::ScriptedPeer::tcp(false, 64);
    CountingSession session(listener.port());
    ASSERT_TRUE(session.wire());

    // Usable: nothing happens.
    ASSERT_TRUE(session.reopenIfNeeded().hasValue());
    EXPECT_EQ(session.reopens, 0);

    session.wire()->close();
    // The pause inside reopen() leaves the second caller time to arrive while the first is still
    // at work. Two successes with a count of one show that it shared the reopen.
    auto [a, b] = twoAtOnce(session);
    EXPECT_TRUE(a.hasValue());
    EXPECT_TRUE(b.hasValue());
    EXPECT_EQ(session.reopens, 1);
    EXPECT_TRUE(session.wire()->isUsable());

    // A failed reopen fails every waiter; the next operation tries again at once.
    session.wire()->close();
    // Only one reopen is set to fail, so a second one would succeed. Two equal errors and a count
    // raised by one therefore prove that the waiter got the first caller's outcome and did not
    // start its own attempt.
    session.failNext = true;
    auto [c, d] = twoAtOnce(session);
    ASSERT_FALSE(c.hasValue());
    ASSERT_FALSE(d.hasValue());
    EXPECT_EQ(errorMessage(c.error()), "riapertura non riuscita");
    EXPECT_EQ(c.error(), d.error());
    EXPECT_EQ(session.reopens, 2);
    // The failed attempt left the closed connection in place, which is why the next call finds it
    // dead and reopens.
    EXPECT_FALSE(session.wire()->isUsable());
    EXPECT_TRUE(session.reopenIfNeeded().hasValue());
    EXPECT_EQ(session.reopens, 3);

    // Active but poisoned counts as dead; an operation inside reopen() does not wait for itself.
    session.wire()->poison();
    session.callsItselfWhileReopening = true;
    EXPECT_TRUE(session.reopenIfNeeded().hasValue());
    EXPECT_EQ(session.reopens, 4);
    ASSERT_TRUE(session.innerOutcome);
    EXPECT_TRUE(session.innerOutcome->hasValue());
}

// A statement written for a transaction must not run on a fresh connection, where it would take
// effect outside that transaction. The statement caller therefore gets the error first, and a
// reopen only on its next call.
TEST(ReopeningSession, ALostTransactionIsReportedNotReplaced)
{
    auto listener = wire_test::ScriptedPeer::tcp(false, 64);
    CountingSession session(listener.port());
    session.transactionOpen = true;
    session.wire()->close();
    auto lost = session.reopenIfNeeded(ReopenCaller::statement);
    ASSERT_FALSE(lost.hasValue());
    EXPECT_EQ(errorMessage(lost.error()), transactionLostText);
    // The report came in place of a reopen, not after one.
    EXPECT_EQ(session.reopens, 0);
    // The session has forgotten the transaction: the next operation reopens.
    EXPECT_TRUE(session.reopenIfNeeded(ReopenCaller::statement).hasValue());
    EXPECT_EQ(session.reopens, 1);

    // Found first by another operation (a catalogue read), which reopens: the report waits for
    // the next statement, once.
    session.transactionOpen = true;
    session.wire()->close();
    EXPECT_TRUE(session.reopenIfNeeded().hasValue());
    EXPECT_EQ(session.reopens, 2);
    // The connection is usable again and this caller is still not a statement, so the pending
    // report has to survive this call too.
    EXPECT_TRUE(session.reopenIfNeeded().hasValue());
    auto reported = session.reopenIfNeeded(ReopenCaller::statement);
    ASSERT_FALSE(reported.hasValue());
    EXPECT_EQ(errorMessage(reported.error()), transactionLostText);
    EXPECT_TRUE(session.reopenIfNeeded(ReopenCaller::statement).hasValue());
    // Still 2: the report was made on a connection that was already usable, and the last call
    // found nothing to reopen.
    EXPECT_EQ(session.reopens, 2);
}

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort the result. The cast rounds
// down: a wait of 299.9 ms counts as 299 and would miss a lower bound of 300.
std::chrono::milliseconds timeToSettle(CancelGuard &guard)
{
    const auto started = Clock::now();
    guard.settle();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

// Takes one guard through three statements. A cancel names the generation it was asked for, and
// claimSend() grants it only while that generation runs; a granted claim is paired with
// finishSend(), which settle() waits for.
TEST(CancelGuard, ACancelReachesOnlyItsStatement)
{
    CancelGuard guard;
    EXPECT_EQ(guard.runningGeneration(), std::nullopt);

    // A statement without any cancel settles at once.
    ASSERT_TRUE(guard.begin());
    // Kept beyond end() to play a cancel that arrives late with an old number.
    const auto first = guard.runningGeneration();
    ASSERT_TRUE(first);
    guard.end();
    // Nothing in flight and nothing delivered: settle() has nothing to wait for. The bound only
    // tells "at once" from the three seconds a hanging send is given, on any machine.
    EXPECT_EQ(guard.state().sendsInFlight, 0);
    EXPECT_FALSE(guard.state().deliveredDuringStatement);
    EXPECT_LT(timeToSettle(guard), 2000ms);

    // A cancel asked as the statement ended, or for an earlier statement, sends nothing.
    EXPECT_FALSE(guard.claimSend(*first));
    ASSERT_TRUE(guard.begin());
    EXPECT_FALSE(guard.claimSend(*first));
    const auto second = guard.runningGeneration();
    ASSERT_TRUE(second);
    // A new number for the new statement is what keeps an old cancel from matching it.
    EXPECT_EQ(*second, *first + 1);

    // A cancel delivered during the statement: the runner waits for the send, then 100 ms more.
    ASSERT_TRUE(guard.claimSend(*second));
    std::thread sender([&] {
        std::this_thread::sleep_for(200ms);
        guard.finishSend();
    });
    guard.end();
    const auto waited = timeToSettle(guard);
    sender.join();
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3000ms) << "not the wait of a send that hangs";
    EXPECT_EQ(guard.state().sendsInFlight, 0);

    // The next statement starts clean.
    ASSERT_TRUE(guard.begin());
    guard.end();
    // The delivery noted for the previous statement must be gone, or this settle() would pay the
    // pause for a cancel that was not its own.
    EXPECT_FALSE(guard.state().deliveredDuringStatement);
    EXPECT_LT(timeToSettle(guard), 2000ms);
}

// endAndSettle() has to give the same guarantees as end() followed by settle(). The clock starts
// before the call, so 200 ms of sending and the 100 ms pause add up to the lower bound of 300.
TEST(CancelGuard, EndingAndSettlingAtOnceWaitsForTheCancelInFlight)
{
    CancelGuard guard;
    ASSERT_TRUE(guard.begin());
    const auto generation = guard.runningGeneration();
    ASSERT_TRUE(guard.claimSend(*generation));
    std::thread sender([&] {
        std::this_thread::sleep_for(200ms);
        guard.finishSend();
    });
    const auto started = Clock::now();
    guard.endAndSettle();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    sender.join();
    // The send, then the pause after a delivered cancel.
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(guard.state().sendsInFlight, 0);
    EXPECT_FALSE(guard.state().isRunning);
    // The number is the right one, yet the claim is refused because that statement no longer runs.
    EXPECT_FALSE(guard.claimSend(*generation));
}

// finishSend() is held back until after the wait, which makes the send hang. settle() must then
// give up after three seconds instead of blocking its caller for good; the upper bound is wide so
// that a slow machine still passes.
TEST(CancelGuard, AHangingSendIsWaitedForAtMostThreeSeconds)
{
    CancelGuard guard;
    ASSERT_TRUE(guard.begin());
    ASSERT_TRUE(guard.claimSend(*guard.runningGeneration()));
    guard.end();
    const auto waited = timeToSettle(guard);
    EXPECT_GE(waited, 3000ms);
    EXPECT_LT(waited, 30000ms) << "the wait has an end";
    // A finish that comes after settle() gave up still balances its claim: the count returns to 0,
    // and the cancel is recorded as delivered because no new statement has begun.
    guard.finishSend();
    EXPECT_EQ(guard.state().sendsInFlight, 0);
    EXPECT_TRUE(guard.state().deliveredDuringStatement);
}

// Attaching a stop arms the guard for one statement: begin() refuses if the stop was already
// requested, and a request during the statement calls back with its generation. detach() ends the
// link.
TEST(CancelGuard, AnAttachedStopBelongsToTheNextStatementOnly)
{
    CancelGuard guard;
    std::vector<std::int64_t> cancelled;
    // Only notes the number and sends nothing, so the list shows which statements were hit and how
    // often.
    auto cancelRunning = [&](std::int64_t generation) { cancelled.push_back(generation); };

    // Asked before the statement began: it is refused and nothing is cancelled.
    StatementStop early;
    early.request();
    guard.attach(early, cancelRunning);
    // With no statement running there is no generation to call back with, so the early request
    // takes effect here, as a refusal.
    EXPECT_FALSE(guard.begin());
    EXPECT_EQ(guard.runningGeneration(), std::nullopt);
    // The refused begin() started nothing and has no end() to match, but the attach() still needs
    // its detach().
    guard.detach();
    EXPECT_TRUE(cancelled.empty());

    // Asked while it runs: that statement's number is cancelled, once.
    StatementStop running;
    guard.attach(running, cancelRunning);
    ASSERT_TRUE(guard.begin());
    const auto generation = guard.runningGeneration();
    ASSERT_TRUE(generation);
    running.request();
    running.request();
    EXPECT_EQ(cancelled, std::vector<std::int64_t>{*generation});
    guard.end();
    guard.detach();

    // The stop goes with its statement: the next one begins unarmed, and a stop asked after
    // its statement ended reaches nothing.
    StatementStop late;
    guard.attach(late, cancelRunning);
    ASSERT_TRUE(guard.begin());
    guard.end();
    guard.detach();
    // Started without attach(), so a statement is running when the old stop is requested and would
    // be hit if the link had survived.
    ASSERT_TRUE(guard.begin());
    late.request();
    guard.end();
    EXPECT_EQ(cancelled.size(), 1u);
}

} // namespace

// A server drops a cancel that reaches it before the statement: the cancel goes again while that
// statement still runs, and never once it has ended. "Ends at" is the send the statement ends with.
TEST(CancelGuard, ACancelIsSentAgainWhileItsStatementRunsOn)
{
    // The case {2, 2} reads: the first send has no effect, the second ends the statement, and no
    // third may follow.
    struct Case {
        int endsAtSend; // 0: the server never stops it
        int sends;
    };
    // One immediate send, then one after each pause in the list.
    const int everySend = 1 + int(std::size(cancelResendPauses));
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{0, everySend}}) {
        SCOPED_TRACE(c.endsAtSend);
        CancelGuard guard;
        ASSERT_TRUE(guard.begin());
        const std::int64_t generation = *guard.runningGeneration();
        // A plain int will do, because the test reads it only after the cancelling thread has been
        // joined.
        int sends = 0;
        std::thread canceller([&] {
            sendCancelWhileRunning(guard, generation, [&] {
                // A refused claim means the statement is over. Returning without finishSend() is
                // right, as that call belongs to granted claims only.
                if (!guard.claimSend(generation))
                    return;
                ++sends;
                guard.finishSend();
                // Ending the statement here plays a server that obeys this cancel, so
                // sendCancelWhileRunning() has to notice it and stop sending.
                if (sends == c.endsAtSend)
                    guard.end();
            });
        });
        canceller.join();
        EXPECT_EQ(sends, c.sends);
        // In the first two cases the statement has already ended inside the callback, so this
        // second end() must change nothing; in the third it is the real end.
        guard.end();
        guard.settle();

        // The next statement gets nothing from the earlier cancel.
        ASSERT_TRUE(guard.begin());
        EXPECT_EQ(guard.state().sendsInFlight, 0);
        guard.end();
    }
}

} // namespace
