// PostgreSQL fetch speed against libpq on the same local server in the same run: 1,000,000 rows
// of ten mixed columns decoded into a QueryResult next to PQexec with PQgetvalue of every value
// (time ratio and peak memory), both alternately for their time and client CPU ratios,
// small-query round trips per second with the server's CPU for each, and the flat memory of a
// row-capped read of the same million rows. Needs the servers of scripts/test-services
// (PELMAR_TEST_PG_* and PELMAR_TEST_PASSWORD).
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

#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_env.h"
#include "drivers/postgres/postgres_session.h"

using namespace pelmar;
using pelmar::bench::testVariable;

namespace {

const char *const fetchTable = "pelmar_bench_fetch";
const char *const fetchQuery = "SELECT * FROM pelmar_bench_fetch";
constexpr std::int64_t fetchRows = 1'000'000;

ConnectParameters parameters()
{
    ConnectParameters p;
    p.engine = DatabaseEngine::postgresql;
    p.endpoint = WireEndpoint::tcp(testVariable("PG_HOST"), std::stoi(testVariable("PG_PORT")));
    p.username = testVariable("PG_SCRAM_USER");
    p.password = testVariable("PASSWORD");
    p.database = testVariable("PG_DB");
    p.tls = TLSMode::disabled;
    return p;
}

std::string conninfo()
{
    return "host=" + testVariable("PG_HOST") + " port=" + testVariable("PG_PORT") +
           " user=" + testVariable("PG_SCRAM_USER") + " dbname=" + testVariable("PG_DB") +
           " password=" + testVariable("PASSWORD") + " sslmode=disable";
}

std::shared_ptr<PostgresSession> openSession()
{
    auto session = PostgresSession::open(parameters());
    if (!session) {
        std::fprintf(stderr, "open failed: %s\n", errorMessage(session.error()).c_str());
        std::exit(2);
    }
    return std::move(session).value();
}

// Peak resident memory since the last reset, in bytes (VmHWM; reset through clear_refs).
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}
long residentKilobytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

double pelmarSeconds = 0, libpqSeconds = 0;
long pelmarPeakKB = 0, libpqPeakKB = 0, cappedPeakKB = 0;

// Runs one fetch in a child process and answers how far its resident memory rose above what it
// was before the fetch, so that neither library inherits the other's freed heap.
long peakInChild(void (*fetch)())
{
    int channel[2];
    if (pipe(channel) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        resetPeak();
        long before = residentKilobytes("VmRSS:");
        fetch();
        long peak = residentKilobytes("VmHWM:") - before;
        (void)!write(channel[1], &peak, sizeof peak);
        _exit(0);
    }
    close(channel[1]);
    long peak = -1;
    if (read(channel[0], &peak, sizeof peak) != sizeof peak)
        peak = -1;
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return peak;
}

void pelmarFetchOnce()
{
    auto session = openSession();
    auto result = session->execute(fetchQuery, std::nullopt);
    benchmark::DoNotOptimize(result);
}

// PQexec with PQgetvalue of every value, the result freed: the rows it read.
std::int64_t libpqFetch(PGconn *connection)
{
    PGresult *result = PQexec(connection, fetchQuery);
    std::size_t bytes = 0;
    const int rows = PQntuples(result), fields = PQnfields(result);
    for (int row = 0; row < rows; ++row)
        for (int field = 0; field < fields; ++field)
            bytes += std::strlen(PQgetvalue(result, row, field));
    benchmark::DoNotOptimize(bytes);
    PQclear(result);
    return rows;
}

void libpqFetchOnce()
{
    PGconn *connection = PQconnectdb(conninfo().c_str());
    libpqFetch(connection);
    PQfinish(connection);
}

void pelmarCappedFetchOnce()
{
    auto session = openSession();
    auto result = session->execute(fetchQuery, 1000);
    benchmark::DoNotOptimize(result);
}

void BM_PelmarFetchMillionRows(benchmark::State &state)
{
    auto session = openSession();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = session->execute(fetchQuery, std::nullopt);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result || static_cast<std::int64_t>(result->rows.size()) != fetchRows) {
            state.SkipWithError("fetch failed");
            break;
        }
        pelmarSeconds = pelmarSeconds == 0 ? seconds : std::min(pelmarSeconds, seconds);
        benchmark::DoNotOptimize(result->rows.back().back());
    }
    state.counters["rows"] = double(fetchRows);
    state.counters["peak_MB"] = double(pelmarPeakKB) / 1024;
    session->close();
}

void BM_LibpqFetchMillionRows(benchmark::State &state)
{
    PGconn *connection = PQconnectdb(conninfo().c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(connection));
        PQfinish(connection);
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::int64_t rows = libpqFetch(connection);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        libpqSeconds = libpqSeconds == 0 ? seconds : std::min(libpqSeconds, seconds);
        if (rows != fetchRows) {
            state.SkipWithError("fetch failed");
            break;
        }
    }
    state.counters["rows"] = double(fetchRows);
    state.counters["peak_MB"] = double(libpqPeakKB) / 1024;
    PQfinish(connection);
}

// Both fetches alternately: the time ratio Pelmar / libpq and the ratio of the client CPU each
// spent. The server's rendering of the rows as text paces both clients, so the time ratio stays
// near 1; the CPU ratio is what the client itself costs, the pace it would set against a server
// that kept up.
void BM_PelmarToLibpqRatio(benchmark::State &state)
{
    auto session = openSession();
    PGconn *connection = PQconnectdb(conninfo().c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(connection));
        PQfinish(connection);
        return;
    }
    pelmar::bench::alternateAndCompare(
        state,
        [&] {
            auto result = session->execute(fetchQuery, std::nullopt);
            if (!result || static_cast<std::int64_t>(result->rows.size()) != fetchRows)
                return false;
            benchmark::DoNotOptimize(result->rows.back().back());
            result = {};
            return true;
        },
        [&] { return libpqFetch(connection) == fetchRows; }, "fetch failed");
    PQfinish(connection);
    session->close();
}

// The row cap keeps memory flat however large the result: rows past it are dropped unread.
void BM_PelmarFetchWithRowCap(benchmark::State &state)
{
    auto session = openSession();
    for (auto _ : state) {
        auto result = session->execute(fetchQuery, 1000);
        if (!result || result->rows.size() != 1000 || !result->isTruncated) {
            state.SkipWithError("capped fetch failed");
            break;
        }
        benchmark::DoNotOptimize(result->rows.back().back());
    }
    state.counters["peak_MB"] = double(cappedPeakKB) / 1024;
    session->close();
}

// CPU time the server's backend process has spent so far (user and system), in seconds, when
// this machine runs the server and lets its /proc entry be read.
std::optional<double> backendCPUSeconds(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line))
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

// The server's CPU per round trip, next to the client's: the messages each client sends decide
// the server's share.
void countServerCPU(benchmark::State &state, long pid, std::optional<double> before)
{
    const std::optional<double> after = backendCPUSeconds(pid);
    if (before && after && state.iterations() > 0)
        state.counters["server_us_per_trip"] = (*after - *before) * 1e6 / double(state.iterations());
}

void BM_PelmarRoundTrips(benchmark::State &state)
{
    auto session = openSession();
    auto backend = session->execute("SELECT pg_backend_pid()", std::nullopt);
    const long pid =
        backend && !backend->rows.empty() ? std::atol(std::string(backend->rows[0][0].payload()).c_str()) : 0;
    const std::optional<double> before = backendCPUSeconds(pid);
    for (auto _ : state) {
        auto result = session->execute("SELECT 1", std::nullopt);
        benchmark::DoNotOptimize(result);
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    countServerCPU(state, pid, before);
    session->close();
}

void BM_LibpqRoundTrips(benchmark::State &state)
{
    PGconn *connection = PQconnectdb(conninfo().c_str());
    const long pid = PQbackendPID(connection);
    const std::optional<double> before = backendCPUSeconds(pid);
    for (auto _ : state) {
        PGresult *result = PQexec(connection, "SELECT 1");
        benchmark::DoNotOptimize(PQgetvalue(result, 0, 0));
        PQclear(result);
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    countServerCPU(state, pid, before);
    PQfinish(connection);
}

// The same round trip through the extended protocol (Parse, Bind, Describe, Execute, Sync), the
// messages the session sends for every statement.
void BM_LibpqExtendedRoundTrips(benchmark::State &state)
{
    PGconn *connection = PQconnectdb(conninfo().c_str());
    const long pid = PQbackendPID(connection);
    const std::optional<double> before = backendCPUSeconds(pid);
    for (auto _ : state) {
        PGresult *result = PQexecParams(connection, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 0);
        benchmark::DoNotOptimize(PQgetvalue(result, 0, 0));
        PQclear(result);
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    countServerCPU(state, pid, before);
    PQfinish(connection);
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

BENCHMARK(BM_PelmarFetchMillionRows)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LibpqFetchMillionRows)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PelmarToLibpqRatio)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_PelmarFetchWithRowCap)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PelmarRoundTrips)->UseRealTime();
BENCHMARK(BM_LibpqRoundTrips)->UseRealTime();
BENCHMARK(BM_LibpqExtendedRoundTrips)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Children first: the parent starts the shared I/O thread only afterwards, since a forked
    // child would not have it.
    peakInChild(createFixture);
    pelmarPeakKB = peakInChild(pelmarFetchOnce);
    libpqPeakKB = peakInChild(libpqFetchOnce);
    cappedPeakKB = peakInChild(pelmarCappedFetchOnce);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    dropFixture();
    if (pelmarSeconds > 0 && libpqSeconds > 0)
        std::printf("1M x 10 fetch, best of each: Pelmar %.3f s, libpq %.3f s, ratio %.2f; peak memory Pelmar %.1f MB, "
                    "libpq %.1f MB; with a cap of 1000 rows %.1f MB\n",
                    pelmarSeconds, libpqSeconds, pelmarSeconds / libpqSeconds, pelmarPeakKB / 1024.0,
                    libpqPeakKB / 1024.0, cappedPeakKB / 1024.0);
    return 0;
}
