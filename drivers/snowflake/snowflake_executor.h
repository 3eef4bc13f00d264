// SnowflakeExecutor: SQL over Snowflake's SQL API version 2 with a programmatic access token. A
// statement is one POST to the account's statements endpoint; a 202 reply is polled by its
// statement handle until the statement ends or its time-out passes; a result of several
// partitions is read partition by partition; cancel posts to the statement's cancel path. Any
// reply status the API does not promise fails the statement: a result is never made of what
// happened to arrive. The catalogue is the information_schema one with the settings below.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "drivers/remote/cloud_http.h"
#include "drivers/remote/information_schema_catalog.h"
#include "drivers/remote/sql_executor.h"

namespace pelmar {

// Where the statements endpoint is and how long a statement may run: the account's host under
// Snowflake's published domain; tests replace the origin with a peer's and shorten the waits.
struct SnowflakeService {
    std::optional<std::string> origin; // instead of "https://" + the account host
    HTTPTransport transport;
    std::chrono::seconds statementTimeout{600};
    std::chrono::milliseconds pollInterval{500};
};

class SnowflakeExecutor final : public SQLExecutor {
public:
    static constexpr std::string_view accountDomain = ".snowflakecomputing.com";

    // The account as an identifier (the domain is added) or as a URL; refuses a text that gives no
    // host name and a missing token. Nothing is sent yet.
    static SessionResult<std::shared_ptr<SnowflakeExecutor>>
    create(const std::string &account, const std::optional<std::string> &token, const std::string &database,
           const std::string &warehouse, SnowflakeService service = {});

    SnowflakeExecutor(std::string base, std::string token, std::map<std::string, std::string> context,
                      SnowflakeService service);

    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The rows of each partition go on before the next partition is asked for.
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) override;
    // "SELECT 1" answered within the transport's ping bound: sent with that time-out and polled
    // no longer.
    SessionResult<void> ping() override;
    // One multi-statement script between BEGIN and COMMIT. Snowflake answers the script as a
    // whole, so there is no result per statement for `verify` (not called):
    // transactionSupport says `none`.
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next,
                                          const StatementCheck &verify) override;
    std::string serverVersion() override;
    TransactionSupport transactionSupport() const override { return TransactionSupport::none; }
    SessionResult<void> useDatabase(const std::string &name) override;
    void cancel() override;

    const std::string &base() const { return m_base; }

    SessionResult<QueryResult> submit(std::string_view sql, int statementCount, std::optional<std::size_t> maxRows)
    {
        return submit(sql, statementCount, maxRows, m_service.transport);
    }
    // The statement's time-out is cut to the transport's deadline when it has one.
    SessionResult<QueryResult> submit(std::string_view sql, int statementCount, std::optional<std::size_t> maxRows,
                                      const HTTPTransport &transport, RowSinkFeed *feed = nullptr);
    static DBValue cellValue(const Json &cell, std::size_t index, const std::vector<std::optional<std::string>> &types);
    static SessionError replyError(const Json &reply, long status);

    // The catalogue settings, with the session's dialect.
    static SQLDialect dialect() { return SQLDialect(SQLFlavor::postgresql, true); }
    static InformationSchemaCatalog::Settings catalogSettings();
    static std::string definitionStatement(const std::string &database, const DBObjectRef &object);

private:
    std::vector<std::string> requestHeaders() const;
    std::string statementURL(const std::string &handle) const;
    SessionResult<QueryResult> makeResult(const Json &reply, std::string_view sql, std::optional<std::size_t> maxRows,
                                          const std::optional<std::string> &handle, const HTTPTransport &transport,
                                          RowSinkFeed *feed);
    void clearRunning(const std::optional<std::string> &handle);
    void sendCancel(const std::string &handle) const;

    const std::string m_base;
    const std::string m_token;
    const SnowflakeService m_service;
    std::mutex m_contextLock;
    std::map<std::string, std::string> m_context;
    std::mutex m_runningLock;
    std::optional<std::string> m_running;
};

} // namespace pelmar
