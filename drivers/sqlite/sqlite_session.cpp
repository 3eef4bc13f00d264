// SQLiteSession: opening, the serial order of operations, statements, batches and the catalogue.
#include "drivers/sqlite/sqlite_session.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "drivers/sqlite/sqlite_statement.h"

namespace pelmar {

namespace {

constexpr const char *memoryPath = ":memory:";

std::string lastPathComponent(const std::string &path)
{
    if (path == memoryPath)
        return path;
    std::filesystem::path p(path);
    if (p.has_filename())
        return p.filename().string();
    // "folder/" names its folder.
    return p.parent_path().filename().string();
}

SessionError closedError()
{
    return ConnectionError::connectionClosed();
}

// The statement runner's cap for a caller's row limit.
std::optional<std::int64_t> rowCap(std::optional<std::size_t> maxRows)
{
    if (!maxRows)
        return std::nullopt;
    return std::int64_t(std::min<std::size_t>(*maxRows, std::size_t(INT64_MAX)));
}

} // namespace

SQLiteSession::Turn::Turn(SQLiteSession &session) : m_session(session)
{
    std::unique_lock lock(m_session.m_turnMutex);
    const std::uint64_t ticket = m_session.m_nextTicket++;
    m_session.m_turnCv.wait(lock, [&] { return m_session.m_serving == ticket; });
}

SQLiteSession::Turn::~Turn()
{
    // The library's autocommit state as this operation left it, published before the next one may begin.
    sqlite3 *db = m_session.m_handle->get();
    m_session.noteTransaction(db ? std::optional<bool>(sqlite3_get_autocommit(db) == 0) : std::nullopt);
    {
        std::lock_guard lock(m_session.m_turnMutex);
        ++m_session.m_serving;
    }
    m_session.m_turnCv.notify_all();
}

SQLiteSession::SQLiteSession(std::unique_ptr<SQLiteHandle> handle, std::string path)
    : m_handle(std::move(handle)), m_path(std::move(path)), m_name(lastPathComponent(m_path)),
      m_admin(sqliteAdminSupport())
{
    noteTransaction(false);
}

SessionResult<std::shared_ptr<SQLiteSession>> SQLiteSession::open(const ConnectParameters &parameters)
{
    const std::string path = parameters.filePath.value_or(std::string());
    if (path.empty())
        return unexpected(ConnectionError::unsupported("nessun file SQLite indicato"));
    if (path != memoryPath) {
        std::error_code error;
        if (!std::filesystem::exists(path, error))
            return unexpected(ConnectionError::unsupported(
                "Il file " + lastPathComponent(path) +
                " non c'è più: forse è stato spostato o cancellato. Sceglilo di nuovo nel modulo del database."));
    }
    auto handle = SQLiteHandle::open(path, parameters.readOnly);
    if (!handle)
        return unexpected(std::move(handle).error());
    return std::shared_ptr<SQLiteSession>(new SQLiteSession(std::move(handle).value(), path));
}

std::string SQLiteSession::serverVersion()
{
    return std::string("SQLite ") + sqlite3_libversion();
}

SessionResult<QueryResult> SQLiteSession::run(std::string_view sql, std::optional<std::int64_t> maxRows,
                                              RowSinkFeed *feed)
{
    if (m_handle->get() == nullptr)
        return unexpected(closedError());
    auto result = runSQLiteStatement(*m_handle, sql, maxRows, feed);
    if (!result)
        return unexpected(std::move(result).error());
    return std::move(result).value();
}

SessionResult<void> SQLiteSession::ping()
{
    Turn turn(*this);
    auto result = run("SELECT 1", 1);
    if (!result)
        return unexpected(std::move(result).error());
    return {};
}

void SQLiteSession::close()
{
    // Behind the running statement; a cancel racing this finds the handle gone and does nothing.
    Turn turn(*this);
    m_handle->close();
}

void SQLiteSession::cancel()
{
    m_handle->cancel();
}

SessionResult<QueryResult> SQLiteSession::execute(std::string_view sql, std::optional<std::size_t> maxRows)
{
    Turn turn(*this);
    return run(sql, rowCap(maxRows));
}

SessionResult<QueryResult> SQLiteSession::executeStreaming(std::string_view sql, RowSink &sink)
{
    Turn turn(*this);
    RowSinkFeed feed(sink);
    return feed.finish(run(sql, std::nullopt, &feed));
}

SessionResult<QueryResult> SQLiteSession::executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                           StatementStop &stop)
{
    Turn turn(*this);
    if (!stop.arm([handle = m_handle.get()] { handle->cancel(); }))
        return unexpected(SessionError(statementStoppedError()));
    auto answer = run(sql, rowCap(maxRows));
    stop.disarm();
    return answer;
}

SessionResult<QueryResult> SQLiteSession::executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return readOnly(sql, maxRows, nullptr);
}

SessionResult<QueryResult>
SQLiteSession::executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows, StatementStop &stop)
{
    return readOnly(sql, maxRows, &stop);
}

SessionResult<QueryResult> SQLiteSession::executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                                    std::optional<std::size_t> maxRows,
                                                                    StatementStop &stop, bool readOnlyForm)
{
    if (readOnlyForm)
        return readOnly(sql, maxRows, &stop, &sink);
    Turn turn(*this);
    if (!stop.arm([handle = m_handle.get()] { handle->cancel(); }))
        return unexpected(SessionError(statementStoppedError()));
    RowSinkFeed feed(sink);
    auto answer = feed.finish(run(sql, rowCap(maxRows), &feed));
    stop.disarm();
    return answer;
}

SessionResult<QueryResult> SQLiteSession::readOnly(std::string_view sql, std::optional<std::size_t> maxRows,
                                                   StatementStop *stop, RowSink *sink)
{
    // One turn from the switch on to the switch back: no other operation runs while it is on,
    // nor sees it as the connection's own setting.
    Turn turn(*this);
    if (stop && stop->isRequested())
        return unexpected(SessionError(statementStoppedError()));
    auto before = run("PRAGMA query_only", 1);
    if (!before)
        return unexpected(std::move(before).error());
    const bool wasOn =
        !before->rows.empty() && !before->rows[0].empty() && before->rows[0][0].stringValue().value_or("0") != "0";
    if (!wasOn)
        if (auto on = run("PRAGMA query_only = 1", 0); !on)
            return unexpected(std::move(on).error());
    const std::optional<std::int64_t> cap = rowCap(maxRows);
    // Armed inside the turn, the stop can interrupt this statement only.
    SessionResult<QueryResult> answer = unexpected(SessionError(statementStoppedError()));
    if (!stop || stop->arm([handle = m_handle.get()] { handle->cancel(); })) {
        if (sink) {
            RowSinkFeed feed(*sink);
            answer = feed.finish(run(sql, cap, &feed));
        } else {
            answer = run(sql, cap);
        }
        if (stop)
            stop->disarm();
    }
    if (!wasOn)
        (void)run("PRAGMA query_only = 0", 0);
    return answer;
}

SessionResult<void> SQLiteSession::executeAtomicallyFrom(const StatementSource &next, const StatementCheck &each)
{
    Turn turn(*this);
    if (m_handle->get() == nullptr)
        return unexpected(closedError());
    // Each statement's whole result reaches the check: a check reads the rows it is given.
    return runInTransaction([this](std::string_view sql) { return run(sql, std::nullopt); }, next, each);
}

std::optional<bool> SQLiteSession::isInTransaction()
{
    Turn turn(*this);
    sqlite3 *db = m_handle->get();
    if (db == nullptr)
        return std::nullopt;
    return sqlite3_get_autocommit(db) == 0;
}

SessionResult<CatalogRows> SQLiteSession::rowsOf(const std::string &sql)
{
    auto result = run(sql, std::nullopt);
    if (!result)
        return unexpected(std::move(result).error());
    CatalogRows rows;
    rows.reserve(result->rows.size());
    for (const ResultRow &row : result->rows) {
        CatalogRow cells;
        cells.reserve(row.size());
        for (const DBValue &value : row)
            cells.push_back(value.stringValue());
        rows.push_back(std::move(cells));
    }
    return rows;
}

SessionResult<CatalogRows> SQLiteSession::queryRows(const std::string &sql)
{
    Turn turn(*this);
    return rowsOf(sql);
}

CatalogQueryRunner<SessionError> SQLiteSession::runner()
{
    // Called with the turn held: the catalogue's statements run inside one operation.
    return [this](const std::string &sql) { return rowsOf(sql); };
}

SessionResult<std::vector<std::string>> SQLiteSession::databases()
{
    return std::vector<std::string>{m_name};
}

SessionResult<void> SQLiteSession::useDatabase(const std::string &)
{
    return {};
}

SessionResult<std::vector<std::string>> SQLiteSession::schemas()
{
    return std::vector<std::string>{};
}

SessionResult<std::vector<DBObject>> SQLiteSession::objects(const std::optional<std::string> &)
{
    Turn turn(*this);
    return catalog().objects(runner());
}

SessionResult<TableStructure> SQLiteSession::structure(const DBObjectRef &object)
{
    Turn turn(*this);
    return catalog().structure(runner(), object.name, object.kind);
}

SessionResult<std::string> SQLiteSession::definition(const DBObjectRef &object)
{
    Turn turn(*this);
    return catalog().definition(runner(), object.name, object.kind);
}

} // namespace pelmar
