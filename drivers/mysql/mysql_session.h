// MySQLSession: the SQL session of MySQL and MariaDB servers. One MySQLConnection, set-up
// statements, results typed by type code and character set, cancel by KILL QUERY on a second
// login, checked transactions, switching database, reopen, the catalogue and the definitions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/connect/wire_sql_session.h"
#include "drivers/mysql/mysql_connection.h"

namespace pelmar {

class MySQLSession final : public WireSQLSession<MySQLConnection> {
public:
    using CatalogRow = std::vector<std::optional<std::string>>;
    using RawResult = MySQLConnection::RawResult;

    // Connects, negotiates TLS, logs in and runs the set-up statements.
    static SessionResult<std::shared_ptr<MySQLSession>> open(const ConnectParameters &parameters,
                                                             const MySQLAuthOptions &options = {});

    MySQLSession(ConnectParameters parameters, MySQLAuthOptions options, std::unique_ptr<MySQLConnection> connection,
                 std::string database, bool backslashEscapes);
    ~MySQLSession() override;

    // DatabaseSession
    DatabaseEngine engine() const override { return m_engine; }
    std::string serverVersion() override;
    SessionResult<void> ping() override;
    // Cancels what runs (a statement or a catalogue read), then ends the connection.
    void close() override;

    // SQLSession
    SQLDialect dialect() const override;
    bool hasSchemas() const override { return false; }
    const SQLAdminSupport &admin() const override { return adminSupport(); }
    SessionResult<std::vector<std::string>> databases() override;
    SessionResult<void> useDatabase(const std::string &name) override;
    SessionResult<std::vector<std::string>> schemas() override;
    std::optional<std::string> defaultSchema() override;
    SessionResult<std::vector<DBObject>> objects(const std::optional<std::string> &schema) override;
    SessionResult<TableStructure> structure(const DBObjectRef &ref) override;
    // Three catalogue queries for the tables of one schema, whatever their number.
    SessionResult<std::vector<std::optional<TableStructure>>>
    structures(const std::vector<DBObjectRef> &refs) override;
    SessionResult<std::string> definition(const DBObjectRef &ref) override;
    std::optional<std::int64_t> estimatedRowCount(const DBObjectRef &ref) override;
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next,
                                          const StatementCheck &each) override;
    std::optional<bool> isInTransaction() override;

    // "MariaDB 10.11.6-log" from "5.5.5-10.11.6-MariaDB-log"; "MySQL " and the text otherwise.
    static std::string versionText(bool isMariaDB, const std::string &version);
    // 101106 from "5.5.5-10.11.6-MariaDB-log", 80036 from "8.0.36"; absent without a version.
    static std::optional<long> versionNumber(const std::string &version);
    // Whether an sql_mode value holds the mode (ANSI_QUOTES, NO_BACKSLASH_ESCAPES).
    static bool hasMode(std::string_view sqlMode, std::string_view mode);
    static std::vector<std::string> warningLines(const RawResult &warnings);
    // The warnings of one statement of an atomic unit that are read back.
    static constexpr std::size_t warningsShown = 64;
    // The one administration value of every MySQL and MariaDB session.
    static const SQLAdminSupport &adminSupport();
    static SessionError sessionError(MySQLError error);
    static QueryResult makeResult(RawResult &&raw, std::string statement, std::chrono::nanoseconds duration,
                                  std::vector<std::string> messages);

    struct SetUp {
        std::string sqlMode;
        std::optional<std::string> database;
    };
    // The set-up statements on a logged-in connection; stores the packet limit in it.
    static MySQLResult<SetUp> setUp(MySQLConnection &connection, bool readOnly);

private:
    SessionResult<void> reopen() override;
    SessionResult<QueryResult> executeStatement(std::string_view sql, std::optional<std::size_t> maxRows,
                                                StatementStop *stop, RowSinkFeed *feed) override;
    // MySQL's and MariaDB's read-only transaction refuses row changes only: DDL (CREATE, DROP,
    // ALTER, TRUNCATE, RENAME) commits it implicitly and then runs. The session's own read-only
    // mode is what refuses DDL too (the transaction DDL opens for itself is read-only then), so
    // it is set around the statement; a read-only connection keeps it set for good. Callers
    // still ask the one "may change the server" check first: this is the second line.
    std::string_view readOnlyBegin() const override { return "START TRANSACTION READ ONLY"; }
    std::string_view readOnlySessionOn() const override
    {
        return m_parameters.readOnly ? std::string_view() : "SET SESSION TRANSACTION READ ONLY";
    }
    std::string_view readOnlySessionOff() const override { return "SET SESSION TRANSACTION READ WRITE"; }
    SessionResult<bool> sessionModeIsReadOnly() override;
    bool transactionIsOpen() override;
    void cancelGeneration(std::int64_t generation) override;
    bool takeLostTransaction() override;

    static SessionResult<std::unique_ptr<MySQLConnection>> connect(const ConnectParameters &parameters,
                                                                   const std::string &database,
                                                                   const MySQLAuthOptions &options, SetUp *setUpOut);
    void adopt(std::unique_ptr<MySQLConnection> connection);
    void followStatus();
    // Puts utf8mb4 back when a statement changed the connection's character sets; true when it
    // had to. `holdsTurn`: the caller holds the connection's request turn.
    // `known`: the caller read a character set other than utf8mb4 itself.
    static bool restoreCharacterSet(MySQLConnection &connection, bool holdsTurn, bool known = false);
    // After a user statement: reads the rules literals are built by (the character sets, sql_mode)
    // and the tracking list again, puts utf8mb4 and the tracking back and follows sql_mode; a
    // connection whose rules cannot be read is not used again. True when the character set had to
    // be put back.
    bool verifyRules(MySQLConnection &connection);
    // The rows of the last result of one of the session's own statements, as texts; reopens first
    // and runs once more after a failure that is not a server error.
    SessionResult<std::vector<CatalogRow>> rows(const std::string &sql);
    SessionResult<std::vector<CatalogRow>> rowsOnce(const std::string &sql);
    std::string schemaFor(const DBObjectRef &ref) const;
    // The structures of the named tables of a schema, keyed by each table's exact name; a table
    // that is not there has no entry.
    SessionResult<std::map<std::string, TableStructure>> structuresIn(const std::string &schema,
                                                                      const std::vector<std::string> &names);

    const MySQLAuthOptions m_options;
    DatabaseEngine m_engine = DatabaseEngine::mysql;
    std::atomic<std::uint32_t> m_runningConnectionID{0};
    // Off while the server's sql_mode has NO_BACKSLASH_ESCAPES: read from sql_mode at opening,
    // then from the status flags of every OK and EOF packet, so a SET sql_mode changes the
    // quoting at once.
    std::atomic<bool> m_backslashEscapes{true};
    // On while sql_mode has ANSI_QUOTES: read at every set-up and again after each statement.
    std::atomic<bool> m_ansiQuotes{false};
    // The server's version as one number (10.11.6 is 101106), for its versioned comments.
    std::atomic<long> m_versionNumber{0};
};

} // namespace pelmar
