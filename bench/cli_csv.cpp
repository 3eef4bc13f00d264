// The pelmar tool printing 1,000,000 rows of ten mixed columns from PostgreSQL as CSV, next to
// psql's COPY ... TO STDOUT WITH CSV and psql --csv on the same server in the same run: wall time
// of each program with its output read from a pipe, best of each, and the ratios. Needs the
// servers of scripts/test-services (PELMAR_TEST_PG_* and PELMAR_TEST_PASSWORD), psql, and the
// pelmar executable of the same build (or PELMAR_BENCH_PELMAR).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_postgres.h"

extern char **environ;

using namespace pelmar;
using pelmar::bench::openPostgres;
using pelmar::bench::psqlArguments;
using pelmar::bench::testVariable;

namespace {

const char *const table = "pelmar_bench_cli_csv";
constexpr std::int64_t rows = 1'000'000;

std::string query()
{
    return std::string("SELECT * FROM ") + table + " ORDER BY id";
}

std::string pelmarExecutable()
{
    if (const char *path = std::getenv("PELMAR_BENCH_PELMAR"))
        return path;
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "cli" / "pelmar").string();
}

// pelmar logs in as the trust user, like psql: no password travels on a command line.
std::vector<std::string> pelmarCommand()
{
    return {pelmarExecutable(),
            "postgresql://" + testVariable("PG_TRUST_USER") + "@" + testVariable("PG_HOST") + ":" +
                testVariable("PG_PORT") + "/" + testVariable("PG_DB") + "?sslmode=disable",
            "--csv", "-e", query()};
}

std::vector<std::string> psqlCopyCommand()
{
    auto arguments = psqlArguments();
    arguments.insert(arguments.end(), {"-c", "COPY (" + query() + ") TO STDOUT WITH CSV HEADER"});
    return arguments;
}

std::vector<std::string> psqlCSVCommand()
{
    auto arguments = psqlArguments();
    arguments.insert(arguments.end(), {"--csv", "-c", query()});
    return arguments;
}

struct Run {
    double seconds = 0;
    std::size_t bytes = 0;
    int status = -1;
};

// Runs the program with its standard output on a pipe that is read to the end.
Run timeRun(const std::vector<std::string> &command)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv;
    for (const auto &argument : command)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(2);
    }
    static char buffer[1 << 16];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            run.bytes += static_cast<std::size_t>(n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

double bestPelmar = 0, bestCopy = 0, bestCSV = 0;

void measure(benchmark::State &state, const std::vector<std::string> &command, double &best)
{
    for (auto _ : state) {
        const Run run = timeRun(command);
        if (run.status != 0) {
            state.SkipWithError("the program failed");
            return;
        }
        state.SetIterationTime(run.seconds);
        state.counters["MB_out"] = double(run.bytes) / 1e6;
        best = best == 0 ? run.seconds : std::min(best, run.seconds);
    }
    state.counters["rows"] = double(rows);
}

void BM_PelmarCSV(benchmark::State &state)
{
    measure(state, pelmarCommand(), bestPelmar);
}
void BM_PsqlCopyCSV(benchmark::State &state)
{
    measure(state, psqlCopyCommand(), bestCopy);
}
void BM_PsqlCSV(benchmark::State &state)
{
    measure(state, psqlCSVCommand(), bestCSV);
}

void runOrExit(PostgresSession &session, const std::string &sql)
{
    if (auto result = session.execute(sql, std::nullopt); !result) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), errorMessage(result.error()).c_str());
        std::exit(2);
    }
}

} // namespace

BENCHMARK(BM_PelmarCSV)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_PsqlCopyCSV)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_PsqlCSV)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    {
        auto session = openPostgres("PG_SUPERUSER");
        const std::string name = table;
        runOrExit(*session, "DROP TABLE IF EXISTS " + name);
        runOrExit(*session,
                  "CREATE TABLE " + name +
                      " AS SELECT i AS id, i::bigint * 2 AS big, (i * 1.5)::numeric(12,2) AS amount, 'text, ' || i AS "
                      "label, i % 2 = 0 AS flag, timestamptz '2024-01-01 00:00:00+00' + i * interval '1 second' AS at, "
                      "md5(i::text) AS digest, (i * 0.25)::float8 AS ratio, i::text AS code, date '2020-01-01' + "
                      "(i % 1000) AS day FROM generate_series(1, " +
                      std::to_string(rows) + ") i");
        runOrExit(*session, "GRANT SELECT ON " + name + " TO " + testVariable("PG_TRUST_USER"));
        session->close();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        auto session = openPostgres("PG_SUPERUSER");
        runOrExit(*session, std::string("DROP TABLE IF EXISTS ") + table);
        session->close();
    }
    if (bestPelmar > 0 && bestCopy > 0 && bestCSV > 0)
        std::printf("1M x 10 rows as CSV, best of each: pelmar %.3f s, psql COPY %.3f s, psql --csv %.3f s; "
                    "pelmar / psql --csv %.2f, pelmar / psql COPY %.2f\n",
                    bestPelmar, bestCopy, bestCSV, bestPelmar / bestCSV, bestPelmar / bestCopy);
    return 0;
}
