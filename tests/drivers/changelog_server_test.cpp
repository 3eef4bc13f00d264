// Undo statements of edited rows run on real PostgreSQL, MariaDB and SQLite: each restores exactly
// its row, refuses a row that somebody else changed since the edit (a stale row), and carries
// hostile values (quotes, backslashes, Unicode) back unchanged.
#include <gtest/gtest.h>

#include <memory>

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include "core/base/uuid.h"
#include "core/changelog/row_undo.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

using Cell = std::optional<std::string>;

struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::vector<Cell>> rows;
    std::int64_t affected = -1;
};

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
    Postgres()
    {
        name = "postgresql";
        const std::string conninfo = "host=" + test::env("PG_HOST") + " port=" + test::env("PG_PORT") +
                                     " user=" + test::env("PG_SCRAM_USER") + " password=" + test::env("PASSWORD") +
                                     " dbname=" + test::env("PG_DB") + " sslmode=disable";
        m_conn = PQconnectdb(conninfo.c_str());
        if (PQstatus(m_conn) != CONNECTION_OK)
            ADD_FAILURE() << "PostgreSQL: " << PQerrorMessage(m_conn);
        run("SET client_min_messages = error");
    }
    ~Postgres() override { PQfinish(m_conn); }
    Outcome run(const std::string &sql) override
    {
        Outcome outcome;
        PGresult *result = PQexec(m_conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        outcome.ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
        if (!outcome.ok)
            outcome.error = PQresultErrorMessage(result);
        for (int row = 0; row < PQntuples(result); ++row) {
            std::vector<Cell> cells;
            for (int column = 0; column < PQnfields(result); ++column)
                cells.push_back(PQgetisnull(result, row, column) ? Cell() : Cell(PQgetvalue(result, row, column)));
            outcome.rows.push_back(std::move(cells));
        }
        if (const std::string tuples = PQcmdTuples(result); !tuples.empty())
            outcome.affected = std::stoll(tuples);
        PQclear(result);
        return outcome;
    }
    std::string jsonType() const override { return "jsonb"; }
    std::string trueText() const override { return "t"; }

private:
    PGconn *m_conn = nullptr;
};

class Maria : public Server {
public:
    Maria()
    {
        name = "mariadb";
        dialect = SQLDialect(SQLFlavor::mysql); // backslash escapes on, the server's default
        m_conn = mysql_init(nullptr);
        const std::string host = test::env("MYSQL_HOST"), user = test::env("MYSQL_NATIVE_USER"),
                          password = test::env("PASSWORD"), database = test::env("MYSQL_DB");
        // Matched rather than changed rows, as the one-row check counts them.
        if (!mysql_real_connect(m_conn, host.c_str(), user.c_str(), password.c_str(), database.c_str(),
                                static_cast<unsigned>(test::envPort("MYSQL_PORT")), nullptr, CLIENT_FOUND_ROWS))
            ADD_FAILURE() << "MariaDB: " << mysql_error(m_conn);
        run("SET NAMES utf8mb4 COLLATE utf8mb4_bin");
        run("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
    }
    ~Maria() override { mysql_close(m_conn); }
    Outcome run(const std::string &sql) override
    {
        Outcome outcome;
        if (mysql_real_query(m_conn, sql.data(), sql.size()) != 0) {
            outcome.error = mysql_error(m_conn);
            return outcome;
        }
        outcome.ok = true;
        MYSQL_RES *result = mysql_store_result(m_conn);
        if (!result) {
            outcome.affected = static_cast<std::int64_t>(mysql_affected_rows(m_conn));
            return outcome;
        }
        const unsigned columns = mysql_num_fields(result);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            unsigned long *lengths = mysql_fetch_lengths(result);
            std::vector<Cell> cells;
            for (unsigned column = 0; column < columns; ++column)
                cells.push_back(row[column] ? Cell(std::string(row[column], lengths[column])) : Cell());
            outcome.rows.push_back(std::move(cells));
        }
        mysql_free_result(result);
        return outcome;
    }
    std::string jsonType() const override { return "json"; }
    std::string tableOptions() const override { return " DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin"; }

private:
    MYSQL *m_conn = nullptr;
};

class SQLite : public Server {
public:
    SQLite()
    {
        name = "sqlite";
        dialect = SQLDialect(SQLFlavor::sqlite);
        sqlite3_open(":memory:", &m_db);
    }
    ~SQLite() override { sqlite3_close(m_db); }
    Outcome run(const std::string &sql) override
    {
        Outcome outcome;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            outcome.error = sqlite3_errmsg(m_db);
            return outcome;
        }
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<Cell> cells;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const auto *text = sqlite3_column_text(statement, column);
                cells.push_back(text ? Cell(reinterpret_cast<const char *>(text)) : Cell());
            }
            outcome.rows.push_back(std::move(cells));
        }
        outcome.ok = step == SQLITE_DONE;
        if (!outcome.ok)
            outcome.error = sqlite3_errmsg(m_db);
        outcome.affected = sqlite3_changes(m_db);
        sqlite3_finalize(statement);
        return outcome;
    }
    std::string jsonType() const override { return "text"; }

private:
    sqlite3 *m_db = nullptr;
};

// Runs one statement that must succeed and answers how many rows it touched.
std::int64_t mustRun(Server &server, const std::string &sql)
{
    const Outcome outcome = server.run(sql);
    EXPECT_TRUE(outcome.ok) << server.name << ": " << sql << "\n" << outcome.error;
    return outcome.affected;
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
