// PostgreSQL fetch speed against libpq, its anchor, on the same local server in the same run,
// each pair in alternation: 1,000,000 rows of ten mixed columns decoded into a QueryResult beside
// PQexec with PQgetvalue of every value, the same rows read under a cap of 1,000 rows beside
// libpq reading 1,000 rows (the cap keeps memory flat), and small-query round trips beside
// libpq's simple and extended ones, with the server's CPU for each (both backends on one CPU
// where this process may put them there). Needs the servers of
// scripts/test-services (PELMAR_TEST_PG_* and PELMAR_TEST_PASSWORD).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <sched.h>
#include <unistd.h>

#include "bench/bench_postgres.h"
#include "drivers/postgres/postgres_session.h"

using namespace pelmar;

namespace {

const char *const fetchTable = "pelmar_bench_fetch";
const char *const fetchQuery = "SELECT * FROM pelmar_bench_fetch";
constexpr std::int64_t fetchRows = 1'000'000;

std::shared_ptr<PostgresSession> openSession()
{
    return pelmar::bench::openPostgres("PG_SCRAM_USER");
}

// The million-row table, made by the first benchmark that reads it (a run of the round trips
// alone writes none of it) and dropped at the end.
bool fixtureMade = false;
void createFixture();
void needFixture()
{
    if (!fixtureMade)
        createFixture();
    fixtureMade = true;
}

// PQexec with PQgetvalue of every value, the result freed: the rows it read.
std::int64_t libpqFetch(PGconn *connection, const char *sql = fetchQuery)
{
    PGresult *result = PQexec(connection, sql);
    std::size_t bytes = 0;
    const int rows = PQntuples(result), fields = PQnfields(result);
    for (int row = 0; row < rows; ++row)
        for (int field = 0; field < fields; ++field)
            bytes += std::strlen(PQgetvalue(result, row, field));
    benchmark::DoNotOptimize(bytes);
    PQclear(result);
    return rows;
}

PGconn *openLibpq()
{
    PGconn *connection = PQconnectdb(pelmar::bench::libpqConninfo("PG_SCRAM_USER").c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(connection));
        std::exit(2);
    }
    return connection;
}

using pelmar::bench::compareAlternately;
using pelmar::bench::Goal;
using pelmar::bench::Side;

// The server's rendering of the rows as text paces both clients, so the time ratio stays near 1;
// the CPU ratio is what the client itself costs, the pace it would set against a server that
// kept up.
void BM_FetchMillionRows(benchmark::State &state)
{
    needFixture();
    auto session = openSession();
    PGconn *connection = openLibpq();
    compareAlternately(
        state,
        Side{"pelmar",
             [&] {
                 auto result = session->execute(fetchQuery, std::nullopt);
                 if (!result || static_cast<std::int64_t>(result->rows.size()) != fetchRows)
                     return false;
                 benchmark::DoNotOptimize(result->rows.back().back());
                 return true;
             }},
        Side{"libpq", [&] { return libpqFetch(connection) == fetchRows; }}, Goal{1.0, "at or under libpq"},
        "fetch failed");
    state.counters["rows"] = double(fetchRows);
    PQfinish(connection);
    session->close();
}

// The row cap keeps memory flat however large the result: rows past it are dropped unread, so
// the capped read costs about what reading only those rows does.
void BM_FetchWithRowCap(benchmark::State &state)
{
    needFixture();
    auto session = openSession();
    PGconn *connection = openLibpq();
    const std::string limited = std::string(fetchQuery) + " LIMIT 1000";
    compareAlternately(
        state,
        Side{"pelmar_capped",
             [&] {
                 auto result = session->execute(fetchQuery, 1000);
                 if (!result || result->rows.size() != 1000 || !result->isTruncated)
                     return false;
                 benchmark::DoNotOptimize(result->rows.back().back());
                 return true;
             }},
        Side{"libpq_limit", [&] { return libpqFetch(connection, limited.c_str()) == 1000; }},
        Goal{1.5, "within 1.5x of reading 1,000 rows"}, "capped fetch failed");
    PQfinish(connection);
    session->close();
}

// Whether the process of this machine with the backend's PID is a PostgreSQL server process: a
// server on another host or in another PID namespace reports a PID that here names some other
// process, or none.
bool isLocalBackend(long pid)
{
    if (pid <= 0)
        return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "postgres";
}

// CPU time the server's backend process has spent so far, in seconds, when this machine runs the
// server and lets its /proc entry be read: the scheduler's own count in nanoseconds, else the
// clock ticks of user and system time (a hundredth of a second each, too coarse to tell a
// microsecond a trip apart).
std::optional<double> backendCPUSeconds(long pid)
{
    if (!isLocalBackend(pid))
        return std::nullopt;
    {
        std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
        long long nanoseconds = 0;
        if (schedstat >> nanoseconds)
            return double(nanoseconds) / 1e9;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += std::atol(field.c_str());
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// Puts both backends on the one CPU the first runs on, when this process may move them (the
// server runs on this machine, under a user this one may direct). Left where the scheduler puts
// them, each backend's CPU decides the comparison more than either client does: on a shared
// machine one CPU runs the same backend a tenth faster than another (27 against 29 us a trip
// measured here), and the ratio followed the backends when they were swapped between two CPUs.
// Backends that are not this machine's postgres processes are left alone, and said so.
bool shareOneCPU(long first, long second)
{
    if (!isLocalBackend(first) || !isLocalBackend(second)) {
        std::fprintf(stderr,
                     "the backends %ld and %ld are not both postgres processes of this machine: not pinned to "
                     "one CPU, and no server CPU a trip reported\n",
                     first, second);
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(first) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The CPU it last ran on is the 37th field after the command's closing parenthesis.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    int cpu = -1;
    for (int i = 1; i <= 37 && fields >> field; ++i)
        if (i == 37)
            cpu = std::atoi(field.c_str());
    if (cpu < 0 || cpu >= CPU_SETSIZE)
        return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(pid_t(first), sizeof one, &one) == 0 &&
           sched_setaffinity(pid_t(second), sizeof one, &one) == 0;
}

constexpr int tripsPerRun = 500;

long pelmarBackend(PostgresSession &session)
{
    auto backend = session.execute("SELECT pg_backend_pid()", std::nullopt);
    return backend && !backend->rows.empty() ? std::atol(std::string(backend->rows[0][0].payload()).c_str()) : 0;
}

// Batches of small queries, each side's server CPU per trip beside the times: the messages each
// client sends decide the server's share. `extended` sends libpq's through the extended protocol
// (Parse, Bind, Describe, Execute, Sync), the messages the session sends for every statement.
void roundTrips(benchmark::State &state, bool extended)
{
    auto session = openSession();
    PGconn *connection = openLibpq();
    const long pelmarPid = pelmarBackend(*session), libpqPid = PQbackendPID(connection);
    state.counters["backends_on_one_cpu"] = shareOneCPU(pelmarPid, libpqPid) ? 1 : 0;
    const std::optional<double> pelmarBefore = backendCPUSeconds(pelmarPid),
                                libpqBefore = backendCPUSeconds(libpqPid);
    compareAlternately(
        state,
        Side{"pelmar",
             [&] {
                 for (int i = 0; i < tripsPerRun; ++i)
                     if (!session->execute("SELECT 1", std::nullopt))
                         return false;
                 return true;
             }},
        Side{extended ? "libpq_extended" : "libpq",
             [&] {
                 for (int i = 0; i < tripsPerRun; ++i) {
                     PGresult *result = extended ? PQexecParams(connection, "SELECT 1", 0, nullptr, nullptr, nullptr,
                                                                nullptr, 0)
                                                 : PQexec(connection, "SELECT 1");
                     const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
                     PQclear(result);
                     if (!ok)
                         return false;
                 }
                 return true;
             }},
        Goal{1.0, "at or under libpq"}, "a round trip failed");
    const double trips = double(state.iterations()) * tripsPerRun;
    const std::optional<double> pelmarAfter = backendCPUSeconds(pelmarPid), libpqAfter = backendCPUSeconds(libpqPid);
    if (pelmarBefore && pelmarAfter && libpqBefore && libpqAfter && trips > 0) {
        state.counters["pelmar_server_us_per_trip"] = (*pelmarAfter - *pelmarBefore) * 1e6 / trips;
        state.counters["libpq_server_us_per_trip"] = (*libpqAfter - *libpqBefore) * 1e6 / trips;
    }
    PQfinish(connection);
    session->close();
}

void BM_RoundTrips(benchmark::State &state)
{
    roundTrips(state, false);
}

void BM_RoundTripsBesideExtended(benchmark::State &state)
{
    roundTrips(state, true);
}

void createFixture()
{
    auto session = openSession();
    const std::string table = fetchTable;
    (void)session->execute("DROP TABLE IF EXISTS " + table, std::nullopt);
    auto created = session->execute(
        "CREATE TABLE " + table +
            " AS SELECT i AS id, i::bigint * 2 AS big, (i * 1.5)::numeric(12,2) AS amount, 'text ' || i AS label, "
            "i % 2 = 0 AS flag, timestamptz '2024-01-01 00:00:00+00' + i * interval '1 second' AS at, "
            "md5(i::text) AS digest, (i * 0.25)::float8 AS ratio, i::text AS code, date '2020-01-01' + (i % 1000) AS "
            "day FROM generate_series(1, " +
            std::to_string(fetchRows) + ") i",
        std::nullopt);
    if (!created) {
        std::fprintf(stderr, "fixture failed: %s\n", errorMessage(created.error()).c_str());
        std::exit(2);
    }
    session->close();
}

void dropFixture()
{
    auto session = openSession();
    (void)session->execute(std::string("DROP TABLE IF EXISTS ") + fetchTable, std::nullopt);
    session->close();
}

} // namespace

BENCHMARK(BM_FetchMillionRows)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FetchWithRowCap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripsBesideExtended)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (fixtureMade)
        dropFixture();
    return 0;
}
