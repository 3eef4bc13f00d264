// Session protocol helpers: row editing, the checked transaction loop on a real SQLite database,
// and the administration values.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/session/document_session.h"
#include "core/session/key_value_session.h"
#include "core/session/sql_admin_support.h"
#include "core/session/sql_session.h"
#include "core/session/transaction_runner.h"
#include "core/session/transaction_support.h"

namespace pelmar {
namespace {

// Exercises the session layer's shared logic without a database server. A stub session shows what
// the base class answers by itself, and a recording runner over in-memory SQLite shows which
// statements a transaction sends, in which order, and what stays in the table afterwards. The
// transaction loop pulls statements from a source, runs each through the runner and passes the
// result to an optional check; a failure at any of these three points must end in a rollback. The
// remaining tests cover process identifiers, the SQLite administration queries and the pattern
// rule for key scans.
TEST(TransactionSupport, RowEditingNeedsAnEditableFlavourAndATransaction)
{
    using T = TransactionSupport;
    struct Case {
        SQLFlavor flavor;
        T support;
        bool editable;
    };
    // Both conditions are needed: PostgreSQL loses editing when the support is none, while
    // ClickHouse and CQL are refused even with checked or atomic support.
    const Case cases[] = {
        {SQLFlavor::postgresql, T::checked, true},  {SQLFlavor::postgresql, T::none, false},
        {SQLFlavor::mysql, T::atomic, true},        {SQLFlavor::sqlite, T::checked, true},
        {SQLFlavor::sqlserver, T::checked, true},   {SQLFlavor::bigquery, T::atomic, true},
        {SQLFlavor::clickhouse, T::checked, false}, {SQLFlavor::clickhouse, T::atomic, false},
        {SQLFlavor::cql, T::checked, false},        {SQLFlavor::cql, T::atomic, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(supportsRowEditing(c.flavor, c.support), c.editable) << rawValue(c.flavor);
}

// A session that provides none of the defaulted operations.
class BareSession : public SQLSession {
public:
    BareSession(SQLFlavor flavor, TransactionSupport support) : m_dialect(flavor), m_support(support) {}
    // The same for every instance, whatever the dialect. As the sessions in the test below still
    // differ in their answers, row editing must depend on the dialect and the transaction support.
    DatabaseEngine engine() const override { return DatabaseEngine::postgresql; }
    std::string serverVersion() override { return {}; }
    SessionResult<void> ping() override { return {}; }
    void close() override {}
    SQLDialect dialect() const override { return m_dialect; }
    bool hasSchemas() const override { return false; }
    const SQLAdminSupport &admin() const override { return m_admin; }
    SessionResult<std::vector<std::string>> databases() override { return std::vector<std::string>{}; }
    std::string currentDatabase() override { return {}; }
    SessionResult<void> useDatabase(const std::string &) override { return {}; }
    SessionResult<std::vector<std::string>> schemas() override { return std::vector<std::string>{}; }
    std::optional<std::string> defaultSchema() override { return std::nullopt; }
    SessionResult<std::vector<DBObject>> objects(const std::optional<std::string> &) override
    {
        return std::vector<DBObject>{};
    }
    SessionResult<TableStructure> structure(const DBObjectRef &) override { return TableStructure{}; }
    SessionResult<std::string> definition(const DBObjectRef &) override { return std::string(); }
    SessionResult<QueryResult> execute(std::string_view, std::optional<std::size_t>) override { return QueryResult{}; }
    SessionResult<QueryResult> executeStreaming(std::string_view, RowSink &) override { return QueryResult{}; }
    void cancel() override {}
    SessionResult<void> executeAtomicallyFrom(const StatementSource &, const StatementCheck &) override
    {
        return {};
    }
    TransactionSupport transactionSupport() const override { return m_support; }

private:
    SQLDialect m_dialect;
    TransactionSupport m_support;
    // Kept as a member because admin() hands out a reference, which must stay valid after the call
    // returns.
    SQLAdminSupport m_admin;
};

TEST(SQLSession, DefaultsAndRowEditing)
{
    BareSession clickhouse(SQLFlavor::clickhouse, TransactionSupport::checked);
    BareSession postgres(SQLFlavor::postgresql, TransactionSupport::none);
    BareSession sqlite(SQLFlavor::sqlite, TransactionSupport::checked);
    EXPECT_FALSE(clickhouse.supportsRowEditing());
    EXPECT_FALSE(postgres.supportsRowEditing());
    EXPECT_TRUE(sqlite.supportsRowEditing());

    // Neither this nor the next call is overridden in the stub. The base class answers "unknown"
    // with an empty value, which callers must keep apart from zero rows or from being outside a
    // transaction.
    EXPECT_EQ(sqlite.estimatedRowCount(DBObjectRef{std::nullopt, "t", DBObjectKind::table}), std::nullopt);
    EXPECT_EQ(sqlite.isInTransaction(), std::nullopt);
    QueryResult result;
    const ColumnOrigin origin{"main", "t", "a"};
    result.columns = {ResultColumn{"a", "text", false, origin, {}}, ResultColumn{"n", "int", true, {}, {}}};
    // One entry per result column, in column order, so a computed column holds its place with an
    // empty value.
    EXPECT_EQ(sqlite.columnOrigins(result), (std::vector<std::optional<ColumnOrigin>>{origin, std::nullopt}));
}

// A statement runner over one SQLite handle, recording what it was asked to run.
struct SQLiteRunner {
    // Owned by this object, opened in the constructor and closed in the destructor, so the struct
    // must not be copied.
    sqlite3 *db = nullptr;
    std::vector<std::string> sent;

    SQLiteRunner()
    {
        // Each connection to ":memory:" gets its own private database, so every block of the test
        // starts with an empty table.
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", nullptr, nullptr, nullptr);
    }
    ~SQLiteRunner() { sqlite3_close(db); }

    SessionResult<QueryResult> run(std::string_view sql)
    {
        // Recorded before it runs, so a refused statement appears in the list too.
        sent.emplace_back(sql);
        char *message = nullptr;
        // The view may lack a terminating zero, which sqlite3_exec needs, hence the temporary
        // string.
        if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            // The text is copied into the error before SQLite's buffer is freed on the next line;
            // a null message becomes "?".
            DatabaseError error{message ? message : "?", {}, {}, {}, {}};
            sqlite3_free(message);
            return unexpected(SessionError(error));
        }
        QueryResult result;
        result.statement = std::string(sql);
        // SQLite counts the rows of the latest INSERT, UPDATE or DELETE. BEGIN and COMMIT do not
        // reset the number, so it means something only after a statement that changes rows.
        result.affectedRows = sqlite3_changes(db);
        return result;
    }
    StatementRunner runner()
    {
        // The returned function refers to this object and must not outlive it.
        return [this](std::string_view sql) { return run(sql); };
    }
    int rows()
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &statement, nullptr);
        // count(*) yields one row even on an empty table, so there is a value to read.
        sqlite3_step(statement);
        const int count = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
        return count;
    }
};

TEST(RunInTransaction, CommitsOrRollsBackTheWholeUnit)
{
    const std::vector<std::string> three = {"INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (2, 'b')",
                                            "INSERT INTO t VALUES (3, 'c')"};
    {
        SQLiteRunner db;
        std::vector<std::string> checked;
        const auto outcome = runInTransaction(db.runner(), statementsOf(three), [&](const std::string &s, const QueryResult &r) {
            checked.push_back(s);
            EXPECT_EQ(r.affectedRows, 1);
            return SessionResult<void>();
        });
        EXPECT_TRUE(outcome);
        // The check saw the three inserts and nothing else: BEGIN and COMMIT are not passed to it.
        EXPECT_EQ(checked, three);
        EXPECT_EQ(db.rows(), 3);
        // The row count is read on the same connection, which would also see uncommitted rows, so
        // the final COMMIT needs its own check.
        EXPECT_EQ(db.sent.back(), "COMMIT");
    }
    {
        // The check fails after the second statement: none of the three stays, the check's error
        // is reported and the third statement is never sent.
        SQLiteRunner db;
        int calls = 0;
        const auto outcome = runInTransaction(db.runner(), statementsOf(three), [&](const std::string &, const QueryResult &) {
            // The counter is raised first, so the error comes on the second call, when two rows
            // are already in the open transaction.
            return ++calls == 2 ? SessionResult<void>(unexpected(SessionError(Error("Riga cambiata"))))
                                : SessionResult<void>();
        });
        ASSERT_FALSE(outcome);
        // The check's error keeps its kind: it is not turned into a database error on the way out.
        ASSERT_NE(outcome.error().otherError(), nullptr);
        EXPECT_EQ(outcome.error().text().description, "Riga cambiata");
        EXPECT_EQ(db.rows(), 0);
        EXPECT_EQ(db.sent, (std::vector<std::string>{"BEGIN", three[0], three[1], "ROLLBACK"}));
    }
    {
        // A refused statement ends the unit with the server's error.
        SQLiteRunner db;
        // The second insert reuses primary key 1 and is refused, so the first, which had
        // succeeded, must be undone.
        const std::vector<std::string> clash = {three[0], "INSERT INTO t VALUES (1, 'again')", three[2]};
        // An empty check is allowed and means that results are not examined.
        const auto outcome = runInTransaction(db.runner(), statementsOf(clash), StatementCheck());
        ASSERT_FALSE(outcome);
        ASSERT_NE(outcome.error().databaseError(), nullptr);
        EXPECT_EQ(db.rows(), 0);
    }
    {
        // A source is asked for each statement only once the one before it ran; its failure half
        // way (a file that cannot be read further) rolls back what ran before.
        SQLiteRunner db;
        std::vector<std::size_t> sentWhenAsked;
        const StatementSource source = [&]() -> SessionResult<std::optional<std::string>> {
            sentWhenAsked.push_back(db.sent.size());
            // The request is recorded before this test, so the size is the number of the current
            // request: the first two return three[0] and three[1], the third fails.
            if (sentWhenAsked.size() == 3)
                return unexpected(SessionError(Error("File illeggibile")));
            return std::optional<std::string>(three[sentWhenAsked.size() - 1]);
        };
        const auto outcome = runInTransaction(db.runner(), source, StatementCheck());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text().description, "File illeggibile");
        // One statement, the BEGIN, was already sent at the first request, then one more before
        // each later request. A loop that read ahead would give smaller numbers.
        EXPECT_EQ(sentWhenAsked, (std::vector<std::size_t>{1, 2, 3}));
        EXPECT_EQ(db.rows(), 0);
        EXPECT_EQ(db.sent, (std::vector<std::string>{"BEGIN", three[0], three[1], "ROLLBACK"}));
    }
}

TEST(SQLAdminSupport, ProcessIdentifiersAndStatements)
{
    SQLAdminSupport admin;
    admin.processIDColumn = "pid";
    admin.killProcess = [](std::string_view id) -> std::optional<std::string> {
        // The identifier is joined into SQL text below, so only what numericProcessID accepts may
        // go further.
        const auto pid = SQLAdminSupport::numericProcessID(id);
        if (!pid)
            return std::nullopt;
        return "SELECT pg_terminate_backend(" + *pid + ")";
    };

    QueryResult processes;
    processes.columns = {ResultColumn{"utente", "text", false, {}, {}}, ResultColumn{"pid", "int4", true, {}, {}}};
    processes.rows = {{DBValue::text("a"), DBValue::number("41")},
                      {DBValue::text("b"), DBValue::null()},
                      {DBValue::text("c"), DBValue::number("43")}};
    // Row 1 has a null identifier and row 9 does not exist; both are skipped, leaving 41 and 43 in
    // the order of the selection.
    EXPECT_EQ(admin.processIDs(processes, {0, 1, 2, 9}), (std::vector<std::string>{"41", "43"}));
    SQLAdminSupport other = admin;
    // The column is found by name, so a name absent from the result gives no identifiers, just as
    // having no name at all does.
    other.processIDColumn = "id";
    EXPECT_TRUE(other.processIDs(processes, {0, 2}).empty());
    other.processIDColumn.reset();
    EXPECT_TRUE(other.processIDs(processes, {0, 2}).empty());

    EXPECT_EQ(admin.killStatement("41"), "SELECT pg_terminate_backend(41)");
    // Beyond injected text, signs, spaces and exponents, the list holds a number of twenty digits,
    // too large for 64 bits, and a digit from outside ASCII. None may produce a statement.
    for (std::string_view hostile : {"", "41); DROP TABLE t; --", "-1", "4 1", "1e3", "99999999999999999999", "٤"})
        EXPECT_EQ(admin.killStatement(hostile), std::nullopt) << hostile;
    // Without a cancel statement there is no cancel action, and it never falls back to kill.
    EXPECT_FALSE(admin.offersCancel());
    EXPECT_EQ(admin.cancelStatement("41"), std::nullopt);
}

TEST(SQLAdminSupport, SQLiteValueRunsOnSQLite)
{
    const SQLAdminSupport admin = sqliteAdminSupport();
    // SQLite runs inside the program, with no server processes or accounts to list, so these
    // entries stay empty and the matching actions are not offered.
    EXPECT_FALSE(admin.processList || admin.processIDColumn || admin.killProcess || admin.cancelProcess ||
                 admin.users || admin.tableSizes || admin.serverStatus);
    ASSERT_TRUE(admin.databaseSizes && admin.serverVariables);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    for (const std::string &sql : {*admin.databaseSizes, *admin.serverVariables}) {
        sqlite3_stmt *statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // Each query must give at least one row, even on a new database without tables.
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
}

TEST(KeyValueSession, ScanSendsMatchOnlyForARealPattern)
{
    EXPECT_FALSE(KeyValueSession::scanSendsMatch(""));
    EXPECT_FALSE(KeyValueSession::scanSendsMatch("*"));
    EXPECT_TRUE(KeyValueSession::scanSendsMatch("user:*"));
    // Only the empty text and a single star count as "everything". The comparison is literal, so
    // "**" is sent although it matches the same keys.
    EXPECT_TRUE(KeyValueSession::scanSendsMatch("**"));
}

} // namespace
} // namespace pelmar
