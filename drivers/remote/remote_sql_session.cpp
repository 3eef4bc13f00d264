// The session over an executor and a catalogue.
#include "drivers/remote/remote_sql_session.h"

#include <chrono>

#include <fmt/format.h>

#include "core/sql/engine_flavor.h"

namespace pelmar {

namespace {

SQLDialect dialectFor(DatabaseEngine engine)
{
    if (engine == DatabaseEngine::snowflake)
        return SQLDialect(SQLFlavor::postgresql, true);
    return SQLDialect(sqlFlavor(engine).value_or(SQLFlavor::postgresql));
}

// The statement's result with the time it took.
template <typename Run> SessionResult<QueryResult> measured(Run run)
{
    const auto start = std::chrono::steady_clock::now();
    auto result = run();
    if (result)
        result->duration = std::chrono::steady_clock::now() - start;
    return result;
}

} // namespace

RemoteSQLSession::RemoteSQLSession(DatabaseEngine engine, std::shared_ptr<SQLExecutor> executor,
                                   std::shared_ptr<const SQLCatalog> catalog, std::string database,
                                   SQLAdminSupport admin)
    : m_engine(engine), m_dialect(dialectFor(engine)), m_hasSchemas(catalog->hasSchemas()), m_admin(std::move(admin)),
      m_transactionSupport(executor->transactionSupport()), m_executor(std::move(executor)),
      m_catalog(std::move(catalog)), m_database(std::move(database))
{
    noteTransaction(m_executor->isInTransaction());
}

QueryRunner RemoteSQLSession::catalogueRunner() const
{
    const std::chrono::milliseconds timeout = m_catalogueTimeout.load();
    const auto until = StopDeadlines::Clock::now() + timeout;
    const std::shared_ptr<CatalogueStops> stops = m_catalogueStops;
    const std::uint64_t stoppedBefore = [&] {
        std::lock_guard lock(stops->lock);
        return stops->stopped;
    }();
    return [executor = m_executor, deadlines = m_deadlines, until, timeout, stops,
            stoppedBefore](const std::string &sql) -> SessionResult<QueryRows> {
        const auto late = [&] {
            return unexpected(SessionError(
                Error(fmt::format("Il server non ha completato la lettura del catalogo entro {} s: la lettura è stata "
                                  "interrotta. Riprova più tardi.",
                                  std::chrono::ceil<std::chrono::seconds>(timeout).count()))));
        };
        if (StopDeadlines::Clock::now() >= until)
            return late();
        const auto stop = std::make_shared<StatementStop>();
        // Known to the user's Stop before it is sent; a Stop since the operation began ends it here.
        bool stoppedByUser = false;
        {
            std::lock_guard lock(stops->lock);
            stoppedByUser = stops->stopped != stoppedBefore;
            if (!stoppedByUser)
                stops->running.insert(stop);
        }
        if (stoppedByUser)
            return unexpected(SessionError(Error(catalogueReadStoppedText)));
        const std::uint64_t ticket = deadlines->watch(stop, until);
        auto result = executor->executeBounded(sql, ReadBounds{catalogueRowCap, catalogueByteCap}, *stop);
        const bool timedOut = deadlines->release(ticket);
        {
            std::lock_guard lock(stops->lock);
            stops->running.erase(stop);
            stoppedByUser = stops->stopped != stoppedBefore;
        }
        if (!result && stoppedByUser)
            return unexpected(SessionError(Error(catalogueReadStoppedText)));
        if (!result)
            return timedOut ? late() : unexpected(result.error());
        // A server that answers without end is cut at a cap, and the read fails saying so.
        if (result->isTruncated)
            return unexpected(SessionError(Error(
                result->rows.size() >= catalogueRowCap
                    ? fmt::format("Il server ha risposto alla lettura del catalogo con più di {} righe: la lettura è "
                                  "stata interrotta.",
                                  catalogueRowCap)
                    : fmt::format("Il server ha risposto alla lettura del catalogo con più di {} MiB: la lettura è "
                                  "stata interrotta.",
                                  catalogueByteCap >> 20))));
        QueryRows rows;
        rows.reserve(result->rows.size());
        for (const auto row : result->rows) {
            auto &texts = rows.emplace_back();
            texts.reserve(row.size());
            // A name is the server's bytes (ClickHouse's may not be UTF-8), never a display of them:
            // each statement built from it then addresses that very object.
            for (const auto &cell : row)
                texts.push_back(cell.kind() == DBValueKind::bytes ? std::optional<std::string>(cell.payload())
                                                                  : cell.stringValue());
        }
        return rows;
    };
}

void RemoteSQLSession::stopCatalogueReads()
{
    std::vector<std::shared_ptr<StatementStop>> running;
    {
        std::lock_guard lock(m_catalogueStops->lock);
        ++m_catalogueStops->stopped;
        running.assign(m_catalogueStops->running.begin(), m_catalogueStops->running.end());
    }
    // Each stop reaches its own statement alone, also while the server stalls.
    for (const auto &stop : running)
        stop->request();
}

SessionResult<void> RemoteSQLSession::ping()
{
    return m_executor->ping();
}

SessionResult<std::vector<std::string>> RemoteSQLSession::databases()
{
    return m_catalog->databases(catalogueRunner());
}

std::string RemoteSQLSession::currentDatabase()
{
    std::lock_guard lock(m_databaseLock);
    return m_database;
}

SessionResult<void> RemoteSQLSession::useDatabase(const std::string &database)
{
    auto used = published(m_executor->useDatabase(database));
    if (!used)
        return used;
    std::lock_guard lock(m_databaseLock);
    m_database = database;
    return {};
}

SessionResult<std::vector<std::string>> RemoteSQLSession::schemas()
{
    return m_catalog->schemas(catalogueRunner(), currentDatabase());
}

std::optional<std::string> RemoteSQLSession::defaultSchema()
{
    return m_catalog->defaultSchema(currentDatabase());
}

SessionResult<std::vector<DBObject>> RemoteSQLSession::objects(const std::optional<std::string> &schema)
{
    return m_catalog->objects(catalogueRunner(), currentDatabase(), schema);
}

SessionResult<TableStructure> RemoteSQLSession::structure(const DBObjectRef &object)
{
    return m_catalog->structure(catalogueRunner(), currentDatabase(), object);
}

SessionResult<std::string> RemoteSQLSession::definition(const DBObjectRef &object)
{
    return m_catalog->definition(catalogueRunner(), currentDatabase(), object);
}

SessionResult<QueryResult> RemoteSQLSession::execute(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return published(measured([&] { return m_executor->execute(sql, maxRows); }));
}

SessionResult<QueryResult> RemoteSQLSession::executeStreaming(std::string_view sql, RowSink &sink)
{
    return published(measured([&] { return m_executor->executeStreaming(sql, sink); }));
}

SessionResult<QueryResult> RemoteSQLSession::executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                                       std::optional<std::size_t> maxRows,
                                                                       StatementStop &stop, bool readOnly)
{
    return published(
        measured([&] { return m_executor->executeStreamingStoppable(sql, sink, maxRows, stop, readOnly); }));
}

SessionResult<QueryResult> RemoteSQLSession::executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return published(measured([&] { return m_executor->executeReadOnly(sql, maxRows); }));
}

SessionResult<QueryResult> RemoteSQLSession::executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                              StatementStop &stop)
{
    return published(measured([&] { return m_executor->executeStoppable(sql, maxRows, stop); }));
}

SessionResult<QueryResult> RemoteSQLSession::executeReadOnlyStoppable(std::string_view sql,
                                                                      std::optional<std::size_t> maxRows,
                                                                      StatementStop &stop)
{
    return published(measured([&] { return m_executor->executeReadOnlyStoppable(sql, maxRows, stop); }));
}

SessionResult<void> RemoteSQLSession::executeAtomicallyFrom(const StatementSource &next, const StatementCheck &each)
{
    return published(m_executor->executeAtomicallyFrom(next, each));
}

} // namespace pelmar
