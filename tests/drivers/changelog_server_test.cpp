// Undo statements of edited rows run on real PostgreSQL, MariaDB and SQLite: each restores exactly
// its row, refuses a row that somebody else changed since the edit (a stale row), and carries
// hostile values (quotes, backslashes, Unicode) back unchanged.
#include <gtest/gtest.h>

#include <memory>

#include "core/base/uuid.h"
#include "core/changelog/row_undo.h"
#include "tests/support/sql_test_connections.h"

namespace pelmar {
namespace {

using Cell = test::SQLCell;
using Outcome = test::SQLOutcome;

class Server {
public:
    virtual ~Server() = default;
    virtual Outcome run(const std::string &sql) = 0;
    virtual std::string jsonType() const = 0;
    // How the server shows a true boolean.
    virtual std::string trueText() const { return "1"; }
    virtual std::string tableOptions() const { return {}; }
    SQLDialect dialect{SQLFlavor::postgresql};
    std::string name;
};

class Postgres : public Server {
public:
    Postgres() { name = "postgresql"; }
    Outcome run(const std::string &sql) override { return m_connection.run(sql); }
    std::string jsonType() const override { return "jsonb"; }
    std::string trueText() const override { return "t"; }

private:
    test::PostgresTestConnection m_connection;
};

class Maria : public Server {
public:
    Maria()
    {
        name = "mariadb";
        dialect = SQLDialect(SQLFlavor::mysql); // backslash escapes on, the server's default
        run("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
    }
    Outcome run(const std::string &sql) override { return m_connection.run(sql); }
    std::string jsonType() const override { return "json"; }
    std::string tableOptions() const override { return " DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin"; }

private:
    // Matched rather than changed rows, as the one-row check counts them.
    test::MariaDBTestConnection m_connection{CLIENT_FOUND_ROWS};
};

class SQLite : public Server {
public:
    SQLite()
    {
        name = "sqlite";
        dialect = SQLDialect(SQLFlavor::sqlite);
    }
    Outcome run(const std::string &sql) override { return m_connection.run(sql); }
    std::string jsonType() const override { return "text"; }

private:
    test::SQLiteTestConnection m_connection;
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
    const std::string tableName = "undo_" + Uuid::random().lowercaseText().substr(0, 8) + " o'k";
    const RowUndo undo{server.dialect, DBObjectRef{std::nullopt, tableName, DBObjectKind::table}};
    const SQLDialect &d = server.dialect;
    const std::string table = d.qualifiedName(undo.ref);
    mustRun(server, "CREATE TABLE " + table + " (id integer PRIMARY KEY, status varchar(100), note text, meta " +
                        server.jsonType() + ", flag boolean)" + server.tableOptions());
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

    // Somebody else changed the row since: the undo matches nothing and leaves their value.
    mustRun(server, d.updateStatement(undo.ref, {{"status", "changed elsewhere"}}, key));
    EXPECT_EQ(mustRun(server, *statusUndo), 0);
    EXPECT_EQ(row(server, undo, 7)[1], "changed elsewhere");
    // As the edit left it: the undo restores exactly that row.
    mustRun(server, d.updateStatement(undo.ref, edit, key));
    EXPECT_EQ(mustRun(server, *statusUndo), 1);
    EXPECT_EQ(row(server, undo, 7), (std::vector<Cell>{"7", "open", std::nullopt}));

    // An edit of the key, a NULL and a json column: found by the new key; json is not compared.
    const ColumnValues keyEdit{{"id", "8"}, {"note", "n"}, {"meta", "{\"b\": 2}"}};
    ASSERT_EQ(mustRun(server, d.updateStatement(undo.ref, keyEdit, key)), 1);
    const auto keyUndo = undo.undoUpdates(
        {{"id", DBValue::number("7")}, {"note", DBValue::null()}, {"meta", DBValue::json("{\"a\": 1}")}}, keyEdit, key);
    ASSERT_TRUE(keyUndo);
    mustRun(server, d.updateStatement(undo.ref, {{"meta", "{\"c\": 3}"}}, {{"id", DBValue::number("8")}}));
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

TEST(RowUndoOnServers, PostgreSQL)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    Postgres server;
    exerciseUndo(server);
}

TEST(RowUndoOnServers, MariaDB)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    Maria server;
    exerciseUndo(server);
}

TEST(RowUndoOnServers, SQLite)
{
    SQLite server;
    exerciseUndo(server);
}

} // namespace
} // namespace pelmar
