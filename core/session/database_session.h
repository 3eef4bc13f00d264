// DatabaseSession: the contract every driver's session fulfils, whatever its engine. Screens hold
// a session through this interface and, by the engine's data model, as SQLSession (relational),
// KeyValueSession (Redis, Valkey) or DocumentSession (MongoDB); they never see a driver type.
//
// How a session runs (every driver must keep to this):
//
// - Thread safety. Every operation may be called from any thread. A session serialises its own
//   requests: one request at a time, in arrival order (a mutex or a request turn around each
//   operation; SQLite uses its private work queue). Operations called concurrently run one after
//   the other, never interleaved on the connection.
// - Blocking. Every operation blocks its caller until it is done; screens call them off the GUI
//   thread. Every wait is bounded (connect, login and ping deadlines), except a statement, which
//   runs as long as it runs but can always be cancelled.
// - Cancel. SQLSession::cancel() is the only operation that is not serialised with the others:
//   it is called from another thread while execute() runs, returns at once and never fails. It
//   reaches only the statement that was running when it was asked for: a cancel that arrives
//   after that statement ended, or while none runs, is dropped and never stops the next one (the
//   driver keeps the cancel target under its own lock and holds the next request back until a
//   cancel already sent has been delivered or has timed out).
// - Errors. A failed operation answers a SessionError: a DatabaseError for what the server refused
//   (the connection stays usable and nothing is retried), a ConnectionError for transport and
//   protocol trouble. Operations documented as "never fails" answer a fallback instead.
// - Properties (engine, dialect, hasSchemas, admin, transactionSupport) are fixed when the session
//   opens and are read without waiting.
// - Calling order. A screen receives an open session from the connector and may call any
//   operation in any order while it holds it; it calls cancel() only while an execute() it
//   started is in flight, and close() once when the window disconnects.
// - Lifetime. Sessions are shared objects (std::shared_ptr), never copied. After close() the
//   session is not used again, and every task that still held it has been cancelled.
#pragma once

#include <string>

#include "core/library/database_engine.h"
#include "core/session/session_error.h"

namespace pelmar {

class DatabaseSession {
public:
    DatabaseSession() = default;
    DatabaseSession(const DatabaseSession &) = delete;
    DatabaseSession &operator=(const DatabaseSession &) = delete;
    virtual ~DatabaseSession() = default;

    // The engine the session speaks to, as the session itself reports it (PostgreSQL also for
    // CockroachDB and Redshift; MySQL or MariaDB by the server's own announcement).
    virtual DatabaseEngine engine() const = 0;
    // The server's version as the workspace window shows it. Never fails.
    virtual std::string serverVersion() = 0;
    // One round trip; fails when it fails. Called every 30 s for latency and liveness.
    virtual SessionResult<void> ping() = 0;
    // Closes the connection. Never fails.
    virtual void close() = 0;
};

} // namespace pelmar
