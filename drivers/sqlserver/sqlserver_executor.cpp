// SQLServerExecutor: statements, transactions, cancel and reopen.
#include "drivers/sqlserver/sqlserver_executor.h"

#include "core/sql/sql_flavor.h"
#include "drivers/connect/atomic_unit.h"
#include "drivers/connect/broken_transaction.h"
#include "drivers/connect/driver_session_error.h"
#include "drivers/connect/statement_text.h"

namespace pelmar {

namespace {

constexpr const char *cancelledText = "Istruzione annullata su richiesta.";

// Of SQL Server's statements only COMMIT can have saved a transaction whose reply was lost.
bool mayEndSQLServerTransaction(std::string_view sql)
{
    return firstStatementWord(sql, false) == "COMMIT";
}

} // namespace

SessionResult<std::shared_ptr<SQLServerExecutor>> SQLServerExecutor::open(const ConnectParameters &parameters,
                                                                          std::chrono::milliseconds pingWithin)
{
    auto connection = TDSConnection::open(parameters);
    if (!connection)
        return unexpected(driverOpenError(connection.error()));
    return std::make_shared<SQLServerExecutor>(parameters, std::move(connection).value(), pingWithin);
}

SQLServerExecutor::SQLServerExecutor(ConnectParameters parameters, std::shared_ptr<TDSConnection> connection,
                                     std::chrono::milliseconds pingWithin)
    : m_parameters(std::move(parameters)), m_pingWithin(pingWithin), m_connection(std::move(connection)),
      m_database(m_connection->state().database)
{
}

SessionError SQLServerExecutor::sessionError(const TDSError &error)
{
    return driverSessionError(error);
}

std::shared_ptr<TDSConnection> SQLServerExecutor::connection() const
{
    std::lock_guard lock(m_connectionMutex);
    return m_connection;
}

std::shared_ptr<WireConnection> SQLServerExecutor::currentWire() const
{
    std::shared_ptr<TDSConnection> current = connection();
    return current ? current->sharedWire() : nullptr;
}

QueryResult SQLServerExecutor::batchResult(tds::Outcome outcome, std::string_view statement, bool streamed)
{
    if (!outcome.results.empty()) {
        QueryResult result = std::move(streamed ? outcome.results.front() : outcome.results.back());
        result.messages = std::move(outcome.messages);
        return result;
    }
    QueryResult result;
    // A batch stopped by a cancel is never shown as complete.
    result.isTruncated = outcome.attentionAcknowledged;
    result.statement = std::string(statement);
    result.affectedRows = outcome.affected;
    if (!outcome.affected)
        result.commandTag = "OK";
    result.messages = std::move(outcome.messages);
    return result;
}

SessionResult<QueryResult> SQLServerExecutor::execute(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return run(sql, maxRows, nullptr);
}

SessionResult<QueryResult> SQLServerExecutor::executeStreaming(std::string_view sql, RowSink &sink)
{
    RowSinkFeed feed(sink);
    return feed.finish(run(sql, std::nullopt, &feed));
}

SessionResult<QueryResult> SQLServerExecutor::run(std::string_view sql, std::optional<std::size_t> maxRows,
                                                  RowSinkFeed *feed)
{
    std::lock_guard lock(m_operationMutex);
    if (auto reopened = reopenIfNeeded(ReopenCaller::statement); !reopened)
        return unexpected(std::move(reopened).error());
    std::shared_ptr<TDSConnection> current = connection();
    auto outcome = current->execute(sql, maxRows, std::nullopt, feed);
    m_database = current->state().database;
    if (!outcome) {
        if (!isServerError(outcome.error()) && current->state().transaction != 0)
            return unexpected(brokenTransactionError(*current, mayEndSQLServerTransaction(sql)));
        return unexpected(sessionError(outcome.error()));
    }
    if (outcome->error)
        return unexpected(SessionError(*outcome->error));
    return batchResult(std::move(outcome).value(), sql, feed != nullptr);
}

SessionResult<void> SQLServerExecutor::ping()
{
    std::lock_guard lock(m_operationMutex);
    if (auto reopened = reopenIfNeeded(); !reopened)
        return reopened;
    std::shared_ptr<TDSConnection> current = connection();
    // A transaction lost with a connection that broke here stays on it, for the next statement
    // to report when it reopens.
    auto outcome = current->execute("SELECT 1", 1, m_pingWithin);
    if (!outcome)
        return unexpected(sessionError(outcome.error()));
    if (outcome->error)
        return unexpected(SessionError(*outcome->error));
    return {};
}

SessionResult<void> SQLServerExecutor::executeAtomicallyFrom(const StatementSource &next,
                                                             const StatementCheck &verify)
{
    std::lock_guard lock(m_operationMutex);
    if (auto reopened = reopenIfNeeded(); !reopened)
        return reopened;
    std::shared_ptr<TDSConnection> current = connection();
    // Inside the user's open transaction a BEGIN TRANSACTION would only nest (@@TRANCOUNT 2) and
    // the unit's COMMIT commit nothing: the unit is refused as on the other engines.
    const bool userTransactionOpen = current->state().transaction != 0;
    auto outcome = runAtomicUnit(
        *current, next, verify,
        TransactionKeywords{"BEGIN TRANSACTION", "COMMIT TRANSACTION", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"},
        [&](std::string_view sql) -> TDSResult<tds::Outcome> {
            auto reply = current->runBatch(sql, 0);
            if (!reply)
                return reply;
            if (reply->error)
                return unexpected(TDSError(*reply->error));
            // A cancelled statement ends the unit like a refused one.
            if (reply->attentionAcknowledged)
                return unexpected(TDSError(DatabaseError{cancelledText, {}, {}, {}, {}}));
            return reply;
        },
        [](const TDSError &error) { return isServerError(error); },
        [](const TDSError &error) { return sessionError(error); },
        [](tds::Outcome &reply, std::string_view sql) -> SessionResult<QueryResult> {
            return batchResult(std::move(reply), sql);
        },
        [] {}, userTransactionOpen);
    m_database = current->state().database;
    return outcome;
}

std::string SQLServerExecutor::serverVersion()
{
    std::lock_guard lock(m_operationMutex);
    return connection()->state().serverVersion;
}

std::optional<bool> SQLServerExecutor::isInTransaction()
{
    std::lock_guard lock(m_operationMutex);
    return connection()->state().transaction != 0;
}

SessionResult<void> SQLServerExecutor::useDatabase(const std::string &name)
{
    auto done = execute("USE " + quoteIdentifier(SQLFlavor::sqlserver, name), 0);
    if (!done)
        return unexpected(std::move(done).error());
    return {};
}

std::string SQLServerExecutor::database()
{
    std::lock_guard lock(m_operationMutex);
    return m_database;
}

void SQLServerExecutor::close()
{
    if (std::shared_ptr<WireConnection> wire = currentWire())
        wire->close();
}

void SQLServerExecutor::cancel()
{
    if (std::shared_ptr<TDSConnection> current = connection())
        current->sendAttention();
}

SessionResult<void> SQLServerExecutor::reopen()
{
    ConnectParameters parameters = m_parameters;
    if (!m_database.empty())
        parameters.database = m_database;
    auto opened = TDSConnection::open(parameters);
    if (!opened)
        return unexpected(driverOpenError(opened.error()));
    std::lock_guard lock(m_connectionMutex);
    m_connection = std::move(opened).value();
    return {};
}

bool SQLServerExecutor::takeLostTransaction()
{
    std::shared_ptr<TDSConnection> current = connection();
    if (!current || current->state().transaction == 0)
        return false;
    current->forgetTransaction();
    return true;
}

} // namespace pelmar
