// PostgresSession: the SQL session of PostgreSQL, also serving CockroachDB and Redshift. One
// PGConnection, the type-name cache, results typed by OID, cancel on a second connection,
// checked transactions, switching database, reopen, the catalogue and the definitions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drivers/connect/wire_sql_session.h"
#include "drivers/postgres/pg_connection.h"

namespace pelmar {

class PostgresSession final : public WireSQLSession<PGConnection> {
public:
    using CatalogRow = std::vector<std::optional<std::string>>;

    // Connects, negotiates TLS, logs in and reads the type names.
    static SessionResult<std::shared_ptr<PostgresSession>> open(const ConnectParameters &parameters);

    PostgresSession(ConnectParameters parameters, std::unique_ptr<PGConnection> connection, std::string database);
    ~PostgresSession() override;

    // DatabaseSession
    // PostgreSQL, or the server of its protocol the connection was made for (CockroachDB, Redshift).
    DatabaseEngine engine() const override { return m_parameters.engine; }
    std::string serverVersion() override;
    SessionResult<void> ping() override;
    // Cancels what runs (a statement or a catalogue read), then ends the connection.
    void close() override;

    // SQLSession
    SQLDialect dialect() const override;
    bool hasSchemas() const override { return true; }
    const SQLAdminSupport &admin() const override { return adminSupport(); }
    SessionResult<std::vector<std::string>> databases() override;
    SessionResult<void> useDatabase(const std::string &name) override;
    SessionResult<std::vector<std::string>> schemas() override;
    std::optional<std::string> defaultSchema() override;
    SessionResult<std::vector<DBObject>> objects(const std::optional<std::string> &schema) override;
    SessionResult<TableStructure> structure(const DBObjectRef &ref) override;
    // Four catalogue queries whatever the number of tables.
    SessionResult<std::vector<std::optional<TableStructure>>>
    structures(const std::vector<DBObjectRef> &refs) override;
    SessionResult<std::string> definition(const DBObjectRef &ref) override;
    SessionResult<TextRows> catalogueFirstRows(std::string_view sql) override;
    std::optional<std::int64_t> estimatedRowCount(const DBObjectRef &ref) override;
    // The structure's three catalogue reads, the page and the estimate in one request: the page
    // goes out as soon as the columns and indexes are in, while the server reads the foreign
    // keys. One call after the other, as by default, on a read-only session, inside a
    // transaction, and after a link that failed before the page went out.
    FirstTableRead firstTableRead(const DBObjectRef &ref, const FirstTableReadPlan &plan,
                                  StatementStop &stop) override;
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next,
                                          const StatementCheck &each) override;
    std::vector<std::optional<ColumnOrigin>> columnOrigins(const QueryResult &result) override;
    std::optional<bool> isInTransaction() override;

    // A version() text up to its first " (" (CockroachDB and Redshift put build details there).
    static std::string versionText(const std::string &version);

    // The one administration value of every PostgreSQL session.
    static const SQLAdminSupport &adminSupport();

    // The user-facing error of a failure on the open session; an open's own failures carry the
    // transport's advice text instead (driverOpenError).
    static SessionError sessionError(PGError error);

private:
    SessionResult<void> reopen() override;
    SessionResult<QueryResult> executeStatement(std::string_view sql, std::optional<std::size_t> maxRows,
                                                StatementStop *stop, RowSinkFeed *feed) override;
    std::string_view readOnlyBegin() const override { return "BEGIN READ ONLY"; }
    bool transactionIsOpen() override;
    void cancelGeneration(std::int64_t generation) override;
    bool takeLostTransaction() override;

    static SessionResult<std::unique_ptr<PGConnection>> connect(const ConnectParameters &parameters,
                                                                const std::string &database);
    void adopt(std::unique_ptr<PGConnection> connection);
    void loadTypeNames();
    void followServerParameters();
    // Puts client_encoding back to UTF8 when a statement changed it; true when it had to.
    // `holdsTurn`: the caller holds the connection's request turn.
    static bool restoreClientEncoding(PGConnection &connection, bool holdsTurn);
    SessionResult<void> reassertReadOnly(PGConnection &connection);
    // What a statement whose replies are `results` shows: the last reply with a row set, else the
    // last one (taken out of the list), with the statement's text, its notices and its duration.
    // Built where the caller receives it: the result is not moved on its way out.
    SessionResult<QueryResult> statementResult(std::vector<PGConnection::RawResult> &results,
                                               std::string_view statement, std::chrono::nanoseconds duration) const;
    ResultColumn resultColumn(const PGConnection::Column &column) const;
    // The same under the name given (the column's own, moved out of a reply read whole).
    ResultColumn resultColumn(const PGConnection::Column &column, std::string name) const;
    // The rows of the last result of one of the session's own statements, as texts; reopens first
    // and retries once after a failure that is not a server error.
    SessionResult<std::vector<CatalogRow>> catalogRows(const std::string &sql);
    SessionResult<std::vector<CatalogRow>> catalogRowsOnce(const std::string &sql);
    // The rows of several such statements, sent together (one round trip) in one transaction:
    // one list per statement. The first that fails fails the read with its own error. Reopens
    // and retries as catalogRows does, and once more unnamed when the named statements were
    // mixed up on the way.
    SessionResult<std::vector<std::vector<CatalogRow>>>
    catalogRowsTogether(const std::vector<PGConnection::PipelinedStatement> &statements);
    SessionResult<std::vector<std::vector<CatalogRow>>>
    catalogRowsTogetherOnce(const std::vector<PGConnection::PipelinedStatement> &statements);
    std::string regclassLiteral(const DBObjectRef &ref) const;
    // catalogRows of one statement run with pg_catalog first in the search path; the caller holds
    // the operation lock.
    SessionResult<std::vector<CatalogRow>> catalogRowsCatalogueFirst(const std::string &sql);
    // The name a routine of pg_proc p is listed by: its name and identity arguments, "add(a integer)".
    static constexpr const char *routineTitleSQL =
        "(p.proname OPERATOR(pg_catalog.||) '(' OPERATOR(pg_catalog.||) "
        "pg_catalog.pg_get_function_identity_arguments(p.oid) OPERATOR(pg_catalog.||) ')')";
    SessionResult<TableStructure> structureLocked(const DBObjectRef &ref);
    // The relations the structure reads are about: one named by its qualified name (the read
    // fails when there is none), or those of a list of oids ("{1,2}").
    enum class StructureTarget { named, oids };
    // The structures of the relations `target` and `parameter` give, keyed by the oid's text; a
    // relation without columns has no entry.
    SessionResult<std::map<std::string, TableStructure>> structuresOf(StructureTarget target,
                                                                      const std::string &parameter);
    // The columns, indexes and foreign keys of those relations (named statements of fixed texts,
    // `parameter` their $1), and the structures their rows make.
    static std::vector<PGConnection::PipelinedStatement> structureStatements(StructureTarget target,
                                                                             const std::string &parameter);
    static std::map<std::string, TableStructure> structuresFrom(const std::vector<CatalogRow> &columns,
                                                                const std::vector<CatalogRow> &indexes,
                                                                const std::vector<CatalogRow> &foreignKeys);
    std::string estimateStatement(const DBObjectRef &ref) const;
    static std::optional<std::int64_t> estimateFrom(const std::vector<CatalogRow> &rows);
    // The rows of a catalogue statement's outcome, as texts.
    static std::vector<CatalogRow> catalogRowsOf(const std::vector<PGConnection::RawResult> &results);
    SessionResult<std::string> tableDefinition(const DBObjectRef &ref);

    std::unordered_map<std::uint32_t, std::string> m_typeNames;
    std::vector<std::string> m_notices;
    // standard_conforming_strings "off": string literals escape backslashes. Follows every
    // ParameterStatus the server sends, so a SET during the session changes the quoting at once.
    std::atomic<bool> m_backslashEscapes{false};

    struct CancelTarget {
        PGConnection::BackendKey key;
        std::optional<TLSOptions> tls;
    };
    std::mutex m_cancelMutex;
    std::optional<CancelTarget> m_cancelTarget;
};

} // namespace pelmar
