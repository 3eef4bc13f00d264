// SQLSession: the contract of every relational session (PostgreSQL, MySQL/MariaDB, SQLite and the
// remote engines behind one executor). The rules of DatabaseSession apply: thread-safe, one
// request at a time, cancel() from another thread reaching only the statement it was meant for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/query/db_object.h"
#include "core/query/query_result.h"
#include "core/query/table_structure.h"
#include "core/session/bounded_rows.h"
#include "core/session/database_session.h"
#include "core/session/row_sink.h"
#include "core/session/sql_admin_support.h"
#include "core/session/statement_stop.h"
#include "core/session/transaction_runner.h"
#include "core/session/transaction_support.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {

// What a table tab reads first: the structure, the first page in the order that structure gives,
// and the engine's row estimate when asked for.
struct FirstTableRead {
    SessionResult<TableStructure> structure = unexpected(SessionError(Error("")));
    // The page statement, made from the structure read (from none when that read failed).
    std::string pageSQL;
    // Why the page statement may not run; then neither the page nor the estimate is read.
    std::optional<Error> refusal;
    std::optional<SessionResult<QueryResult>> page;
    // Only when asked for and the page holds at least the rows asked; absent inside when the
    // engine has none.
    std::optional<std::optional<std::int64_t>> estimate;
    // The structure, page statement and page went ahead through the plan's pageRead: this read
    // carries the estimate alone.
    bool pageDelivered = false;
};

// How a table tab's first read is made: the page statement of a structure (none: its read
// failed), the refusal of a statement (none: it may run), the page's row cap, and the page size
// from which the estimate is wanted (none: not wanted).
struct FirstTableReadPlan {
    std::function<std::string(const TableStructure *)> pageStatement;
    std::function<std::optional<Error>(const std::string &)> refusal;
    std::optional<std::size_t> maxRows;
    // The bytes of values the page keeps as its rows arrive (readPageStoppable()'s bound).
    std::size_t pageBytes = tablePageByteBound;
    std::optional<std::size_t> estimateFrom;
    // When set, a page read whole with its whole structure may be handed over as soon as it is in,
    // while a reply (the estimate's) is still to come, so that it can be shown meanwhile.
    std::function<void(FirstTableRead)> pageRead;
};

// Whether a first page asks for the engine's estimate from `from` rows: it holds that many, or
// it was cut by its bytes and more rows follow.
inline bool pageWantsEstimate(const QueryResult &page, std::size_t from)
{
    return page.rows.size() >= from || page.isTruncated;
}

class SQLSession : public DatabaseSession {
public:
    using StatementCheck = pelmar::StatementCheck;

    virtual SQLDialect dialect() const = 0;
    // The server has schemas inside databases (PostgreSQL yes; MySQL and SQLite no).
    virtual bool hasSchemas() const = 0;
    virtual const SQLAdminSupport &admin() const = 0;

    virtual SessionResult<std::vector<std::string>> databases() = 0;
    // The database in use, possibly empty. Never fails.
    virtual std::string currentDatabase() = 0;
    // Afterwards currentDatabase(), schemas() and objects() refer to the new database.
    virtual SessionResult<void> useDatabase(const std::string &database) = 0;
    virtual SessionResult<std::vector<std::string>> schemas() = 0;
    // The schema a new window selects first; absent when there is none to propose. Never fails.
    virtual std::optional<std::string> defaultSchema() = 0;
    // The objects of a schema; absent means the session's own default (the current database on
    // MySQL, "public" on PostgreSQL).
    virtual SessionResult<std::vector<DBObject>> objects(const std::optional<std::string> &schema) = 0;
    virtual SessionResult<TableStructure> structure(const DBObjectRef &object) = 0;
    // The structures of several tables, one entry per reference in order, in as few catalogue
    // reads as the engine allows; a table that cannot be read (gone meanwhile) has none. The
    // default reads them one after another.
    virtual SessionResult<std::vector<std::optional<TableStructure>>>
    structures(const std::vector<DBObjectRef> &objects);
    virtual SessionResult<std::string> definition(const DBObjectRef &object) = 0;
    // The rows of a catalogue statement of the caller's, each cell as text (absent for NULL), run so
    // that the server's own functions which look names up through the search path (PostgreSQL's
    // pg_get_viewdef) find the system catalogue's first, and so that the path and the user's open
    // transaction are as they were afterwards, whatever the read met. The default, for engines
    // without a search path, runs it as it is.
    using TextRows = std::vector<std::vector<std::optional<std::string>>>;
    virtual SessionResult<TextRows> catalogueFirstRows(std::string_view sql);

    // Runs one statement. With a row cap, rows after the cap are dropped and the result is marked
    // truncated; without one every row is returned. The duration is measured on a monotonic clock
    // and the server's notices and warnings travel in the result. A refused statement fails with a
    // DatabaseError carrying the server's position when it reports one.
    virtual SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) = 0;
    // execute() without a row cap whose rows go to `sink` as they arrive instead of into the result
    // (which keeps the columns, counts, tag and messages, and no rows). The sink's failure is the
    // statement's, after the statement has ended as it would have. Every engine reads its rows in
    // pieces here, so that what a caller holds stays flat at any size of result: there is no
    // default that would keep them all.
    virtual SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) = 0;
    // executeStoppable(), or executeReadOnlyStoppable() when `readOnly`, whose rows go to `sink` as
    // they arrive: at most `maxRows` of them (then the result is marked truncated, as execute()
    // marks it), and the result keeps no rows. What a grid reads while it shows the first rows.
    // The default, for engines that read a capped reply whole, reads through the stoppable call
    // and hands its rows on afterwards: it holds no more than the cap.
    virtual SessionResult<QueryResult> executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                                 std::optional<std::size_t> maxRows,
                                                                 StatementStop &stop, bool readOnly);
    // A grid's page, read through executeStreamingStoppable(): the rows kept as they arrive, at
    // most `maxRows` of them and `bytes` bytes of their values. Past the bytes the read ends
    // there and the page holds the rows before, marked truncated with fewer rows than the cap.
    static constexpr std::size_t pageByteBound = tablePageByteBound;
    SessionResult<QueryResult> readPageStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                 StatementStop &stop, bool readOnly, std::size_t bytes = pageByteBound);
    // Asks the server, on a path of its own, to stop the statement in flight. Any thread; returns
    // at once; never fails; never reaches the next statement.
    virtual void cancel() = 0;
    // Stops the catalogue reads of the session's own that run now (databases, schemas, objects,
    // structures), as the catalogue tree's Stop asks: each fails with catalogueReadStoppedText
    // and no statement of the user is touched. Any thread; returns at once. By default, for a
    // session whose catalogue is read on this machine, nothing.
    virtual void stopCatalogueReads() {}
    // execute() that `stop` can reach wherever the statement is: asked before it begins, it is not
    // sent (the failure is statementStoppedError()); asked while it runs, that statement is
    // cancelled and no other. The default refuses a statement stopped before the call and
    // otherwise stops through cancel().
    virtual SessionResult<QueryResult> executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop);
    // execute() of one reading statement in the engine's server-side read-only form for it (a
    // read-only transaction or mode that ends with the statement), so that nothing it runs can
    // write. Form, statement and end are one request turn: no other operation runs on the
    // session in between, and the session is left as it was. Where the form would end a
    // transaction open on the session, the statement is refused. The default, for engines that
    // have no such form, is execute(): there the caller alone keeps the text to one reading
    // statement.
    virtual SessionResult<QueryResult> executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows);
    // executeReadOnly() whose statement `stop` reaches as executeStoppable()'s does; asked before
    // the call, nothing is sent, not even the form. The default refuses a statement stopped
    // before the call and otherwise stops through cancel().
    virtual SessionResult<QueryResult>
    executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows, StatementStop &stop);

    // A cheap row-count estimate of a table; absent when the engine has none. Never fails.
    virtual std::optional<std::int64_t> estimatedRowCount(const DBObjectRef &table);
    // structure(), then the plan's page statement of what it read, unless refused, read as
    // readPageStoppable() reads it within the plan's bytes (`stop` reaches the read), then
    // estimatedRowCount() when the plan wants it and the page is that full or cut by its bytes.
    // The default makes the three calls one after the other; an engine may send them together,
    // with the same outcome.
    virtual FirstTableRead firstTableRead(const DBObjectRef &table, const FirstTableReadPlan &plan,
                                          StatementStop &stop);

    // Runs the statements in order as one unit. After each statement succeeds, `each` receives it
    // with its result (with checked support inside the transaction, before the next statement).
    // The first failure, of a statement or of `each`, rolls the unit back and is returned; when
    // all succeed the unit is committed. Fails before starting when the connection is unusable.
    SessionResult<void> executeAtomically(const std::vector<std::string> &statements, const StatementCheck &each)
    {
        return executeAtomicallyFrom(statementsOf(statements), each);
    }
    // executeAtomically() whose statements are taken from `next` one at a time, each only after
    // the one before it ran, so that a long unit (an import) need not be held whole; the source's
    // failure rolls the unit back like a refused statement. Engines whose unit is one request
    // gather the statements first.
    virtual SessionResult<void> executeAtomicallyFrom(const StatementSource &next, const StatementCheck &each) = 0;

    // The table column each result column was read from, one entry per column in order. The
    // default answers each column's own origin. Never fails.
    virtual std::vector<std::optional<ColumnOrigin>> columnOrigins(const QueryResult &result);

    virtual TransactionSupport transactionSupport() const = 0;
    // Whether a transaction opened by the user's own statements is still open; absent when the
    // engine cannot tell (the default). Never fails.
    virtual std::optional<bool> isInTransaction();
    // isInTransaction() as the session last saw it (the server's last reply, or the engine's state
    // after the last statement), without waiting for a statement that runs now: what a screen asks
    // on the GUI thread. Absent when the engine cannot tell or nothing ran yet. Any thread; never
    // blocks.
    std::optional<bool> seenTransaction() const
    {
        const signed char seen = m_seenTransaction.load();
        return seen < 0 ? std::nullopt : std::optional<bool>(seen == 1);
    }

    // Whether grids offer row editing on this session.
    bool supportsRowEditing() const { return pelmar::supportsRowEditing(dialect().flavor, transactionSupport()); }

protected:
    // Publishes what seenTransaction() answers; called by the session at the end of each request
    // turn that may have opened or ended a transaction, still holding the turn.
    void noteTransaction(std::optional<bool> open) { m_seenTransaction.store(open ? (*open ? 1 : 0) : -1); }

private:
    std::atomic<signed char> m_seenTransaction{-1};
};

} // namespace pelmar
