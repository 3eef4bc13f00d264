// WireSQLSession: what the SQL sessions over one driver connection share. The operation lock, the
// stored parameters, the connection (replaced by a reopen under a lock of its own), the cancel
// bookkeeping, the current database, the closing flag, and the opening, ping, close and
// catalogue reads that are bounded in time the same way for every such engine.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/session/sql_session.h"
#include "drivers/connect/cancel_guard.h"
#include "drivers/connect/catalog_rows.h"
#include "drivers/connect/connect_parameters.h"
#include "drivers/connect/driver_session_error.h"
#include "drivers/connect/reopening_session.h"
#include "drivers/connect/statement_text.h"
#include "drivers/wire/wire_connection.h"

namespace pelmar {

// Connection is the driver's connection: built on a shared WireConnection, it offers wire(),
// sharedWire() and a static loginTimeout.
template <typename Connection> class WireSQLSession : public SQLSession, public ReopeningSession<SessionError> {
public:
    static constexpr std::chrono::seconds connectTimeout{15};
    static constexpr std::chrono::seconds pingTimeout{15};
    // Catalogue and definition reads are cancelled on the server after this long (a lock held
    // elsewhere can stop them), and given up a few seconds later if even that gets no answer.
    static constexpr std::chrono::seconds catalogTimeout{30};
    static constexpr std::chrono::seconds catalogGrace{5};
    // How long a stopped catalogue read waits for the server to honour the cancel before its
    // connection is closed (a catalogue read writes nothing; the next operation opens another).
    static constexpr std::chrono::milliseconds catalogStopGrace{2000};

    std::string currentDatabase() override
    {
        std::lock_guard lock(m_operationMutex);
        return m_database;
    }
    TransactionSupport transactionSupport() const override { return TransactionSupport::checked; }

    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) final
    {
        const StatementTurn turn(*this);
        return executeStatement(sql, maxRows, nullptr);
    }
    SessionResult<QueryResult> executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                StatementStop &stop) final
    {
        const StatementTurn turn(*this);
        return executeStatement(sql, maxRows, &stop);
    }
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) final
    {
        const StatementTurn turn(*this);
        RowSinkFeed feed(sink);
        auto result = executeStatement(sql, std::nullopt, nullptr, &feed);
        // A statement cancelled because its sink failed ends in the cancel's error: the sink's
        // failure is what is said.
        if (feed.failure())
            return unexpected(SessionError(*feed.failure()));
        return feed.finish(std::move(result));
    }
    SessionResult<QueryResult> executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                         std::optional<std::size_t> maxRows, StatementStop &stop,
                                                         bool readOnly) final
    {
        if (readOnly)
            return readOnlyStatement(sql, maxRows, &stop, &sink);
        const StatementTurn turn(*this);
        RowSinkFeed feed(sink);
        return feed.finish(executeStatement(sql, maxRows, &stop, &feed));
    }
    SessionResult<QueryResult> executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows) final
    {
        return readOnlyStatement(sql, maxRows, nullptr);
    }
    SessionResult<QueryResult> executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop) final
    {
        return readOnlyStatement(sql, maxRows, &stop);
    }
    void cancel() override
    {
        if (auto generation = m_cancelGuard->runningGeneration())
            cancelGeneration(*generation);
    }

    // Shortens catalogTimeout, for a session whose reads must give up sooner.
    void setCatalogTimeout(std::chrono::milliseconds timeout) { m_catalogTimeout = timeout; }
    // A catalogue read in its bound is cancelled on the server as its timeout would, and fails
    // saying it was stopped.
    void stopCatalogueReads() override
    {
        std::optional<std::int64_t> reading;
        {
            std::lock_guard lock(m_catalogStopLock);
            if (!m_catalogBound)
                return;
            m_catalogStopAsked = true;
            // Taken while the bound stands, when what runs on the connection is the catalogue
            // read: the cancel goes only while that same statement still runs, never to one the
            // user started once the read was over.
            reading = m_cancelGuard->runningGeneration();
        }
        if (reading)
            cancelGeneration(*reading);
        m_catalogAbandon.arm(catalogStopGrace);
    }

protected:
    using Clock = std::chrono::steady_clock;

    // The operation lock of a request turn that may open or end a transaction (a statement, an
    // atomic unit, a switch of database): before the lock is given up, the state the turn left is
    // published for seenTransaction().
    class StatementTurn {
    public:
        explicit StatementTurn(WireSQLSession &session) : m_lock(session.m_operationMutex), m_session(session) {}
        ~StatementTurn() { m_session.noteTransaction(m_session.transactionIsOpen()); }
        StatementTurn(const StatementTurn &) = delete;
        StatementTurn &operator=(const StatementTurn &) = delete;

    private:
        std::lock_guard<std::mutex> m_lock;
        WireSQLSession &m_session;
    };

    WireSQLSession(ConnectParameters parameters, std::string database)
        : m_parameters(std::move(parameters)), m_database(std::move(database))
    {
    }

    // Opens the wire to `endpoint` and the driver's connection on it, and runs `login` on that
    // connection (a Result whose error is the driver's) under the login timeout. A failure closes
    // the wire and becomes the error of an open.
    template <typename Login>
    static SessionResult<std::unique_ptr<Connection>> openConnection(const WireEndpoint &endpoint, Login login)
    {
        using DriverError = typename std::invoke_result_t<Login, Connection &>::error_type;
        auto opened = WireConnection::open(endpoint, connectTimeout);
        if (!opened)
            return unexpected(driverOpenError(DriverError(opened.error())));
        auto connection = std::make_unique<Connection>(std::shared_ptr<WireConnection>(std::move(opened).value()));
        WireConnection &wire = connection->wire();
        wire.setDeadline(Clock::now() + Connection::loginTimeout);
        if (auto loggedIn = login(*connection); !loggedIn) {
            wire.close();
            return unexpected(driverOpenError(std::move(loggedIn).error()));
        }
        wire.setDeadline(std::nullopt);
        return connection;
    }

    // One statement; the caller holds the operation lock. `stop`, when given, is checked first
    // and attached (attachStop) around the statement's begin. `feed`, when given, may take the
    // rows as they arrive; those left in the result are handed to it afterwards.
    virtual SessionResult<QueryResult> executeStatement(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop *stop, RowSinkFeed *feed = nullptr) = 0;
    // The statement that opens a read-only transaction.
    virtual std::string_view readOnlyBegin() const = 0;
    // For an engine whose read-only transaction alone lets some statements through, the pair that
    // makes the session's own mode read-only before readOnlyBegin() and puts it back after the
    // statement; empty (the default) where the transaction is enough.
    virtual std::string_view readOnlySessionOn() const { return {}; }
    virtual std::string_view readOnlySessionOff() const { return {}; }
    // Whether the session's own mode is read-only already (the user set it so by hand): then the
    // pair above is not sent, and the mode stays as the user left it. The caller holds the
    // operation lock. Its answer is kept for the next read until forgetSessionMode().
    virtual SessionResult<bool> sessionModeIsReadOnly() { return false; }
    // Said by a session that uses the pair above before each statement that may change the
    // session's own mode, which is any statement: the read-only form then asks again. The form
    // knows the mode itself once it has put it back read-write after the statement it wrapped.
    void forgetSessionMode() { m_knownSessionModeReadOnly.reset(); }
    // Whether the connection is inside a transaction; the caller holds the operation lock.
    virtual bool transactionIsOpen() = 0;
    // Cancels statement number `generation` on a path of its own when it still runs.
    virtual void cancelGeneration(std::int64_t generation) = 0;
    // Called as each batch has gone to a feed: once its sink has failed (disk full, a closed
    // pipe), the running statement is cancelled on the server, once, instead of being read to its
    // end, when `mayCancel()` says a cancel undoes nothing the user meant (not a write, not inside
    // the user's open transaction, which a cancel would fail); otherwise the rest is read and
    // dropped as before.
    template <typename MayCancel> void cancelAfterSinkFailure(const RowSinkFeed &feed, bool &asked, MayCancel mayCancel)
    {
        if (asked || !feed.failure())
            return;
        asked = true;
        if (mayCancel())
            if (auto generation = m_cancelGuard->runningGeneration())
                cancelGeneration(*generation);
    }
    AttachedStop attachStop(StatementStop *stop)
    {
        return AttachedStop(*m_cancelGuard, stop, [this](std::int64_t generation) { cancelGeneration(generation); });
    }

    // Makes `connection` the session's; currentWire() sees it from then on.
    void setConnection(std::unique_ptr<Connection> connection)
    {
        {
            std::lock_guard lock(m_connectionMutex);
            m_connection = std::move(connection);
        }
        // A new connection holds no transaction, and its mode is the server's default.
        noteTransaction(false);
        forgetSessionMode();
    }

    // What an operation does first: a session that is closing refuses it, otherwise a dead
    // connection is reopened.
    SessionResult<void> readyFor(ReopenCaller caller = ReopenCaller::other)
    {
        if (m_closing.load())
            return unexpected(SessionError(ConnectionError::connectionClosed()));
        return reopenIfNeeded(caller);
    }

    // One round trip (`ping`, a Result whose error is the driver's) under pingTimeout, after a
    // reopen if the connection died.
    template <typename Ping> SessionResult<void> boundedPing(Ping ping)
    {
        std::lock_guard lock(m_operationMutex);
        if (auto reopened = reopenIfNeeded(); !reopened)
            return reopened;
        WireConnection &wire = m_connection->wire();
        wire.setDeadline(Clock::now() + pingTimeout);
        auto done = ping();
        wire.setDeadline(std::nullopt);
        if (!done)
            return unexpected(driverSessionError(done.error()));
        return {};
    }

    // Cancels what runs, then `end` ends the connection under the operation lock. What runs holds
    // that lock: cancelled, it gives the lock up soon, and what waits for the lock meanwhile gives
    // up at once (readyFor).
    template <typename End> void closeAfterCancel(End end)
    {
        m_closing.store(true);
        cancel();
        std::lock_guard lock(m_operationMutex);
        end();
        // The server ends what was open with the connection.
        noteTransaction(false);
        m_closing.store(false);
    }

    // Runs `read`, one of the session's own catalogue or definition statements on `connection`
    // (a Result whose error is the driver's): after the catalogue timeout it is cancelled on the
    // server, and catalogGrace later the wire stops waiting. `settle` runs once the read is over.
    // The server's refusal that the cancel caused reads catalogReadTimedOutText.
    template <typename Read, typename Settle>
    auto boundedCatalogRead(Connection &connection, Read read, Settle settle)
        -> SessionResult<typename std::invoke_result_t<Read>::value_type>
    {
        beginCatalogBound(connection);
        auto results = read();
        const bool timedOut = endCatalogBound(connection);
        settle();
        if (!results)
            return unexpected(catalogReadError(results.error(), timedOut));
        return std::move(results).value();
    }
    // The bound of boundedCatalogRead() around catalogue statements the caller reads itself, for
    // a request that goes on after them: endCatalogBound() once they are in, true when the bound
    // fired meanwhile.
    void beginCatalogBound(Connection &connection)
    {
        const std::chrono::milliseconds timeout = m_catalogTimeout.load();
        connection.wire().setDeadline(Clock::now() + timeout + catalogGrace);
        m_catalogTimer.arm(timeout);
        std::lock_guard lock(m_catalogStopLock);
        m_catalogBound = true;
        m_catalogStopAsked = false;
        m_catalogWire = connection.sharedWire();
    }
    // True when the bound fired or the user's stop came meanwhile (catalogStoppedByUser() tells
    // which until the next bound begins).
    bool endCatalogBound(Connection &connection)
    {
        bool stopped = false;
        {
            std::lock_guard lock(m_catalogStopLock);
            m_catalogBound = false;
            stopped = m_catalogStopAsked;
            m_catalogWire.reset();
        }
        m_catalogAbandon.disarm();
        const bool timedOut = m_catalogTimer.disarm();
        connection.wire().setDeadline(std::nullopt);
        return timedOut || stopped;
    }
    bool catalogStoppedByUser()
    {
        std::lock_guard lock(m_catalogStopLock);
        return m_catalogStopAsked;
    }
    // The failure of a bounded catalogue read; the server's refusal that the bound caused reads
    // catalogReadTimedOutText, and the one a stop caused catalogueReadStoppedText.
    template <typename DriverError> SessionError catalogReadError(const DriverError &failure, bool timedOut)
    {
        // A stop whose cancel the server ignored ended the read by closing its connection: said
        // as the stop that the server honoured is, and not read again (catalog_rows.h).
        if (timedOut && !failure.databaseError() && catalogStoppedByUser()) {
            DatabaseError stopped;
            stopped.message = catalogueReadStoppedText;
            return SessionError(std::move(stopped));
        }
        if (timedOut && failure.databaseError()) {
            DatabaseError error = *failure.databaseError();
            error.message = catalogStoppedByUser() ? catalogueReadStoppedText : catalogReadTimedOutText;
            error.detail.reset();
            error.hint.reset();
            return SessionError(std::move(error));
        }
        return driverSessionError(failure);
    }

    // Serialises the operations: one at a time, in arrival order of the mutex.
    std::mutex m_operationMutex;
    const ConnectParameters m_parameters;
    // Changed only through setConnection().
    std::shared_ptr<Connection> m_connection;
    std::shared_ptr<CancelGuard> m_cancelGuard = std::make_shared<CancelGuard>();
    std::string m_database;

private:
    // readOnlyBegin(), the statement and a ROLLBACK as one operation under the lock: nothing else
    // (an atomic unit, another read) runs on the connection in between. `stop`, when given,
    // reaches the statement alone; asked for already, nothing is sent. `sink`, when given, takes
    // the statement's rows as they arrive.
    SessionResult<QueryResult> readOnlyStatement(std::string_view sql, std::optional<std::size_t> maxRows,
                                                 StatementStop *stop, RowSink *sink = nullptr)
    {
        const StatementTurn turn(*this);
        if (stop && stop->isRequested())
            return unexpected(SessionError(statementStoppedError()));
        if (auto ready = readyFor(ReopenCaller::statement); !ready)
            return unexpected(std::move(ready).error());
        if (transactionIsOpen())
            return unexpected(SessionError(Error(readInOpenTransactionText)));
        std::string_view sessionOn = readOnlySessionOn();
        if (!sessionOn.empty()) {
            if (!m_knownSessionModeReadOnly) {
                auto already = sessionModeIsReadOnly();
                if (!already)
                    return unexpected(std::move(already).error());
                m_knownSessionModeReadOnly = *already;
            }
            if (*m_knownSessionModeReadOnly)
                sessionOn = {};
        }
        if (!sessionOn.empty())
            if (auto on = executeStatement(sessionOn, 0, nullptr); !on)
                return unexpected(std::move(on).error());
        auto answer = [&]() -> SessionResult<QueryResult> {
            if (auto begun = executeStatement(readOnlyBegin(), 0, nullptr); !begun)
                return unexpected(std::move(begun).error());
            std::optional<RowSinkFeed> feed;
            if (sink)
                feed.emplace(*sink);
            return feed ? feed->finish(executeStatement(sql, maxRows, stop, &*feed))
                        : executeStatement(sql, maxRows, stop);
        }();
        if (transactionIsOpen()) {
            // A connection that stays inside the read-only transaction is not used again.
            auto ended = executeStatement("ROLLBACK", 0, nullptr);
            if (!ended || transactionIsOpen())
                m_connection->wire().poison();
        }
        // Nor one whose own mode could not be put back: the next statement would fail as read-only.
        if (!sessionOn.empty() && m_connection->wire().isUsable()) {
            if (auto off = executeStatement(readOnlySessionOff(), 0, nullptr); !off)
                m_connection->wire().poison();
            else
                m_knownSessionModeReadOnly = false;
        }
        return answer;
    }

    std::shared_ptr<WireConnection> currentWire() const override
    {
        std::lock_guard lock(m_connectionMutex);
        return m_connection ? m_connection->sharedWire() : nullptr;
    }

    // currentWire() is read by the reopen helper; the pointer changes only under this lock.
    mutable std::mutex m_connectionMutex;
    // What the read-only form knows of the session's own mode (sessionModeIsReadOnly()), so that
    // reads one after another ask it once; under the operation lock.
    std::optional<bool> m_knownSessionModeReadOnly;
    std::atomic<std::chrono::milliseconds> m_catalogTimeout{catalogTimeout};
    // True while close() runs: statements and reads that got the lock before it refuse.
    std::atomic<bool> m_closing{false};
    // Bounds the catalogue reads; last, so that its thread ends before anything it reaches.
    CancelTimer m_catalogTimer{[this] { cancel(); }};
    std::mutex m_catalogStopLock;
    bool m_catalogBound = false;
    bool m_catalogStopAsked = false;
    // The connection of the bounded read that runs, closed when a stop outlasts catalogStopGrace.
    std::shared_ptr<WireConnection> m_catalogWire;
    CancelTimer m_catalogAbandon{[this] {
        std::lock_guard lock(m_catalogStopLock);
        if (m_catalogBound && m_catalogStopAsked && m_catalogWire)
            m_catalogWire->poison();
    }};
};

} // namespace pelmar
