// SQLServerExecutor: the statement executor of SQL Server over one TDSConnection: batches with a
// row cap, checked transactions, switching database, cancel by ATTENTION, and reopening a dropped
// connection on the last database (never silently, when a transaction was open on it).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/connect/connect_parameters.h"
#include "drivers/connect/reopening_session.h"
#include "drivers/remote/sql_executor.h"
#include "drivers/sqlserver/tds_connection.h"

namespace pelmar {

class SQLServerExecutor final : public SQLExecutor, public ReopeningSession<SessionError> {
public:
    // Bounds a ping's reply; a ping that waits longer fails and the connection is replaced.
    static constexpr std::chrono::seconds pingTimeout{15};

    // Opens and logs in; failures carry the connector's advice for transport trouble.
    static SessionResult<std::shared_ptr<SQLServerExecutor>> open(const ConnectParameters &parameters,
                                                                  std::chrono::milliseconds pingWithin = pingTimeout);

    SQLServerExecutor(ConnectParameters parameters, std::shared_ptr<TDSConnection> connection,
                      std::chrono::milliseconds pingWithin = pingTimeout);

    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The first row set's rows go to the sink as the reply is read, in blocks; a sink that fails
    // ends the batch with ATTENTION, as the cap does, so that an endless result ends too.
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) override;
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next,
                                          const StatementCheck &verify) override;
    // A one-row batch answered within the ping's bound.
    SessionResult<void> ping() override;
    std::string serverVersion() override;
    TransactionSupport transactionSupport() const override { return TransactionSupport::checked; }
    std::optional<bool> isInTransaction() override;
    SessionResult<void> useDatabase(const std::string &name) override;
    void close() override;
    void cancel() override;

    // The current database as the server last reported it.
    std::string database();

    // The result a batch shows: its last result set with all the batch's messages, or a result
    // without columns carrying the row count ("OK" when there is none).
    // Streamed, the result is the first set's, whose rows went to the sink.
    static QueryResult batchResult(tds::Outcome outcome, std::string_view statement, bool streamed = false);
    static SessionError sessionError(const TDSError &error);

private:
    SessionResult<QueryResult> run(std::string_view sql, std::optional<std::size_t> maxRows, RowSinkFeed *feed);
    std::shared_ptr<WireConnection> currentWire() const override;
    SessionResult<void> reopen() override;
    bool takeLostTransaction() override;
    std::shared_ptr<TDSConnection> connection() const;

    std::mutex m_operationMutex;
    const ConnectParameters m_parameters;
    const std::chrono::milliseconds m_pingWithin;
    mutable std::mutex m_connectionMutex;
    std::shared_ptr<TDSConnection> m_connection;
    std::string m_database;
};

} // namespace pelmar
