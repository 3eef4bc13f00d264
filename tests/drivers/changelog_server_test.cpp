// Undo statements of edited rows run through the PostgreSQL, MariaDB and SQLite sessions (their
// own client flags and the servers' default collations): each restores exactly its row, refuses a
// row that somebody else changed since the edit (a stale row, also one that differs only in letter
// case or trailing blanks, a JSON document of another session), carries hostile values (quotes,
// backslashes, Unicode) back unchanged, and puts back deleted rows of identity and generated
// columns.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/base/uuid.h"
#include "core/changelog/row_undo.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"

namespace pelmar {
namespace {

using Cell = std::optional<std::string>; // absent for NULL

// What one statement gave through the session: its rows as text, or the error.
struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::vector<Cell>> rows;
    std::optional<std::int64_t> affected;
};

class Server {
public:
    virtual ~Server() = default;
    virtual std::string jsonType() const = 0;
    // How the server shows a true boolean.
    virtual std::string trueText() const { return "1"; }
    Outcome run(const std::string &sql)
    {
        Outcome outcome;
        if (!session) {
            outcome.error = "no session";
            return outcome;
        }
        SessionResult<QueryResult> result = session->execute(sql, std::nullopt);
        outcome.ok = result.hasValue();
        if (!result) {
            outcome.error = errorMessage(result.error().text());
            return outcome;
        }
        for (const ResultRow &row : result->rows) {
            std::vector<Cell> cells;
            for (const DBValue &value : row)
                cells.push_back(value.stringValue());
            outcome.rows.push_back(std::move(cells));
        }
        outcome.affected = result->affectedRows;
        return outcome;
    }
    std::shared_ptr<SQLSession> session;
    std::string name;
    std::string statusCollation; // after the status column's type; empty for the default
    std::string tableOptions;    // after the table's definition
};

class Postgres : public Server {
public:
    Postgres()
    {
        name = "postgresql";
        session = test::openPostgres(test::postgresParameters());
    }
    std::string jsonType() const override { return "jsonb"; }
    std::string trueText() const override { return "true"; }
};

class Maria : public Server {
public:
    Maria()
    {
        name = "mariadb";
        session = test::openMySQL(test::mysqlParameters());
        // Unicode text needs utf8mb4; its default collation ignores letter case and trailing blanks.
        tableOptions = " DEFAULT CHARSET = utf8mb4";
    }
    std::string jsonType() const override { return "json"; }
};

class SQLite : public Server {
public:
    explicit SQLite(std::string collation)
    {
        static std::atomic<int> counter{0};
        name = "sqlite" + collation;
        statusCollation = std::move(collation);
        m_folder = std::filesystem::temp_directory_path() /
                   ("pelmar-undo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(m_folder);
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = (m_folder / "undo.db").string();
        std::ofstream(*parameters.filePath).close();
        auto opened = SQLiteSession::open(parameters);
        EXPECT_TRUE(opened.hasValue());
        if (opened)
            session = *opened;
    }
    ~SQLite() override
    {
        if (session)
            session->close();
        std::filesystem::remove_all(m_folder);
    }
    std::string jsonType() const override { return "text"; }

private:
    std::filesystem::path m_folder;
};

// Runs one statement that must succeed and answers how many rows it touched.
std::int64_t mustRun(Server &server, const std::string &sql)
{
    const Outcome outcome = server.run(sql);
    EXPECT_TRUE(outcome.ok) << server.name << ": " << sql << "\n" << outcome.error;
    return outcome.affected.value_or(-1);
}

std::vector<Cell> row(Server &server, const RowUndo &undo, int id)
{
    const Outcome outcome = server.run("SELECT id, status, note FROM " + undo.dialect.qualifiedName(undo.ref) +
                                       " WHERE id = " + std::to_string(id));
    EXPECT_TRUE(outcome.ok) << outcome.error;
    return outcome.rows.empty() ? std::vector<Cell>() : outcome.rows.front();
}

void exerciseUndo(Server &server)
{
    SCOPED_TRACE(server.name);
    ASSERT_TRUE(server.session);
    const std::string tableName = "undo_" + Uuid::random().lowercaseText().substr(0, 8) + " o'k";
    const SQLDialect d = server.session->dialect();
    const RowUndo undo{d, DBObjectRef{std::nullopt, tableName, DBObjectKind::table}};
    const std::string table = d.qualifiedName(undo.ref);
    mustRun(server, "CREATE TABLE " + table + " (id integer PRIMARY KEY, status varchar(100)" + server.statusCollation +
                        ", note text, meta " + server.jsonType() + ", flag boolean)" + server.tableOptions);
    struct Drop {
        Server &server;
        std::string table;
        ~Drop() { server.run("DROP TABLE " + table); }
    } drop{server, table};

    mustRun(server, d.insertStatement(
                        undo.ref, {{"id", "7"}, {"status", "open"}, {"note", std::nullopt}, {"meta", "{\"a\": 1}"}}));

    // An edit of one column, with a hostile value.
    const std::string hostile = "it's \\ 'closed' \\' ✓ \"x\" --";
    const ColumnValues edit{{"status", hostile}};
    const RowKey key{{"id", DBValue::number("7")}};
    ASSERT_EQ(mustRun(server, d.updateStatement(undo.ref, edit, key)), 1);
    ASSERT_EQ(row(server, undo, 7)[1], hostile);
    const auto statusUndo = undo.undoUpdates({{"status", DBValue::text("open")}}, edit, key);
    ASSERT_TRUE(statusUndo);

    // Somebody else changed the row since: the undo matches nothing and leaves their value, also
    // where the column's collation takes the newer value for the same text.
    std::string shouted = hostile;
    for (char &c : shouted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string &newer : {std::string("changed elsewhere"), shouted, hostile + "  "}) {
        mustRun(server, d.updateStatement(undo.ref, {{"status", newer}}, key));
        EXPECT_EQ(mustRun(server, *statusUndo), 0) << newer;
        EXPECT_EQ(row(server, undo, 7)[1], newer);
    }
    // As the edit left it: the undo restores exactly that row.
    mustRun(server, d.updateStatement(undo.ref, edit, key));
    EXPECT_EQ(mustRun(server, *statusUndo), 1);
    EXPECT_EQ(row(server, undo, 7), (std::vector<Cell>{"7", "open", std::nullopt}));

    // An edit of the key, a NULL and a json column: found by the new key. Another session's later
    // document stops the undo as a later text does, and stays.
    const ColumnValues keyEdit{{"id", "8"}, {"note", "n"}, {"meta", "{\"v\": 2}"}};
    ASSERT_EQ(mustRun(server, d.updateStatement(undo.ref, keyEdit, key)), 1);
    const auto keyUndo = undo.undoUpdates(
        {{"id", DBValue::number("7")}, {"note", DBValue::null()}, {"meta", DBValue::json("{\"v\": 1}")}}, keyEdit, key);
    ASSERT_TRUE(keyUndo);
    const RowKey moved{{"id", DBValue::number("8")}};
    mustRun(server, d.updateStatement(undo.ref, {{"meta", "{\"v\": 3, \"theirs\": true}"}}, moved));
    EXPECT_EQ(mustRun(server, *keyUndo), 0);
    const Outcome theirs = server.run("SELECT meta FROM " + table + " WHERE id = 8");
    ASSERT_TRUE(theirs.ok && theirs.rows.size() == 1) << theirs.error;
    EXPECT_NE(theirs.rows[0][0].value_or("").find("theirs"), std::string::npos);
    mustRun(server, d.updateStatement(undo.ref, {{"meta", "{\"v\": 2}"}}, moved));
    EXPECT_EQ(mustRun(server, *keyUndo), 1);
    EXPECT_EQ(row(server, undo, 7), (std::vector<Cell>{"7", "open", std::nullopt}));
    EXPECT_TRUE(row(server, undo, 8).empty());

    // A deleted row comes back with its NULL; an inserted row goes again.
    const auto deleteUndo = undo.undoDeletes({{"id", DBValue::number("7")},
                                              {"status", DBValue::text(hostile)},
                                              {"note", DBValue::null()},
                                              {"meta", DBValue::json("{\"a\": 1}")}});
    ASSERT_TRUE(deleteUndo);
    ASSERT_EQ(mustRun(server, d.deleteStatement(undo.ref, key)), 1);
    EXPECT_EQ(mustRun(server, *deleteUndo), 1);
    EXPECT_EQ(row(server, undo, 7), (std::vector<Cell>{"7", hostile, std::nullopt}));

    // A boolean comes back as the same boolean, not as a text or a refused value.
    const auto flagUndo = undo.undoDeletes({{"id", DBValue::number("10")}, {"flag", DBValue::boolean(true)}});
    ASSERT_TRUE(flagUndo);
    EXPECT_EQ(mustRun(server, *flagUndo), 1);
    const Outcome flag = server.run("SELECT flag FROM " + table + " WHERE id = 10");
    ASSERT_TRUE(flag.ok) << flag.error;
    ASSERT_EQ(flag.rows.size(), 1u);
    EXPECT_EQ(flag.rows[0][0], server.trueText());

    const ColumnValues inserted{{"status", "new"}, {"id", "9"}};
    mustRun(server, d.insertStatement(undo.ref, inserted));
    const auto insertUndo = undo.undoInserts(inserted, {"id"});
    ASSERT_TRUE(insertUndo);
    EXPECT_EQ(mustRun(server, *insertUndo), 1);
    EXPECT_TRUE(row(server, undo, 9).empty());
    EXPECT_FALSE(row(server, undo, 7).empty());
}

// A deleted row of a table whose key is an identity (GENERATED ALWAYS on PostgreSQL) and with a
// generated column comes back whole: its key as it was, the generated value computed again.
void exerciseComputedColumns(Server &server, const std::string &identity)
{
    SCOPED_TRACE(server.name);
    ASSERT_TRUE(server.session);
    const SQLDialect d = server.session->dialect();
    RowUndo undo{d, DBObjectRef{std::nullopt, "computed_" + Uuid::random().lowercaseText().substr(0, 8)}, {"twice"}};
    const std::string table = d.qualifiedName(undo.ref);
    mustRun(server, "CREATE TABLE " + table + " (id " + identity +
                        " PRIMARY KEY, v integer, twice integer GENERATED ALWAYS AS (v * 2) STORED)" +
                        server.tableOptions);
    struct Drop {
        Server &server;
        std::string table;
        ~Drop() { server.run("DROP TABLE " + table); }
    } drop{server, table};
    mustRun(server, "INSERT INTO " + table + " (v) VALUES (10), (20), (30)");
    const Outcome read = server.run("SELECT id, v, twice FROM " + table + " WHERE v = 20");
    ASSERT_TRUE(read.ok && read.rows.size() == 1) << read.error;
    const std::string id = *read.rows[0][0];
    const auto deleteUndo = undo.undoDeletes(
        {{"id", DBValue::number(id)}, {"v", DBValue::number("20")}, {"twice", DBValue::number("40")}});
    ASSERT_TRUE(deleteUndo);
    ASSERT_EQ(mustRun(server, d.deleteStatement(undo.ref, {{"id", DBValue::number(id)}})), 1);
    EXPECT_EQ(mustRun(server, *deleteUndo), 1) << *deleteUndo;
    const Outcome back = server.run("SELECT id, v, twice FROM " + table + " ORDER BY id");
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.rows, (std::vector<std::vector<Cell>>{{"1", "10", "20"}, {"2", "20", "40"}, {"3", "30", "60"}}));
}

TEST(RowUndoOnServers, PostgreSQL)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    Postgres server;
    exerciseUndo(server);
    exerciseComputedColumns(server, "integer GENERATED ALWAYS AS IDENTITY");
    exerciseComputedColumns(server, "integer GENERATED BY DEFAULT AS IDENTITY");
}

TEST(RowUndoOnServers, MariaDB)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    Maria server;
    exerciseUndo(server);
    exerciseComputedColumns(server, "integer AUTO_INCREMENT");
}

TEST(RowUndoOnServers, SQLite)
{
    for (const char *collation : {"", " COLLATE NOCASE", " COLLATE RTRIM"}) {
        SQLite server(collation);
        exerciseUndo(server);
        exerciseComputedColumns(server, "INTEGER");
    }
}

} // namespace
} // namespace pelmar
