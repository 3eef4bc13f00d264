// ClickHouseExecutor: SQL over ClickHouse's HTTP interface. Every statement is one POST whose
// body is the statement and whose reply is TabSeparatedWithNamesAndTypes (which keeps the bytes
// of strings), or JSONCompact where the statement asks for it, read as it streams in; the current
// database and the row cap travel as URL parameters, and the request ends once one row past the
// cap has arrived; cancel and the stop end the request here and kill the query on the server by
// its query id.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/connect/connect_parameters.h"
#include "drivers/remote/cloud_http.h"
#include "drivers/remote/sql_executor.h"

namespace pelmar {

class ClickHouseExecutor final : public SQLExecutor {
public:
    // Refuses a unix socket, a host that gives no valid URL, and a password that would travel
    // over plain HTTP to a host that is not the local machine. A ping fails when the server has
    // not answered within `pingWithin`.
    static constexpr std::chrono::milliseconds preferredTLSConnectTimeout{5000};
    static SessionResult<std::shared_ptr<ClickHouseExecutor>>
    open(const ConnectParameters &parameters, std::chrono::milliseconds pingWithin = HTTPTransport::defaultPingTimeout);

    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // Under the request's readonly=2 setting: the server refuses every write and every change of
    // the readonly setting itself, and still takes the row cap and format settings of the URL.
    SessionResult<QueryResult> executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The stop kills this statement alone on the server by its own query id.
    SessionResult<QueryResult> executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                StatementStop &stop) override;
    SessionResult<QueryResult> executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop) override;
    // The row cap, and the reply's bytes counted as they arrive: past them the request ends.
    SessionResult<QueryResult> executeBounded(std::string_view sql, const ReadBounds &bounds,
                                              StatementStop &stop) override;
    // The rows reach the sink as each block of the reply arrives.
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) override;
    // The same under a row cap and the stop (a grid's fill): the rows stream as without a cap,
    // and the request ends once one row past the cap has arrived.
    SessionResult<QueryResult> executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                         std::optional<std::size_t> maxRows, StatementStop &stop,
                                                         bool readOnly) override;
    // "SELECT 1" answered within the ping's bound.
    SessionResult<void> ping() override;
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next,
                                          const StatementCheck &verify) override;
    std::string serverVersion() override;
    TransactionSupport transactionSupport() const override { return TransactionSupport::none; }
    SessionResult<void> useDatabase(const std::string &name) override;
    void cancel() override;

    const std::string &base() const { return m_base; }

    // A whole body of status 200 read into a result (the reader's own tests and bench).
    static SessionResult<QueryResult> readReply(std::string_view sql, std::string_view body,
                                                std::optional<std::size_t> maxRows);
    // The failure of any other status.
    static SessionError replyError(long status, std::string_view body);

    struct Endpoint {
        std::string base;
        std::vector<std::string> headers;
        HTTPTransport transport;
        // Kept out of every error text that reaches the user.
        std::string password;
    };

    explicit ClickHouseExecutor(Endpoint endpoint, std::string database);

private:
    SessionResult<QueryResult> run(std::string_view sql, std::optional<std::size_t> maxRows,
                                   const HTTPTransport &transport, bool readOnly = false,
                                   StatementStop *stop = nullptr, RowSinkFeed *feed = nullptr,
                                   std::optional<std::size_t> maxBytes = std::nullopt);

    const Endpoint m_endpoint;
    const std::string &m_base = m_endpoint.base;
    std::mutex m_databaseLock;
    std::string m_database;
    struct Running {
        std::string queryID;
        std::shared_ptr<std::atomic<bool>> abandon;
    };
    std::mutex m_runningLock;
    std::optional<Running> m_running;
};

} // namespace pelmar
