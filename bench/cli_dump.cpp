// The pelmar tool loading a dump from its standard input, alternated run by run with each engine's
// own client loading the same file: `psql -f` on PostgreSQL and `mariadb < dump` on MariaDB. Two
// dumps: one INSERT of 20,000 lines (about 400 KB) and 10,000 one-line INSERTs (about 800 KB),
// each after the DROP and CREATE of its table, so that every run loads the same rows afresh. The
// median wall time of each side, their ratio beside the goal (at most 1.5 times the client), and
// each program's own peak memory. Lines: PELMAR_BENCH_ROWS (20,000 and 10,000 by default). On
// SQLite, a file loaded by `sqlite3 file < dump` beside the tool: one transaction of one-line
// INSERTs, PELMAR_BENCH_SQLITE_ROWS of them (500,000 by default). Needs
// the servers of scripts/test-services (PELMAR_TEST_PG_*, PELMAR_TEST_MYSQL_*), psql, mariadb
// and the pelmar executable of the same build (or PELMAR_BENCH_PELMAR).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_postgres.h"
#include "drivers/mysql/mysql_session.h"

using namespace pelmar;
using pelmar::bench::pelmarExecutable;
using pelmar::bench::psqlArguments;
using pelmar::bench::testVariable;

namespace {

namespace fs = std::filesystem;

// A schema on PostgreSQL and a user on MariaDB of the bench's own, made at its start for the
// clients that log in without a password, and dropped at its end.
const char *const owner = "pelmar_bench_cli_dump";
const std::string table = std::string(owner) + ".rows_loaded";
constexpr pelmar::bench::Goal goal{1.5, "<= 1.5 of the engine's own client"};

fs::path folder()
{
    static const fs::path path = [] {
        fs::path made = fs::temp_directory_path() / ("pelmar-bench-dump-" + std::to_string(::getpid()));
        fs::create_directories(made);
        return made;
    }();
    return path;
}

std::string value(std::int64_t i)
{
    return "(" + std::to_string(i) + ", 'riga " + std::to_string(i) + "')";
}

// The table made afresh, then its rows: in one INSERT of a line each, or in one INSERT a line.
fs::path writeDump(const char *name, std::int64_t lines, bool oneStatement)
{
    const fs::path file = folder() / name;
    std::ofstream out(file);
    out << "DROP TABLE IF EXISTS " << table << ";\n";
    out << "CREATE TABLE " << table << " (id integer PRIMARY KEY, v varchar(100));\n";
    if (oneStatement) {
        out << "INSERT INTO " << table << " (id, v) VALUES\n";
        for (std::int64_t i = 1; i <= lines; ++i)
            out << value(i) << (i == lines ? ";\n" : ",\n");
    } else {
        for (std::int64_t i = 1; i <= lines; ++i)
            out << "INSERT INTO " << table << " (id, v) VALUES " << value(i) << ";\n";
    }
    return file;
}

const fs::path &oneInsert()
{
    static const fs::path file =
        writeDump("one-insert.sql", pelmar::bench::countFromEnvironment("PELMAR_BENCH_ROWS", 20'000), true);
    return file;
}

const fs::path &manyInserts()
{
    static const fs::path file =
        writeDump("many-inserts.sql", pelmar::bench::countFromEnvironment("PELMAR_BENCH_ROWS", 10'000), false);
    return file;
}

// Both log in without a password on their command line: PostgreSQL's trust user, MariaDB's user of
// the bench over its socket.
std::string postgresURL()
{
    return "postgresql://" + testVariable("PG_TRUST_USER") + "@" + testVariable("PG_HOST") + ":" +
           testVariable("PG_PORT") + "/" + testVariable("PG_DB") + "?sslmode=disable";
}

std::string mariaDBURL()
{
    return "mariadb://" + std::string(owner) + "@localhost/" + owner + "?host=" + testVariable("MYSQL_SOCKET");
}

void compare(benchmark::State &state, const fs::path &dump, const std::string &url, std::vector<std::string> client,
             const char *clientName, bool clientReadsStandardInput)
{
    const std::vector<std::string> pelmar{pelmarExecutable(), url};
    pelmar::bench::compareAlternately(
        state, pelmar::bench::Side{"pelmar", [&] { return pelmar::bench::runProgram(pelmar, {}, dump.string()); }},
        pelmar::bench::Side{clientName,
                            [&] {
                                return pelmar::bench::runProgram(
                                    client, {}, clientReadsStandardInput ? dump.string() : std::string("/dev/null"));
                            }},
        goal, "a load failed (is the server of scripts/test-services running?)");
    state.counters["bytes"] = double(fs::file_size(dump));
}

std::vector<std::string> psqlFile(const fs::path &dump)
{
    auto arguments = psqlArguments();
    arguments.insert(arguments.end(), {"-v", "ON_ERROR_STOP=1", "-f", dump.string()});
    return arguments;
}

std::vector<std::string> mariadbClient()
{
    return {"/usr/bin/mariadb", "-u", owner, "-S", testVariable("MYSQL_SOCKET"), owner};
}

void BM_PostgreSQLOneInsert(benchmark::State &state)
{
    compare(state, oneInsert(), postgresURL(), psqlFile(oneInsert()), "psql_f", false);
}

void BM_PostgreSQLManyInserts(benchmark::State &state)
{
    compare(state, manyInserts(), postgresURL(), psqlFile(manyInserts()), "psql_f", false);
}

void BM_MariaDBOneInsert(benchmark::State &state)
{
    compare(state, oneInsert(), mariaDBURL(), mariadbClient(), "mariadb", true);
}

void BM_MariaDBManyInserts(benchmark::State &state)
{
    compare(state, manyInserts(), mariaDBURL(), mariadbClient(), "mariadb", true);
}

// One transaction of one-line INSERTs into a SQLite file, the table made afresh by each run.
const fs::path &sqliteInserts()
{
    static const fs::path file = [] {
        const fs::path made = folder() / "sqlite-inserts.sql";
        const std::int64_t lines = pelmar::bench::countFromEnvironment("PELMAR_BENCH_SQLITE_ROWS", 500'000);
        std::ofstream out(made);
        out << "DROP TABLE IF EXISTS rows_loaded;\nCREATE TABLE rows_loaded (id integer PRIMARY KEY, v text);\n";
        out << "BEGIN;\n";
        for (std::int64_t i = 1; i <= lines; ++i)
            out << "INSERT INTO rows_loaded (id, v) VALUES " << value(i) << ";\n";
        out << "COMMIT;\n";
        return made;
    }();
    return file;
}

void BM_SQLiteInsertsInOneTransaction(benchmark::State &state)
{
    const fs::path database = folder() / "loaded.sqlite";
    // The tool opens only a file that is there; sqlite3 makes it.
    std::ofstream(database, std::ios::app).close();
    const std::vector<std::string> pelmar{pelmarExecutable(), database.string()};
    const std::vector<std::string> client{"/usr/bin/sqlite3", database.string()};
    pelmar::bench::compareAlternately(
        state,
        pelmar::bench::Side{"pelmar", [&] { return pelmar::bench::runProgram(pelmar, {}, sqliteInserts().string()); }},
        pelmar::bench::Side{"sqlite3", [&] { return pelmar::bench::runProgram(client, {}, sqliteInserts().string()); }},
        goal, "a load failed");
    state.counters["bytes"] = double(fs::file_size(sqliteInserts()));
}

BENCHMARK(BM_PostgreSQLOneInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PostgreSQLManyInserts)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MariaDBOneInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MariaDBManyInserts)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SQLiteInsertsInOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);

template <typename Session> void runOrExit(Session &session, const std::string &sql)
{
    if (auto result = session.execute(sql, std::nullopt); !result) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), errorMessage(result.error()).c_str());
        std::exit(2);
    }
}

std::shared_ptr<MySQLSession> openMariaDBRoot()
{
    ConnectParameters p;
    p.engine = DatabaseEngine::mariadb;
    p.endpoint = WireEndpoint::unixSocket(testVariable("MYSQL_SOCKET"));
    p.username = testVariable("MYSQL_ROOT_USER");
    p.password = testVariable("PASSWORD");
    auto session = MySQLSession::open(p);
    if (!session) {
        std::fprintf(stderr, "cannot connect: %s\n", errorMessage(session.error()).c_str());
        std::exit(2);
    }
    return std::move(session).value();
}

// The PostgreSQL schema and the MariaDB database and user of the bench, made afresh or dropped.
void prepare(bool make)
{
    const std::string name = owner;
    auto postgres = pelmar::bench::openPostgres("PG_SUPERUSER");
    runOrExit(*postgres, "DROP SCHEMA IF EXISTS " + name + " CASCADE");
    if (make)
        runOrExit(*postgres, "CREATE SCHEMA " + name + " AUTHORIZATION " + testVariable("PG_TRUST_USER"));
    postgres->close();
    auto mariadb = openMariaDBRoot();
    runOrExit(*mariadb, "DROP DATABASE IF EXISTS " + name);
    runOrExit(*mariadb, "DROP USER IF EXISTS " + name + "@localhost");
    if (make) {
        runOrExit(*mariadb, "CREATE DATABASE " + name);
        runOrExit(*mariadb, "CREATE USER " + name + "@localhost");
        runOrExit(*mariadb, "GRANT ALL ON " + name + ".* TO " + name + "@localhost");
    }
    mariadb->close();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    prepare(true);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    prepare(false);
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return 0;
}
