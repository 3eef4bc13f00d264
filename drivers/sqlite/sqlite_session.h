// SQLiteSession: the SQL session of an SQLite database file on the system library. Its work runs
// one operation at a time in arrival order (its private serial queue); cancel() alone comes from
// any thread and interrupts the running statement. The catalogue questions go to SQLiteCatalog
// with the session's own query runner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/session/sql_session.h"
#include "drivers/connect/connect_parameters.h"
#include "drivers/sqlite/sqlite_catalog.h"
#include "drivers/sqlite/sqlite_handle.h"

namespace pelmar {

class SQLiteSession final : public SQLSession {
public:
    // Needs a file path (":memory:" included) of a database that exists: nothing is created.
    static SessionResult<std::shared_ptr<SQLiteSession>> open(const ConnectParameters &parameters);

    // Closes the connection when close() has not.
    ~SQLiteSession() override = default;

    // DatabaseSession
    DatabaseEngine engine() const override { return DatabaseEngine::sqlite; }
    std::string serverVersion() override;
    SessionResult<void> ping() override;
    void close() override;

    // SQLSession
    SQLDialect dialect() const override { return SQLDialect(SQLFlavor::sqlite, false); }
    bool hasSchemas() const override { return false; }
    const SQLAdminSupport &admin() const override { return m_admin; }
    SessionResult<std::vector<std::string>> databases() override;
    std::string currentDatabase() override { return m_name; }
    SessionResult<void> useDatabase(const std::string &database) override;
    SessionResult<std::vector<std::string>> schemas() override;
    std::optional<std::string> defaultSchema() override { return "main"; }
    SessionResult<std::vector<DBObject>> objects(const std::optional<std::string> &schema) override;
    SessionResult<TableStructure> structure(const DBObjectRef &object) override;
    SessionResult<std::string> definition(const DBObjectRef &object) override;
    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The rows go to the sink in batches as they are stepped, texts with the bytes they were
    // stored with.
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) override;
    SessionResult<QueryResult> executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                         std::optional<std::size_t> maxRows, StatementStop &stop,
                                                         bool readOnlyForm) override;
    // The stop is armed inside the operation's turn: asked while the statement waits behind another
    // one, it interrupts nothing and the statement is not run.
    SessionResult<QueryResult> executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                StatementStop &stop) override;
    // With the connection's query_only switch on, which refuses every write, and then as it was.
    SessionResult<QueryResult> executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The stop is armed inside the operation's turn, around the statement alone.
    SessionResult<QueryResult> executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop) override;
    void cancel() override;
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next,
                                          const StatementCheck &each) override;
    TransactionSupport transactionSupport() const override { return TransactionSupport::checked; }
    std::optional<bool> isInTransaction() override;

    // Every row of one statement as optional texts (NULL absent): the catalogue's query runner.
    SessionResult<CatalogRows> queryRows(const std::string &sql);

    const std::string &path() const { return m_path; }

private:
    SQLiteSession(std::unique_ptr<SQLiteHandle> handle, std::string path);

    // Waits for this caller's place in the arrival order and holds it for one operation.
    class Turn {
    public:
        explicit Turn(SQLiteSession &session);
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;

    private:
        SQLiteSession &m_session;
    };

    // `sink`, when given, takes the rows as they arrive.
    SessionResult<QueryResult> readOnly(std::string_view sql, std::optional<std::size_t> maxRows, StatementStop *stop,
                                        RowSink *sink = nullptr);
    SessionResult<QueryResult> run(std::string_view sql, std::optional<std::int64_t> maxRows,
                                   RowSinkFeed *feed = nullptr);
    SessionResult<CatalogRows> rowsOf(const std::string &sql);
    SQLiteCatalog catalog() const { return SQLiteCatalog(m_name, false, dialect()); }
    CatalogQueryRunner<SessionError> runner();

    std::unique_ptr<SQLiteHandle> m_handle; // the object lives as long as the session
    const std::string m_path;
    const std::string m_name; // the file's last path component
    const SQLAdminSupport m_admin;

    std::mutex m_turnMutex;
    std::condition_variable m_turnCv;
    std::uint64_t m_nextTicket = 0;
    std::uint64_t m_serving = 0;
};

} // namespace pelmar
