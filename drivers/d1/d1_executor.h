// D1Executor: SQL over Cloudflare D1's raw query operation of the Cloudflare REST API. Every call
// is one POST of the SQL text, answered with one entry per statement; the text's last statement
// makes the result. D1 offers no transaction across requests: an atomic unit is one text of all
// its statements, and the check of each statement runs only after all of them were applied, so
// transactionSupport says `none`. A text of more statements than a reply may answer
// (JSONReplyStream::mostEntries) is refused before anything is sent.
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

// Where the Cloudflare API is: its published address, replaced only by tests with a peer's.
struct D1Service {
    std::string origin = "https://api.cloudflare.com";
    HTTPTransport transport;
};

class D1Executor final : public SQLExecutor {
public:
    using Service = D1Service;

    // Refuses an empty account or database identifier and a missing token.
    static SessionResult<std::shared_ptr<D1Executor>> create(const std::string &account, const std::string &database,
                                                             const std::optional<std::string> &token,
                                                             Service service = {});

    D1Executor(std::string endpoint, std::string token, HTTPTransport transport);

    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The stop abandons the request where it is, also while the server sends nothing: D1 has no
    // call that stops a statement on the server.
    SessionResult<QueryResult> executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                StatementStop &stop) override;
    SessionResult<QueryResult> executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop) override
    {
        return executeStoppable(sql, maxRows, stop);
    }
    // D1's HTTP API answers a statement in one JSON reply with no cursor to page it: the reply is
    // read as it comes and each entry's rows go on in batches, the entries before the last as row
    // sets of their own. An entry whose "success", after its rows, says it failed fails the
    // statement (the rows it handed are no result), as the reply's own failure does.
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
    // All statements in one request; `verify` then sees each statement's result, but nothing
    // can be undone by then. A unit of more statements than a reply may answer is refused before
    // anything is sent.
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next, const StatementCheck &verify) override;
    std::string serverVersion() override { return "Cloudflare D1"; }
    TransactionSupport transactionSupport() const override { return TransactionSupport::none; }
    void cancel() override {}

    const std::string &endpoint() const { return m_endpoint; }

    // The reply's "result" entries, or the reply's failure. The reply is read as it arrives; each
    // entry keeps at most one row past `maxRows`, and with `stopAtCap` the request ends there (the
    // entry that passed the cap is then the last one). The one-argument form keeps one row of each
    // entry and reads to the end, so that every entry is seen.
    // `prepare` sets the reader up before the reply comes (a streamed read's handlers); `abandon`,
    // when set, ends the request where it is.
    SessionResult<Json> post(std::string_view sql) const { return post(sql, m_transport, 0, false); }
    SessionResult<Json> post(std::string_view sql, const HTTPTransport &transport, std::optional<std::size_t> maxRows,
                             bool stopAtCap, const std::function<void(JSONReplyStream &)> &prepare = {},
                             const std::atomic<bool> *abandon = nullptr) const;
    static QueryResult makeResult(const Json &entry, std::string_view statement, std::optional<std::size_t> maxRows);
    // The columns of an entry's names, each numeric when every value of `rows` in it is a number
    // or NULL and there is at least one row.
    static std::vector<ResultColumn> columnsOf(const Json &names, const ResultRows &rows);
    static std::optional<std::string> errorText(const Json &reply);

private:
    SessionResult<QueryResult> run(std::string_view sql, std::optional<std::size_t> maxRows,
                                   const HTTPTransport &transport, const std::atomic<bool> *abandon = nullptr) const;
    SessionResult<QueryResult> streamed(std::string_view sql, RowSink &sink, std::optional<std::size_t> maxRows,
                                        StatementStop *stop) const;

    const std::string m_endpoint;
    const std::string m_token;
    const HTTPTransport m_transport;
};

} // namespace pelmar
