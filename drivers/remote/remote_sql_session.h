// RemoteSQLSession: the SQL session of the engines built from a statement executor and a
// catalogue. It keeps the current database, measures each statement's duration and answers every
// operation by one call to the executor or the catalogue; no error is translated.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "core/library/database_engine.h"
#include "core/session/sql_session.h"
#include "drivers/remote/sql_executor.h"
#include "drivers/remote/stop_deadlines.h"

namespace pelmar {

class RemoteSQLSession final : public SQLSession {
public:
    RemoteSQLSession(DatabaseEngine engine, std::shared_ptr<SQLExecutor> executor,
                     std::shared_ptr<const SQLCatalog> catalog, std::string database, SQLAdminSupport admin = {});

    DatabaseEngine engine() const override { return m_engine; }
    std::string serverVersion() override { return m_executor->serverVersion(); }
    SessionResult<void> ping() override;
    void close() override { m_executor->close(); }

    SQLDialect dialect() const override { return m_dialect; }
    bool hasSchemas() const override { return m_hasSchemas; }
    const SQLAdminSupport &admin() const override { return m_admin; }
    SessionResult<std::vector<std::string>> databases() override;
    std::string currentDatabase() override;
    SessionResult<void> useDatabase(const std::string &database) override;
    SessionResult<std::vector<std::string>> schemas() override;
    std::optional<std::string> defaultSchema() override;
    SessionResult<std::vector<DBObject>> objects(const std::optional<std::string> &schema) override;
    SessionResult<TableStructure> structure(const DBObjectRef &object) override;
    SessionResult<std::string> definition(const DBObjectRef &object) override;
    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override;
    SessionResult<QueryResult> executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows) override;
    SessionResult<QueryResult> executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                StatementStop &stop) override;
    SessionResult<QueryResult> executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop) override;
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) override;
    SessionResult<QueryResult> executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                         std::optional<std::size_t> maxRows, StatementStop &stop,
                                                         bool readOnly) override;
    void cancel() override { m_executor->cancel(); }
    void stopCatalogueReads() override;
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next, const StatementCheck &each) override;
    TransactionSupport transactionSupport() const override { return m_transactionSupport; }
    std::optional<bool> isInTransaction() override { return m_executor->isInTransaction(); }

    // A catalogue operation's statements get at most catalogueRowCap rows and catalogueByteCap
    // bytes of reply each (a larger answer is a failure), and all together catalogueTimeout:
    // then the statement running is stopped and the read fails saying so.
    static constexpr std::size_t catalogueRowCap = 200000;
    static constexpr std::size_t catalogueByteCap = std::size_t(64) << 20;
    static constexpr std::chrono::seconds catalogueTimeout{30};
    // Shortens catalogueTimeout, for a session whose reads must give up sooner.
    void setCatalogueTimeout(std::chrono::milliseconds timeout) { m_catalogueTimeout = timeout; }

private:
    // `outcome` of a call that may have opened or ended a transaction, once the state the executor
    // then reports is published for seenTransaction().
    template <typename Outcome> Outcome published(Outcome outcome)
    {
        noteTransaction(m_executor->isInTransaction());
        return outcome;
    }
    // The runner of one catalogue operation, its time counted from now; cells as plain text.
    QueryRunner catalogueRunner() const;

    const DatabaseEngine m_engine;
    const SQLDialect m_dialect;
    const bool m_hasSchemas;
    const SQLAdminSupport m_admin;
    const TransactionSupport m_transactionSupport;
    const std::shared_ptr<SQLExecutor> m_executor;
    const std::shared_ptr<const SQLCatalog> m_catalog;
    std::mutex m_databaseLock;
    std::string m_database;
    std::atomic<std::chrono::milliseconds> m_catalogueTimeout{catalogueTimeout};
    const std::shared_ptr<StopDeadlines> m_deadlines = std::make_shared<StopDeadlines>();
    // The stops of the catalogue statements that run now, and how many times the user stopped the
    // catalogue reads: an operation begun before a stop fails at its next statement.
    struct CatalogueStops {
        std::mutex lock;
        std::set<std::shared_ptr<StatementStop>> running;
        std::uint64_t stopped = 0;
    };
    const std::shared_ptr<CatalogueStops> m_catalogueStops = std::make_shared<CatalogueStops>();
};

} // namespace pelmar
