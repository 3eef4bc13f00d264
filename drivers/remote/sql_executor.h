// SQLExecutor and SQLCatalog: the two halves of an engine that has no session of its own. The
// executor owns the connection, endpoint or program and runs SQL text; the catalogue is an
// immutable value that knows the listing and structure statements and reaches the server only
// through the QueryRunner it is handed for one operation.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/query/db_object.h"
#include "core/query/query_result.h"
#include "core/query/table_structure.h"
#include "core/session/row_sink.h"
#include "core/session/session_error.h"
#include "core/session/statement_stop.h"
#include "core/session/transaction_runner.h"
#include "core/session/transaction_support.h"

namespace pelmar {

// One SQL text in, the rows of the reply out, each cell as its plain text (NULL absent).
using QueryRows = std::vector<std::vector<std::optional<std::string>>>;
using QueryRunner = std::function<SessionResult<QueryRows>(const std::string &sql)>;

// The bounds of one of the program's own reads (a catalogue's): at most `rows` rows and about
// `bytes` bytes of reply. Past either the read ends there, marked truncated.
struct ReadBounds {
    std::size_t rows = 0;
    std::size_t bytes = 0;
};

class SQLExecutor;

// The statement streamed by `executor` into a sink that keeps at most `bounds` (rows, bytes of
// their values) and ends the read past them: the rows kept, marked truncated when it ended so.
SessionResult<QueryResult> streamedWithin(SQLExecutor &executor, std::string_view sql, const ReadBounds &bounds);

// Every operation may be called from any thread, also while another one runs; cancel() returns
// at once and stops only the statement running at that moment.
class SQLExecutor {
public:
    SQLExecutor() = default;
    SQLExecutor(const SQLExecutor &) = delete;
    SQLExecutor &operator=(const SQLExecutor &) = delete;
    virtual ~SQLExecutor() = default;

    // One request; with a cap at most maxRows rows, marked truncated when rows were dropped.
    virtual SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) = 0;
    // The request in the engine's read-only form for one statement (SQLSession::executeReadOnly);
    // by default, for engines without one, execute().
    virtual SessionResult<QueryResult> executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows)
    {
        return execute(sql, maxRows);
    }
    // execute() and executeReadOnly() whose statement `stop` reaches alone, as
    // SQLSession::executeStoppable() describes. By default, for executors that run one statement
    // at a time, the stop goes through cancel().
    virtual SessionResult<QueryResult> executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop)
    {
        return stoppedThroughCancel(stop, [&] { return execute(sql, maxRows); });
    }
    virtual SessionResult<QueryResult> executeReadOnlyStoppable(std::string_view sql,
                                                                std::optional<std::size_t> maxRows, StatementStop &stop)
    {
        return stoppedThroughCancel(stop, [&] { return executeReadOnly(sql, maxRows); });
    }
    // executeStoppable() within `bounds`: at most bounds.rows rows and bounds.bytes bytes of
    // their values, then the read ends marked truncated. By default the statement is streamed
    // (executeStreaming) into a sink that keeps the rows within the bounds and ends the read past
    // them, so that what is held never grows with what the server sends.
    virtual SessionResult<QueryResult> executeBounded(std::string_view sql, const ReadBounds &bounds,
                                                      StatementStop &stop)
    {
        return stoppedThroughCancel(stop, [&] { return streamedWithin(*this, sql, bounds); });
    }
    // execute() without a row cap whose rows go to `sink` as they arrive
    // (SQLSession::executeStreaming): each executor hands them on in pieces as its reply, pages
    // or program output bring them, never all at the end.
    virtual SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) = 0;
    // SQLSession::executeStreamingStoppable: at most `maxRows` rows to `sink` as they arrive, the
    // statement in the read-only form when `readOnly`, `stop` reaching it. By default, for
    // executors that read a capped reply whole, the stoppable capped read hands its rows on
    // afterwards (it holds no more than the cap); without a cap the rows stream.
    virtual SessionResult<QueryResult> executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                                 std::optional<std::size_t> maxRows,
                                                                 StatementStop &stop, bool readOnly)
    {
        if (!maxRows && !readOnly)
            return stoppedThroughCancel(stop, [&] { return executeStreaming(sql, sink); });
        RowSinkFeed feed(sink);
        return feed.finish(readOnly ? executeReadOnlyStoppable(sql, maxRows, stop)
                                    : executeStoppable(sql, maxRows, stop));
    }
    // The statements in order as one unit as far as the engine allows; `verify` sees each
    // statement's result where the engine sends one statement per request.
    SessionResult<void> executeAtomically(const std::vector<std::string> &statements, const StatementCheck &verify)
    {
        return executeAtomicallyFrom(statementsOf(statements), verify);
    }
    // executeAtomically() with the statements taken from `next` one at a time
    // (SQLSession::executeAtomicallyFrom); an engine whose unit is one request gathers them.
    virtual SessionResult<void> executeAtomicallyFrom(const StatementSource &next, const StatementCheck &verify) = 0;
    // Whether the server answers, within a bounded time: by default a one-row statement, for the
    // executors whose every request has its own time limit.
    virtual SessionResult<void> ping()
    {
        auto result = execute("SELECT 1", 1);
        if (!result)
            return unexpected(std::move(result).error());
        return {};
    }
    // Never fails: a fixed text of the executor's own when the server cannot be asked.
    virtual std::string serverVersion() = 0;
    virtual TransactionSupport transactionSupport() const = 0;
    virtual std::optional<bool> isInTransaction() { return std::nullopt; }
    virtual SessionResult<void> useDatabase(const std::string &) { return {}; }
    virtual void close() {}
    virtual void cancel() = 0;

protected:
    template <typename Run> SessionResult<QueryResult> stoppedThroughCancel(StatementStop &stop, Run run)
    {
        if (!stop.arm([this] { cancel(); }))
            return unexpected(SessionError(statementStoppedError()));
        auto result = run();
        stop.disarm();
        return result;
    }
};

class SQLCatalog {
public:
    virtual ~SQLCatalog() = default;

    virtual bool hasSchemas() const = 0;
    virtual SessionResult<std::vector<std::string>> databases(const QueryRunner &run) const = 0;
    virtual SessionResult<std::vector<std::string>> schemas(const QueryRunner &run,
                                                            const std::string &database) const = 0;
    virtual std::optional<std::string> defaultSchema(const std::string &database) const = 0;
    virtual SessionResult<std::vector<DBObject>> objects(const QueryRunner &run, const std::string &database,
                                                         const std::optional<std::string> &schema) const = 0;
    virtual SessionResult<TableStructure> structure(const QueryRunner &run, const std::string &database,
                                                    const DBObjectRef &object) const = 0;
    virtual SessionResult<std::string> definition(const QueryRunner &run, const std::string &database,
                                                  const DBObjectRef &object) const = 0;
};

} // namespace pelmar
