// LibSQLExecutor: SQL over the libSQL server's HTTP pipeline ("v2/pipeline"). A statement is one
// POST of [execute, close], so each runs in a stream of its own; an atomic unit holds one stream
// open across its POSTs by the baton the server hands back and checks every statement before
// the next one is sent. Holds no mutable state: overlapping calls are independent POSTs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "drivers/remote/cloud_http.h"
#include "drivers/remote/sql_executor.h"

namespace pelmar {

class JSONReplyStream;

class LibSQLExecutor final : public SQLExecutor {
public:
    // The database URL as typed: "libsql://" reads as "https://", a bare host gets the scheme of
    // the TLS choice and the port. Refuses a text that gives no http(s) URL, and a token that
    // would travel over plain HTTP to a host that is not this machine. `caFile` is the
    // connection's own CA bundle for a self-hosted server.
    static SessionResult<std::shared_ptr<LibSQLExecutor>> create(const std::string &urlText, std::optional<int> port,
                                                                 std::optional<std::string> token, bool tls,
                                                                 std::optional<std::string> caFile = std::nullopt);

    LibSQLExecutor(std::string pipelineURL, std::optional<std::string> token, HTTPTransport transport);

    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The stop abandons the request where it is, also while the server sends nothing.
    SessionResult<QueryResult> executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                StatementStop &stop) override;
    SessionResult<QueryResult> executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop) override
    {
        return executeStoppable(sql, maxRows, stop);
    }
    // A pipeline request answers a statement in one JSON reply with no cursor to page it: the
    // reply is read as it comes and the statement's rows go on in batches. A result that then
    // says it failed fails the statement (the rows it handed are no result).
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) override;
    SessionResult<QueryResult> executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                         std::optional<std::size_t> maxRows, StatementStop &stop,
                                                         bool readOnly) override;
    // The row cap as the reply is read, which ends one row past it; the reply's reader bounds
    // its size (JSONReplyStream), as the one reply a streamed read holds is bounded too.
    SessionResult<QueryResult> executeBounded(std::string_view sql, const ReadBounds &bounds,
                                              StatementStop &stop) override
    {
        return executeStoppable(sql, bounds.rows, stop);
    }
    // "SELECT 1" answered within the transport's ping bound.
    SessionResult<void> ping() override;
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next, const StatementCheck &verify) override;
    std::string serverVersion() override { return "libSQL"; }
    TransactionSupport transactionSupport() const override { return TransactionSupport::checked; }
    // A running POST cannot be stopped on the server.
    void cancel() override {}

    const std::string &pipelineURL() const { return m_url; }

    struct Reply {
        Json results = Json::array();
        std::optional<std::string> baton;
    };
    // One POST of the request objects, continuing the stream of `baton` when given. The reply is
    // read as it arrives; each result keeps at most one row past `maxRows`, and with `stopAtCap`
    // the request ends there. The two-argument form keeps one row of each result and reads to
    // the end, so that the baton is never lost.
    SessionResult<Reply> pipeline(const Json &requests, const std::optional<std::string> &baton) const
    {
        return pipeline(requests, baton, m_transport, 0, false);
    }
    // `prepare` sets the reader up before the reply comes (a streamed read's handlers); `abandon`,
    // when set, ends the request where it is.
    SessionResult<Reply> pipeline(const Json &requests, const std::optional<std::string> &baton,
                                  const HTTPTransport &transport, std::optional<std::size_t> maxRows,
                                  bool stopAtCap, const std::function<void(JSONReplyStream &)> &prepare = {},
                                  const std::atomic<bool> *abandon = nullptr) const;

    // The first result of a reply as a QueryResult (a server error as its DatabaseError).
    static SessionResult<QueryResult> makeResult(const Json &results, std::string_view statement,
                                                 std::optional<std::size_t> maxRows);
    static DBValue cellValue(const Json &value);
    // The columns of a result's "cols": numeric by the declared type, or, without one, when `rows`
    // show numbers in the column and no text.
    static std::vector<ResultColumn> columnsOf(const Json &cols, const ResultRows &rows);

private:
    SessionResult<QueryResult> run(std::string_view sql, std::optional<std::size_t> maxRows,
                                   const HTTPTransport &transport, const std::atomic<bool> *abandon = nullptr) const;
    SessionResult<QueryResult> streamed(std::string_view sql, RowSink &sink, std::optional<std::size_t> maxRows,
                                        StatementStop *stop) const;

    const std::string m_url;
    const std::optional<std::string> m_token;
    const HTTPTransport m_transport;
};

} // namespace pelmar
