// BigQueryExecutor: SQL over the BigQuery REST API v2 with a service account's token. A statement
// is a jobs.query call, followed by getQueryResults while the job runs and then for every further
// page of rows until the row cap or the last page, so a result is only marked complete when all
// its rows arrived. cancel asks BigQuery to cancel the job being waited for. BigQuery has no
// transaction across requests: an atomic unit is one script, without a result per statement, so
// transactionSupport says `none`.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "drivers/bigquery/bigquery_token.h"
#include "drivers/remote/sql_executor.h"

namespace pelmar {

class BigQueryExecutor final : public SQLExecutor {
public:
    using QueryItems = std::vector<std::pair<std::string, std::string>>;

    // Reads the key file; the project is the trimmed project text, or the key's own when that is
    // empty. Nothing is sent yet.
    static SessionResult<std::shared_ptr<BigQueryExecutor>> create(const std::string &keyPath,
                                                                   const std::string &project,
                                                                   const std::string &dataset,
                                                                   GoogleService service = {});

    BigQueryExecutor(ServiceAccount account, std::string project, std::string dataset, GoogleService service);

    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The rows of each page go on as the page comes in.
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) override;
    // "SELECT 1" answered within the transport's ping bound, the token included.
    SessionResult<void> ping() override;
    // One script between BEGIN TRANSACTION and COMMIT TRANSACTION; `verify` is not called.
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next,
                                          const StatementCheck &verify) override;
    std::string serverVersion() override { return "BigQuery \u00B7 " + m_project; }
    TransactionSupport transactionSupport() const override { return TransactionSupport::none; }
    void cancel() override;

    const std::string &project() const { return m_project; }
    std::string dataset() const;
    void setDataset(std::string dataset);
    BigQueryToken &token() { return *m_token; }

    // Requests to the API: the path's components are each percent-encoded, the query items in
    // their order. A failing status is the failure.
    SessionResult<Json> post(const std::vector<std::string> &path, const Json &body, const QueryItems &query = {});
    SessionResult<Json> get(const std::vector<std::string> &path, const QueryItems &query = {});

    static SessionResult<Json> decodeReply(std::string_view body, long status);
    static DBValue value(const Json *cell, const std::string &type);

private:
    SessionResult<QueryResult> run(std::string_view sql, std::optional<std::size_t> maxRows,
                                   const HTTPTransport &transport, RowSinkFeed *feed = nullptr);
    SessionResult<Json> send(const std::vector<std::string> &path, const QueryItems &query,
                             std::optional<std::string> body, const HTTPTransport &transport);
    void clearRunning(const std::string &jobID);

    const std::string m_project;
    const GoogleService m_service;
    const std::shared_ptr<BigQueryToken> m_token;
    mutable std::mutex m_datasetLock;
    std::string m_dataset;
    std::mutex m_runningLock;
    std::optional<std::pair<std::string, std::optional<std::string>>> m_running;
};

} // namespace pelmar
