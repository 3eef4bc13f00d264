// The read paths of one exported relation, each a sequence of pages that together hold every row
// exactly once.
#include "export/table/table_pages.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <limits>

#include "core/base/ascii.h"
#include "core/session/sql_session.h"
#include "core/sql/paging_order.h"

namespace pelmar {

namespace {

ExportError failure(const ErrorText &text)
{
    return {text, false};
}

std::vector<std::string> resultNames(const QueryResult &result, std::size_t skipped)
{
    std::vector<std::string> names;
    for (std::size_t i = skipped; i < result.columns.size(); ++i)
        names.push_back(result.columns[i].name);
    return names;
}

// Hands one result to the handler as a page, without its first `skipped` columns.
Result<void, ExportError> handOver(const QueryResult &result, const std::vector<std::string> &columns,
                                   std::size_t skipped, const PageHandler &handler)
{
    TablePage page{columns, {}};
    page.rows.reserve(result.rows.size());
    for (const auto &row : result.rows)
        page.rows.push_back(row.size() >= skipped ? row.subspan(skipped) : std::span<const DBValue>());
    return handler(page);
}

// The rows of one page statement gathered from the session's stream: SQLite hands streamed
// texts over as they are stored, where a whole result repairs the ones that are not UTF-8, and an
// export keeps the stored bytes.
class GatheredPage final : public RowSink {
public:
    Result<void, Error> columns(const std::vector<ResultColumn> &columns) override
    {
        result.columns = columns;
        return {};
    }
    Result<void, Error> rows(const ResultRows &rows) override
    {
        for (const auto &row : rows) {
            result.rows.beginRow(row.size());
            for (const DBValue &cell : row)
                result.rows.append(cell);
        }
        return {};
    }
    QueryResult result;
};

// A run of page statements: `next` builds the statement after the given page (none for the
// first) and says when the relation is done by answering nothing.
using NextStatement = std::function<std::optional<std::string>(const QueryResult *previous)>;

Result<void, ExportError> readStatements(SQLSession &session, std::size_t skipped, std::int64_t batchSize,
                                         ExportProgress &progress, const NextStatement &next,
                                         const PageHandler &handler)
{
    auto read = [&session](const std::string &sql) -> Result<QueryResult, ExportError> {
        if (session.dialect().flavor == SQLFlavor::sqlite) {
            GatheredPage gathered;
            auto streamed = session.executeStreaming(sql, gathered);
            if (!streamed)
                return unexpected(failure(streamed.error().text()));
            return std::move(gathered.result);
        }
        auto page = session.execute(sql, std::nullopt);
        if (!page)
            return unexpected(failure(page.error().text()));
        return std::move(page).value();
    };
    std::optional<std::string> sql = next(nullptr);
    if (!sql)
        return {};
    auto page = read(*sql);
    if (!page)
        return unexpected(std::move(page).error());
    const std::vector<std::string> columns = resultNames(*page, skipped);
    for (bool first = true;; first = false) {
        // The next page is asked for while this one is written, so that the server and the
        // writer work at the same time; at most two pages are held.
        std::future<Result<QueryResult, ExportError>> ahead;
        if (std::int64_t(page->rows.size()) >= batchSize)
            if ((sql = next(&*page)))
                ahead = std::async(std::launch::async, read, *sql);
        Result<void, ExportError> handled;
        if (!page->rows.empty() || first)
            handled = handOver(*page, columns, skipped, handler);
        if (!ahead.valid())
            return handled;
        auto following = ahead.get();
        if (!handled)
            return handled;
        if (progress.isCancelled())
            return unexpected(ExportError::cancellation());
        if (!following)
            return unexpected(std::move(following).error());
        page = std::move(following);
    }
}

// The statement of the whole relation, in key order when it has a key.
std::string wholeRelation(const SQLDialect &dialect, const DBObjectRef &table, const std::vector<std::string> &key,
                          const std::vector<std::string> &columns)
{
    std::string sql = "SELECT " + dialect.selectList(columns) + " FROM " + dialect.qualifiedName(table);
    for (std::size_t i = 0; i < key.size(); ++i)
        sql += (i == 0 ? " ORDER BY " : ", ") + dialect.quoteIdentifier(key[i]);
    return sql;
}

// PostgreSQL: one server-side cursor, fetched a page at a time. Outside a transaction it runs in
// a read-only snapshot of its own; inside one (a safety copy on the user's session) it stays in
// that transaction and leaves it open.
Result<void, ExportError> readThroughCursor(SQLSession &session, const DBObjectRef &table,
                                            const std::vector<std::string> &key,
                                            const std::vector<std::string> &columns, std::int64_t batchSize,
                                            ExportProgress &progress, const PageHandler &handler,
                                            const std::function<Result<void, ExportError>()> &checkCount)
{
    const std::string cursor = "pelmar_export_rows";
    const bool ownTransaction = !session.isInTransaction().value_or(false);
    auto run = [&](const std::string &sql) -> Result<void, ExportError> {
        auto done = session.execute(sql, std::nullopt);
        if (!done)
            return unexpected(failure(done.error().text()));
        return {};
    };
    if (ownTransaction)
        if (auto begun = run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun)
            return begun;
    auto read = [&]() -> Result<void, ExportError> {
        if (auto declared = run("DECLARE " + cursor + " NO SCROLL CURSOR FOR " +
                                wholeRelation(session.dialect(), table, key, columns));
            !declared)
            return declared;
        const std::string fetch = "FETCH FORWARD " + std::to_string(batchSize) + " FROM " + cursor;
        if (auto pages = readStatements(
                session, 0, batchSize, progress, [&](const QueryResult *) { return std::optional(fetch); }, handler);
            !pages)
            return pages;
        if (auto closed = run("CLOSE " + cursor); !closed)
            return closed;
        // Counted in the same snapshot as the rows were read.
        return checkCount();
    };
    auto done = read();
    if (ownTransaction) {
        if (!done) {
            (void)session.execute("ROLLBACK", std::nullopt);
            return done;
        }
        return run("COMMIT");
    }
    if (!done)
        (void)session.execute("CLOSE " + cursor, std::nullopt);
    return done;
}

// The relation's count() on the server.
Result<std::int64_t, ExportError> countRows(SQLSession &session, const DBObjectRef &table)
{
    auto counted = session.execute(session.dialect().countStatement(table, {}, std::nullopt), 1);
    if (!counted)
        return unexpected(failure({"Impossibile contare le righe di " + table.name +
                                       " per verificare che l'esportazione le abbia lette tutte.",
                                   errorMessage(counted.error().text()),
                                   {}}));
    if (!counted->rows.empty() && !counted->rows.front().empty())
        if (const auto text = counted->rows.front()[0].stringValue()) {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
            if (error == std::errc() && end == text->data() + text->size())
                return value;
        }
    return unexpected(failure({"Il server non ha dato il numero di righe di " + table.name +
                                   ": impossibile verificare che l'esportazione le abbia lette tutte.",
                               {},
                               {}}));
}

// The rows handed over against the server's count() once they are read: a read that skipped or
// repeated rows is a failure, never a file that looks complete. Where the read has no snapshot
// of its own, `before` is the count before it: a table written meanwhile may then hand over
// any number between the two counts, and is said to have changed.
Result<bool, ExportError> checkRowCount(SQLSession &session, const DBObjectRef &table, std::int64_t handed,
                                        std::optional<std::int64_t> before)
{
    auto after = countRows(session, table);
    if (!after)
        return unexpected(std::move(after).error());
    const bool changed = before && *before != *after;
    if (handed == *after || (changed && handed >= std::min(*before, *after) && handed <= std::max(*before, *after)))
        return changed;
    std::string counted = std::to_string(*after);
    if (changed)
        counted += " (" + std::to_string(*before) + " quando è iniziata)";
    return unexpected(failure(
        {"L'esportazione di " + table.name + " ha letto " + std::to_string(handed) + " righe, ma il server ne conta " +
             counted + ".",
         "Il file non sarebbe una copia completa della tabella: è stato eliminato.",
         "Se la tabella cambia mentre viene esportata, ripeti l'esportazione quando nessuno vi scrive."}));
}

// MySQL without a key: one HANDLER scan, a page at a time from where the last one stopped, so
// that no row is read twice or skipped; its rows hold the invisible columns too. Nothing when the server refuses it for
// the table (a partitioned one), before any row: the caller reads that table another way.
std::optional<Result<void, ExportError>> readThroughHandler(SQLSession &session, const DBObjectRef &table,
                                                            std::int64_t batchSize, ExportProgress &progress,
                                                            const PageHandler &handler)
{
    const std::string name = "pelmar_export_rows";
    if (!session.execute("HANDLER " + session.dialect().qualifiedName(table) + " OPEN AS " + name, std::nullopt))
        return std::nullopt;
    const std::string limit = " LIMIT " + std::to_string(batchSize);
    auto read = readStatements(session, 0, batchSize, progress, [&](const QueryResult *previous) {
        return std::optional("HANDLER " + name + (previous ? " READ NEXT" : " READ FIRST") + limit);
    }, handler);
    (void)session.execute("HANDLER " + name + " CLOSE", std::nullopt);
    return std::optional(std::move(read));
}

// One statement whose rows reach the handler as the session receives them: for relations with
// nothing to page on (MySQL views) on sessions that stream, so that memory stays at a page.
class PageSink final : public RowSink {
public:
    PageSink(const PageHandler &handler, ExportProgress &progress) : m_handler(handler), m_progress(progress) {}

    Result<void, Error> columns(const std::vector<ResultColumn> &columns) override
    {
        // A relation's read brings one row set: a second one is no part of the table.
        if (std::exchange(m_named, true))
            return stop(failure({"La lettura della tabella ha restituito più di un insieme di righe.", {}, {}}));
        for (const auto &column : columns)
            m_names.push_back(column.name);
        return {};
    }
    Result<void, Error> rows(const ResultRows &rows) override
    {
        if (m_progress.isCancelled())
            return stop(ExportError::cancellation());
        TablePage page{m_names, {}};
        page.rows.reserve(rows.size());
        for (const auto &row : rows)
            page.rows.push_back(row);
        if (auto handled = m_handler(page); !handled)
            return stop(std::move(handled).error());
        m_handed = true;
        return {};
    }

    // The stream's end: the handler's or the cancel's failure first, then the statement's; a
    // relation without rows is handed over once, empty.
    Result<void, ExportError> finish(const SessionResult<QueryResult> &statement)
    {
        if (m_failure)
            return unexpected(*m_failure);
        if (!statement)
            return unexpected(failure(statement.error().text()));
        if (m_handed)
            return {};
        if (m_names.empty())
            m_names = resultNames(*statement, 0);
        return m_handler(TablePage{m_names, {}});
    }

private:
    Result<void, Error> stop(ExportError error)
    {
        m_failure = error;
        return unexpected(Error(error.message));
    }

    const PageHandler &m_handler;
    ExportProgress &m_progress;
    std::vector<std::string> m_names;
    std::optional<ExportError> m_failure;
    bool m_handed = false;
    bool m_named = false;
};

// The name under which SQLite shows a table's rowid, unless a column of the table has taken all
// three.
std::optional<std::string> rowidAlias(const TableStructure &structure)
{
    for (const char *alias : {"_rowid_", "rowid", "oid"}) {
        const bool taken = std::any_of(structure.columns.begin(), structure.columns.end(), [&](const ColumnInfo &c) {
            return asciiLowercased(c.name) == alias;
        });
        if (!taken)
            return std::string(alias);
    }
    return std::nullopt;
}

// The column names of a relation, from a statement that reads none of its rows.
Result<std::vector<std::string>, ExportError> relationColumns(SQLSession &session, const DBObjectRef &table,
                                                              const std::vector<std::string> &named)
{
    auto probe =
        session.execute(session.dialect().selectPage(table, {}, "1 = 0", {}, 1, 0, std::nullopt, named), std::nullopt);
    if (!probe)
        return unexpected(failure(probe.error().text()));
    return resultNames(*probe, 0);
}

// Every column, compared by its bytes where the engine's collation could call two values equal:
// an order in which only identical rows tie, so that offset pages neither repeat nor skip.
std::vector<std::string> totalOrder(const SQLDialect &dialect, const std::vector<std::string> &columns)
{
    std::vector<std::string> order;
    for (const std::string &column : columns) {
        const std::string quoted = dialect.quoteIdentifier(column);
        switch (dialect.flavor) {
        case SQLFlavor::mysql: order.push_back("CAST(" + quoted + " AS BINARY)"); break;
        case SQLFlavor::sqlite: order.push_back(quoted + " COLLATE BINARY"); break;
        default: order.push_back(quoted); break;
        }
    }
    return order;
}

// The key the engine keeps unique, in its index's order, which the server can read it in without
// sorting; the columns' table order when the catalogue names no such index.
std::vector<std::string> keyInIndexOrder(const TableStructure &structure, DatabaseEngine engine)
{
    std::vector<std::string> key = uniqueKeyColumns(structure, engine);
    for (const IndexInfo &index : structure.indexes) {
        if (index.columns.size() != key.size())
            continue;
        if (std::is_permutation(index.columns.begin(), index.columns.end(), key.begin()))
            return index.columns;
    }
    return key;
}

// Every row once, by the first way the engine and the relation allow; `checkCount` runs once the
// rows are read (inside the read's snapshot where it has one).
Result<void, ExportError> readRelation(SQLSession &session, const DBObjectRef &table, const TableStructure &structure,
                                       std::int64_t batchSize, ExportProgress &progress, const PageHandler &handler,
                                       const std::function<Result<void, ExportError>()> &checkCount)
{
    const SQLDialect dialect = session.dialect();
    const DatabaseEngine engine = session.engine();
    const std::vector<std::string> key = keyInIndexOrder(structure, engine);
    // The columns named wherever `*` would leave some out, as the table tab reads them.
    const std::vector<std::string> named = namedReadColumns(&structure, dialect.flavor);
    const std::string list = dialect.selectList(named);
    const auto checked = [&](Result<void, ExportError> read) {
        if (!read)
            return read;
        return checkCount();
    };

    // The engines of PostgreSQL's protocol read through its cursors; DuckDB and Snowflake speak
    // its SQL without them.
    if (engine == DatabaseEngine::postgresql || engine == DatabaseEngine::cockroachdb ||
        engine == DatabaseEngine::redshift)
        return readThroughCursor(session, table, key, named, batchSize, progress, handler, checkCount);

    // ClickHouse keeps no key unique and Cassandra pages one statement itself: one statement,
    // its rows handed on as they arrive (ClickHouse's reply keeps the stored bytes of its strings).
    if (dialect.flavor == SQLFlavor::clickhouse || dialect.flavor == SQLFlavor::cql) {
        PageSink sink(handler, progress);
        return checked(sink.finish(session.executeStreaming("SELECT * FROM " + dialect.qualifiedName(table), sink)));
    }

    if (!key.empty()) {
        return checked(readStatements(session, 0, batchSize, progress, [&](const QueryResult *previous) {
            std::vector<KeysetBound> after;
            if (previous) {
                const ResultRow last = previous->rows[previous->rows.size() - 1];
                for (const std::string &column : key) {
                    const auto index = previous->columnIndex(column);
                    // A key that the result does not show, or a NULL in it, leaves no bound.
                    if (!index || *index >= last.size() || last[*index].isNull())
                        return std::optional<std::string>();
                    after.push_back(keysetBoundAfter(column, last[*index], previous->columns[*index]));
                }
            }
            return std::optional(dialect.selectAfterKey(table, key, after, batchSize, named));
        }, handler));
    }

    // SQLite's rowid under whichever of its names no column has taken; DuckDB's unless one has.
    std::optional<std::string> identity;
    if (dialect.flavor == SQLFlavor::sqlite && table.kind == DBObjectKind::table)
        identity = rowidAlias(structure);
    else if (engine == DatabaseEngine::duckdb)
        identity = rowIdentity(structure, engine, table.kind);
    if (identity && !structure.columns.empty()) {
        // The rowid travels as an extra first column that no page hands on.
        const std::string rowid = dialect.quoteIdentifier(*identity);
        const std::string select = "SELECT " + rowid + ", * FROM " + dialect.qualifiedName(table);
        return checked(readStatements(session, 1, batchSize, progress, [&](const QueryResult *previous) {
            std::string sql = select;
            if (previous) {
                const ResultRow last = previous->rows[previous->rows.size() - 1];
                if (last.empty() || !last[0].isNumber())
                    return std::optional<std::string>();
                sql += " WHERE " + rowid + " > " + std::string(last[0].payload());
            }
            return std::optional(sql + " ORDER BY " + rowid + " LIMIT " + std::to_string(batchSize));
        }, handler));
    }

    if (dialect.flavor == SQLFlavor::mysql && table.kind == DBObjectKind::table)
        if (auto read = readThroughHandler(session, table, batchSize, progress, handler))
            return checked(std::move(*read));

    if (dialect.flavor == SQLFlavor::mysql) {
        PageSink sink(handler, progress);
        return checked(
            sink.finish(session.executeStreaming("SELECT " + list + " FROM " + dialect.qualifiedName(table), sink)));
    }

    auto columns = relationColumns(session, table, named);
    if (!columns)
        return unexpected(std::move(columns).error());
    const std::vector<std::string> sorted = totalOrder(dialect, *columns);
    std::string orderBy;
    for (std::size_t i = 0; i < sorted.size(); ++i)
        orderBy += (i == 0 ? " ORDER BY " : ", ") + sorted[i];
    std::int64_t offset = 0;
    return checked(readStatements(session, 0, batchSize, progress, [&](const QueryResult *previous) {
        if (previous)
            offset += std::int64_t(previous->rows.size());
        std::string sql = "SELECT " + list + " FROM " + dialect.qualifiedName(table) + orderBy;
        if (dialect.flavor == SQLFlavor::sqlserver)
            sql += (orderBy.empty() ? " ORDER BY (SELECT NULL)" : "") + std::string(" OFFSET ") +
                   std::to_string(offset) + " ROWS FETCH NEXT " + std::to_string(batchSize) + " ROWS ONLY";
        else
            sql += " LIMIT " + std::to_string(batchSize) + " OFFSET " + std::to_string(offset);
        return std::optional(sql);
    }, handler));
}

} // namespace

Result<PagesRead, ExportError> forEachTablePage(SQLSession &session, const DBObjectRef &table,
                                                const TableStructure &structure, std::int64_t batchSize,
                                                ExportProgress &progress, const PageHandler &handler)
{
    if (progress.isCancelled())
        return unexpected(ExportError::cancellation());
    // A PostgreSQL cursor of its own transaction reads and counts in one snapshot; every other
    // read sees what others write while it goes on.
    const DatabaseEngine engine = session.engine();
    const bool snapshot = (engine == DatabaseEngine::postgresql || engine == DatabaseEngine::cockroachdb ||
                           engine == DatabaseEngine::redshift) &&
                          !session.isInTransaction().value_or(false);
    std::optional<std::int64_t> before;
    if (!snapshot) {
        auto counted = countRows(session, table);
        if (!counted)
            return unexpected(std::move(counted).error());
        before = *counted;
    }
    std::int64_t handed = 0;
    const PageHandler counting = [&](const TablePage &page) {
        handed += std::int64_t(page.rows.size());
        return handler(page);
    };
    PagesRead read;
    auto done = readRelation(session, table, structure, batchSize, progress, counting,
                             [&]() -> Result<void, ExportError> {
                                 auto checked = checkRowCount(session, table, handed, before);
                                 if (!checked)
                                     return unexpected(std::move(checked).error());
                                 read.changedWhileRead = *checked;
                                 return {};
                             });
    if (!done)
        return unexpected(std::move(done).error());
    return read;
}

} // namespace pelmar
