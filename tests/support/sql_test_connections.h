// Plain connections to the test servers' PostgreSQL and MariaDB and to an in-memory SQLite
// database through each engine's own client library, for running the SQL we build and reading
// back exactly what the engine holds. Header-only: only tests that link libpq, libmariadb and
// sqlite3 include it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include "tests/support/test_env.h"

namespace pelmar::test {

using SQLCell = std::optional<std::string>; // absent for NULL

// What one statement gave: its rows as text, or the engine's error.
struct SQLOutcome {
    bool ok = false;
    std::string error;
    std::vector<std::vector<SQLCell>> rows;
    std::optional<std::int64_t> affected; // the rows a statement without a result set changed
};

// PostgreSQL as the SCRAM user of the test database, without TLS; notices below errors muted.
class PostgresTestConnection {
public:
    PostgresTestConnection()
    {
        const std::string conninfo = "host=" + env("PG_HOST") + " port=" + env("PG_PORT") +
                                     " user=" + env("PG_SCRAM_USER") + " password=" + env("PASSWORD") +
                                     " dbname=" + env("PG_DB") + " sslmode=disable";
        m_conn = PQconnectdb(conninfo.c_str());
        if (PQstatus(m_conn) != CONNECTION_OK)
            ADD_FAILURE() << "PostgreSQL: " << PQerrorMessage(m_conn);
        run("SET client_min_messages = error");
    }
    ~PostgresTestConnection() { PQfinish(m_conn); }
    PostgresTestConnection(const PostgresTestConnection &) = delete;
    PostgresTestConnection &operator=(const PostgresTestConnection &) = delete;

    SQLOutcome run(const std::string &sql)
    {
        SQLOutcome outcome;
        PGresult *result = PQexec(m_conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        outcome.ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
        if (!outcome.ok)
            outcome.error = PQresultErrorMessage(result);
        for (int row = 0; row < PQntuples(result); ++row) {
            std::vector<SQLCell> cells;
            for (int column = 0; column < PQnfields(result); ++column)
                cells.push_back(PQgetisnull(result, row, column)
                                    ? SQLCell()
                                    : SQLCell(std::string(PQgetvalue(result, row, column),
                                                          PQgetlength(result, row, column))));
            outcome.rows.push_back(std::move(cells));
        }
        if (const std::string tuples = PQcmdTuples(result); !tuples.empty())
            outcome.affected = std::stoll(tuples);
        PQclear(result);
        return outcome;
    }

private:
    PGconn *m_conn = nullptr;
};

// MariaDB as the native-password user of the test database, in utf8mb4 with the binary
// collation so that values compare exactly.
class MariaDBTestConnection {
public:
    explicit MariaDBTestConnection(unsigned long clientFlags = 0)
    {
        m_conn = mysql_init(nullptr);
        const std::string host = env("MYSQL_HOST");
        const std::string user = env("MYSQL_NATIVE_USER");
        const std::string password = env("PASSWORD");
        const std::string database = env("MYSQL_DB");
        if (!mysql_real_connect(m_conn, host.c_str(), user.c_str(), password.c_str(), database.c_str(),
                                static_cast<unsigned>(envPort("MYSQL_PORT")), nullptr, clientFlags))
            ADD_FAILURE() << "MariaDB: " << mysql_error(m_conn);
        run("SET NAMES utf8mb4 COLLATE utf8mb4_bin");
    }
    ~MariaDBTestConnection() { mysql_close(m_conn); }
    MariaDBTestConnection(const MariaDBTestConnection &) = delete;
    MariaDBTestConnection &operator=(const MariaDBTestConnection &) = delete;

    SQLOutcome run(const std::string &sql)
    {
        SQLOutcome outcome;
        if (mysql_real_query(m_conn, sql.data(), sql.size()) != 0) {
            outcome.error = mysql_error(m_conn);
            return outcome;
        }
        outcome.ok = true;
        MYSQL_RES *result = mysql_store_result(m_conn);
        if (!result) {
            if (mysql_field_count(m_conn) != 0) {
                outcome.ok = false;
                outcome.error = mysql_error(m_conn);
            } else {
                outcome.affected = static_cast<std::int64_t>(mysql_affected_rows(m_conn));
            }
            return outcome;
        }
        const unsigned columns = mysql_num_fields(result);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            unsigned long *lengths = mysql_fetch_lengths(result);
            std::vector<SQLCell> cells;
            for (unsigned column = 0; column < columns; ++column)
                cells.push_back(row[column] ? SQLCell(std::string(row[column], lengths[column])) : SQLCell());
            outcome.rows.push_back(std::move(cells));
        }
        mysql_free_result(result);
        return outcome;
    }

private:
    MYSQL *m_conn = nullptr;
};

// A fresh in-memory SQLite database; values are read as their bytes.
class SQLiteTestConnection {
public:
    SQLiteTestConnection() { sqlite3_open(":memory:", &m_db); }
    ~SQLiteTestConnection() { sqlite3_close(m_db); }
    SQLiteTestConnection(const SQLiteTestConnection &) = delete;
    SQLiteTestConnection &operator=(const SQLiteTestConnection &) = delete;

    SQLOutcome run(const std::string &sql)
    {
        SQLOutcome outcome;
        sqlite3_stmt *statement = nullptr;
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, &tail) != SQLITE_OK) {
            outcome.error = sqlite3_errmsg(m_db);
            return outcome;
        }
        // A second statement after the first would mean that a value escaped its literal.
        if (tail != sql.data() + sql.size()) {
            sqlite3_finalize(statement);
            outcome.error = "more than one statement";
            return outcome;
        }
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<SQLCell> cells;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
                    cells.emplace_back();
                    continue;
                }
                const auto *text = static_cast<const char *>(sqlite3_column_blob(statement, column));
                cells.emplace_back(std::string(text ? text : "", sqlite3_column_bytes(statement, column)));
            }
            outcome.rows.push_back(std::move(cells));
        }
        outcome.ok = step == SQLITE_DONE;
        if (!outcome.ok)
            outcome.error = sqlite3_errmsg(m_db);
        else if (sqlite3_column_count(statement) == 0)
            outcome.affected = sqlite3_changes(m_db);
        sqlite3_finalize(statement);
        return outcome;
    }

private:
    sqlite3 *m_db = nullptr;
};

} // namespace pelmar::test
