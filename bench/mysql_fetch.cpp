// Fetching 1,000,000 rows of 10 columns from the MariaDB test server into a QueryResult, next to
// libmariadb's mysql_real_query + mysql_store_result reading every field, in the same run.
// Each runs twice: with the reply from the server's query cache, where the client sets the pace,
// and with the table read by the server, which then paces both clients. Reports the time of each,
// their time and client CPU ratios, and the peak resident memory of one fetch in a fresh process
// of this program. Run with the variables of scripts/test-services (PELMAR_TEST_MYSQL_*); the root
// account sets the query cache for the run and puts it back.
#include <benchmark/benchmark.h>

#include <mysql.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_env.h"
#include "drivers/mysql/mysql_session.h"

using namespace pelmar;
using pelmar::bench::testVariable;

namespace {

ConnectParameters parameters()
{
    ConnectParameters p;
    p.engine = DatabaseEngine::mariadb;
    p.endpoint = WireEndpoint::tcp(testVariable("MYSQL_HOST"), std::stoi(testVariable("MYSQL_PORT")));
    p.username = testVariable("MYSQL_NATIVE_USER");
    p.password = testVariable("PASSWORD");
    p.database = testVariable("MYSQL_DB");
    return p;
}

// A child started for its peak memory reads the parent's table.
const std::string table = std::getenv("PELMAR_BENCH_TABLE") ? std::string(std::getenv("PELMAR_BENCH_TABLE"))
                                                            : "bench_fetch_" + std::to_string(::getpid());
// Served from the server's query cache (stored reply packets), the fetch runs at the client's own
// pace; uncached, the server's reading of the table paces both clients alike.
std::string selectAll(bool cached)
{
    return std::string(cached ? "SELECT SQL_CACHE * FROM " : "SELECT SQL_NO_CACHE * FROM ") + table;
}

ConnectParameters rootParameters()
{
    ConnectParameters p = parameters();
    p.endpoint = WireEndpoint::unixSocket(testVariable("MYSQL_SOCKET"));
    p.username = testVariable("MYSQL_ROOT_USER");
    return p;
}

void runOrExit(MySQLSession &session, const std::string &sql)
{
    auto done = session.execute(sql, std::nullopt);
    if (!done) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), errorMessage(done.error()).c_str());
        std::exit(1);
    }
}

// The fixture table, made once and dropped when the program ends, and a query cache on demand
// (SQL_CACHE only) large enough for its reply, put back as it was at the end.
struct Fixture {
    Fixture()
    {
        auto root = MySQLSession::open(rootParameters());
        if (!root) {
            std::fprintf(stderr, "%s\n", errorMessage(root.error()).c_str());
            std::exit(1);
        }
        auto previous =
            (*root)->execute("SELECT @@query_cache_type + 0, @@query_cache_size, @@query_cache_limit", std::nullopt);
        if (previous && previous->rows.size() == 1)
            for (std::size_t i = 0; i < 3; ++i)
                cacheSettings[i] = std::string(previous->rows[0][i].payload());
        runOrExit(**root, "SET GLOBAL query_cache_size = 536870912");
        runOrExit(**root, "SET GLOBAL query_cache_limit = 536870912");
        runOrExit(**root, "SET GLOBAL query_cache_type = 2");
        (*root)->close();

        auto session = MySQLSession::open(parameters());
        if (!session) {
            std::fprintf(stderr, "%s\n", errorMessage(session.error()).c_str());
            std::exit(1);
        }
        for (const std::string &sql : {
                 "CREATE TABLE " + table +
                     " (id INT PRIMARY KEY, big BIGINT, name VARCHAR(32), ratio DOUBLE, amount DECIMAL(12,2), "
                     "created DATETIME, day DATE, label VARCHAR(64), small SMALLINT, flag TINYINT)",
                 "INSERT INTO " + table +
                     " SELECT seq, seq * 7919, CONCAT('name-', seq), seq / 7, seq % 100000 + 0.25, "
                     "'2024-01-01 00:00:00' + INTERVAL seq SECOND, '2024-01-01' + INTERVAL (seq % 1000) DAY, "
                     "CONCAT('a somewhat longer label ', seq), seq % 30000, seq % 2 FROM seq_1_to_1000000",
             })
            runOrExit(**session, sql);
        (*session)->close();
    }
    ~Fixture()
    {
        if (getpid() != owner)
            return;
        if (auto session = MySQLSession::open(parameters())) {
            (void)(*session)->execute("DROP TABLE IF EXISTS " + table, std::nullopt);
            (*session)->close();
        }
        if (auto root = MySQLSession::open(rootParameters())) {
            (void)(*root)->execute("SET GLOBAL query_cache_type = " + cacheSettings[0], std::nullopt);
            (void)(*root)->execute("SET GLOBAL query_cache_limit = " + cacheSettings[2], std::nullopt);
            (void)(*root)->execute("SET GLOBAL query_cache_size = " + cacheSettings[1], std::nullopt);
            (*root)->close();
        }
    }
    pid_t owner = getpid();
    std::string cacheSettings[3] = {"0", "1048576", "1048576"};
};

std::size_t pelmarFetch(MySQLSession &session, bool cached);
MYSQL *libmariadbConnect();
std::size_t libmariadbFetch(MYSQL *mysql, bool cached);

// The fixture, then one fetch of each kind (which also fills the query cache), so the first
// measured run does not pay for a cold buffer pool or the server's clean-up after the load.
void ensureFixture()
{
    static bool ready = [] {
        static Fixture fixture;
        auto session = MySQLSession::open(parameters());
        pelmarFetch(**session, true);
        (*session)->close();
        MYSQL *mysql = libmariadbConnect();
        libmariadbFetch(mysql, true);
        mysql_close(mysql);
        return true;
    }();
    (void)ready;
}

// Every cell is read, as libmariadbFetch reads every field.
std::size_t pelmarFetch(MySQLSession &session, bool cached)
{
    auto result = session.execute(selectAll(cached), std::nullopt);
    if (!result || result->rows.size() != 1'000'000) {
        std::fprintf(stderr, "pelmar fetch failed\n");
        std::exit(1);
    }
    std::size_t bytes = 0;
    for (const ResultRow &row : result->rows)
        for (const DBValue &value : row)
            bytes += value.payload().size() + std::size_t(!value.isNull());
    return bytes;
}

MYSQL *libmariadbConnect()
{
    ConnectParameters p = parameters();
    MYSQL *mysql = mysql_init(nullptr);
    if (!mysql_real_connect(mysql, p.endpoint.host.c_str(), p.username.c_str(), p.password->c_str(), p.database.c_str(),
                            unsigned(p.endpoint.port), nullptr, 0)) {
        std::fprintf(stderr, "libmariadb: %s\n", mysql_error(mysql));
        std::exit(1);
    }
    mysql_set_character_set(mysql, "utf8mb4");
    return mysql;
}

std::size_t libmariadbFetch(MYSQL *mysql, bool cached)
{
    const std::string sql = selectAll(cached);
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
        std::fprintf(stderr, "libmariadb: %s\n", mysql_error(mysql));
        std::exit(1);
    }
    MYSQL_RES *result = mysql_store_result(mysql);
    const unsigned fields = mysql_num_fields(result);
    std::size_t bytes = 0;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        unsigned long *lengths = mysql_fetch_lengths(result);
        for (unsigned i = 0; i < fields; ++i)
            if (row[i])
                bytes += lengths[i] + std::size_t(row[i][0] != 0);
    }
    mysql_free_result(result);
    return bytes;
}

// This process's peak resident memory in KiB (VmHWM). After exec it covers only the new image,
// unlike the rusage of a forked child, which keeps the parent's peak.
long peakResidentKiB()
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib;
}

// A child started with PELMAR_BENCH_PEAK runs one fetch before main, writes its peak to the
// descriptor PELMAR_BENCH_PEAK_FD and exits.
[[maybe_unused]] const bool childRun = [] {
    const char *mode = std::getenv("PELMAR_BENCH_PEAK");
    if (!mode)
        return false;
    if (std::string(mode) == "pelmar") {
        auto session = MySQLSession::open(parameters());
        pelmarFetch(**session, true);
        (*session)->close();
    } else {
        MYSQL *mysql = libmariadbConnect();
        libmariadbFetch(mysql, true);
        mysql_close(mysql);
    }
    if (const char *fd = std::getenv("PELMAR_BENCH_PEAK_FD")) {
        const long kib = peakResidentKiB();
        (void)!write(std::atoi(fd), &kib, sizeof kib);
    }
    _exit(0);
}();

// Peak resident memory of one fetch in a fresh process of this program, in MiB.
double childPeakMiB(const char *mode)
{
    int channel[2];
    if (pipe(channel) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        setenv("PELMAR_BENCH_PEAK", mode, 1);
        setenv("PELMAR_BENCH_PEAK_FD", std::to_string(channel[1]).c_str(), 1);
        setenv("PELMAR_BENCH_TABLE", table.c_str(), 1);
        execl("/proc/self/exe", "mysql_fetch_peak", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(channel[1]);
    long kib = -1;
    if (read(channel[0], &kib, sizeof kib) != sizeof kib)
        kib = -1;
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return double(kib) / 1024.0;
}

// Argument: 1 for the cached reply, 0 for the table read by the server.
void BM_PelmarFetch(benchmark::State &state)
{
    ensureFixture();
    auto session = MySQLSession::open(parameters());
    for (auto _ : state)
        benchmark::DoNotOptimize(pelmarFetch(**session, state.range(0) != 0));
    (*session)->close();
    state.counters["peak_MiB"] = childPeakMiB("pelmar");
    state.counters["rows"] = 1'000'000;
}

void BM_LibMariaDBFetch(benchmark::State &state)
{
    ensureFixture();
    MYSQL *mysql = libmariadbConnect();
    for (auto _ : state)
        benchmark::DoNotOptimize(libmariadbFetch(mysql, state.range(0) != 0));
    mysql_close(mysql);
    state.counters["peak_MiB"] = childPeakMiB("libmariadb");
    state.counters["rows"] = 1'000'000;
}

// Both fetches alternately: the time ratio Pelmar / libmariadb and the ratio of the client CPU
// each spent. Uncached, the server paces both fetches and the time ratio stays near 1; the CPU
// ratio still shows the clients' own cost.
void BM_PelmarToLibMariaDBRatio(benchmark::State &state)
{
    ensureFixture();
    const bool cached = state.range(0) != 0;
    auto session = MySQLSession::open(parameters());
    MYSQL *mysql = libmariadbConnect();
    pelmar::bench::alternateAndCompare(
        state,
        [&] {
            benchmark::DoNotOptimize(pelmarFetch(**session, cached));
            return true;
        },
        [&] {
            benchmark::DoNotOptimize(libmariadbFetch(mysql, cached));
            return true;
        },
        "fetch failed");
    mysql_close(mysql);
    (*session)->close();
}

} // namespace

BENCHMARK(BM_PelmarFetch)->ArgName("cached")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LibMariaDBFetch)->ArgName("cached")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PelmarToLibMariaDBRatio)->ArgName("cached")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(6);
