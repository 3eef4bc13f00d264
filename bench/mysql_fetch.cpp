// Fetching 1,000,000 rows of 10 columns from the MariaDB test server into a QueryResult, next to
// libmariadb's mysql_real_query + mysql_store_result reading every field, in the same run.
// Reports the time of each, their time and client CPU ratios, and the peak resident memory of one
// fetch in a fresh process of this program. Run with the variables of scripts/test-services
// (PELMAR_TEST_MYSQL_*).
#include <benchmark/benchmark.h>

#include <mysql.h>
#include <sys/wait.h>
#include <time.h>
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
const std::string selectAll = "SELECT * FROM " + table;

// The fixture table, made once and dropped when the program ends.
struct Fixture {
    Fixture()
    {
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
             }) {
            auto done = (*session)->execute(sql, std::nullopt);
            if (!done) {
                std::fprintf(stderr, "%s: %s\n", sql.c_str(), errorMessage(done.error()).c_str());
                std::exit(1);
            }
        }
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
    }
    pid_t owner = getpid();
};

std::size_t pelmarFetch(MySQLSession &session);
MYSQL *libmariadbConnect();
std::size_t libmariadbFetch(MYSQL *mysql);

// The fixture, then one fetch of each kind, so the first measured run does not pay for a cold
// buffer pool or the server's clean-up after the load.
void ensureFixture()
{
    static bool ready = [] {
        static Fixture fixture;
        auto session = MySQLSession::open(parameters());
        pelmarFetch(**session);
        (*session)->close();
        MYSQL *mysql = libmariadbConnect();
        libmariadbFetch(mysql);
        mysql_close(mysql);
        return true;
    }();
    (void)ready;
}

std::size_t pelmarFetch(MySQLSession &session)
{
    auto result = session.execute(selectAll, std::nullopt);
    if (!result || result->rows.size() != 1'000'000) {
        std::fprintf(stderr, "pelmar fetch failed\n");
        std::exit(1);
    }
    std::size_t cells = 0;
    for (const ResultRow &row : result->rows)
        cells += row.size();
    return cells;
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

std::size_t libmariadbFetch(MYSQL *mysql)
{
    if (mysql_real_query(mysql, selectAll.data(), selectAll.size()) != 0) {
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
        pelmarFetch(**session);
        (*session)->close();
    } else {
        MYSQL *mysql = libmariadbConnect();
        libmariadbFetch(mysql);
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

void BM_PelmarFetch(benchmark::State &state)
{
    ensureFixture();
    auto session = MySQLSession::open(parameters());
    for (auto _ : state)
        benchmark::DoNotOptimize(pelmarFetch(**session));
    (*session)->close();
    state.counters["peak_MiB"] = childPeakMiB("pelmar");
    state.counters["rows"] = 1'000'000;
}

void BM_LibMariaDBFetch(benchmark::State &state)
{
    ensureFixture();
    MYSQL *mysql = libmariadbConnect();
    for (auto _ : state)
        benchmark::DoNotOptimize(libmariadbFetch(mysql));
    mysql_close(mysql);
    state.counters["peak_MiB"] = childPeakMiB("libmariadb");
    state.counters["rows"] = 1'000'000;
}

// CPU time of this whole process (the I/O thread included), in nanoseconds.
std::int64_t processCPUNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Both fetches alternately in each iteration: the time ratio Pelmar / libmariadb (below 1 is
// faster), and the ratio of the client CPU each spent. The server paces both fetches, so the time
// ratio stays near 1 while the server is the slower side; the CPU ratio shows the clients' own cost.
void BM_PelmarToLibMariaDBRatio(benchmark::State &state)
{
    ensureFixture();
    auto session = MySQLSession::open(parameters());
    MYSQL *mysql = libmariadbConnect();
    using Clock = std::chrono::steady_clock;
    Clock::duration pelmar{}, library{};
    std::int64_t pelmarCPU = 0, libraryCPU = 0;
    bool pelmarFirst = true;
    for (auto _ : state) {
        // Alternate the order so that neither side always finds the memory the other just freed.
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = Clock::now();
            const std::int64_t startCPU = processCPUNanoseconds();
            if (pelmarFirst == (turn == 0)) {
                benchmark::DoNotOptimize(pelmarFetch(**session));
                pelmar += Clock::now() - start;
                pelmarCPU += processCPUNanoseconds() - startCPU;
            } else {
                benchmark::DoNotOptimize(libmariadbFetch(mysql));
                library += Clock::now() - start;
                libraryCPU += processCPUNanoseconds() - startCPU;
            }
        }
        pelmarFirst = !pelmarFirst;
    }
    state.counters["ratio"] = double(pelmar.count()) / double(library.count());
    state.counters["cpu_ratio"] = double(pelmarCPU) / double(libraryCPU);
    mysql_close(mysql);
    (*session)->close();
}

} // namespace

BENCHMARK(BM_PelmarFetch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LibMariaDBFetch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PelmarToLibMariaDBRatio)->Unit(benchmark::kMillisecond)->Iterations(6);
