// The pelmar tool printing rows of ten mixed columns from PostgreSQL as CSV, alternated run by run
// with its anchor, psql's COPY ... TO STDOUT WITH CSV on the same server (and, as a second
// comparison, with psql --csv): each program's output read from a pipe, the median wall time of
// each side and their ratio beside the goal, and each program's own peak memory beside its goal;
// before the timing both sides' CSV must hold the same rows.
// Rows: PELMAR_BENCH_ROWS (3,000,000 by default). Needs the servers of scripts/test-services
// (PELMAR_TEST_PG_* and PELMAR_TEST_PASSWORD), psql, and the pelmar executable of the same build
// (or PELMAR_BENCH_PELMAR).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_postgres.h"

using namespace pelmar;
using pelmar::bench::openPostgres;
using pelmar::bench::pelmarExecutable;
using pelmar::bench::psqlArguments;
using pelmar::bench::testVariable;

namespace {

const char *const table = "pelmar_bench_cli_csv";
const std::int64_t rows = pelmar::bench::countFromEnvironment("PELMAR_BENCH_ROWS", 3'000'000);
// pelmar's peak memory stays under this at any row count.
constexpr double memoryGoalMiB = 50;

std::string query()
{
    return std::string("SELECT * FROM ") + table + " ORDER BY id";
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

// psql spells a boolean t or f where pelmar spells it true or false: the same value. No other
// column of the table holds a lone t or f.
std::string_view psqlBoolean(std::string_view field)
{
    return field == "t" ? "true" : field == "f" ? "false" : field;
}

// pelmar against one anchor; pelmar's peak memory is checked against its own goal too. Before
// the timing each prints the rows once to a check that reads its CSV field by field: both must
// hold the header and every row alike, and a timed run must print as many bytes as its side's
// checked run did.
void compare(benchmark::State &state, const char *anchorName, std::vector<std::string> anchorCommand,
             pelmar::bench::Goal goal)
{
    using namespace pelmar::bench;
    const std::vector<std::string> pelmar = pelmarCommand();
    const PrintedCSV pelmarRows = printCSV(pelmar), anchorRows = printCSV(anchorCommand, CSVRows(psqlBoolean));
    if (!anchorRows.run.ok() || !sameRows("pelmar", pelmarRows, anchorName, anchorRows.rows, rows + 1)) {
        state.SkipWithError("pelmar's CSV does not hold the rows psql prints");
        for (auto _ : state) {
        }
        return;
    }
    compareAlternately(state, Side{"pelmar", [&] { return runPrinting(pelmar, pelmarRows.run.bytes); }},
                       Side{anchorName, [&] { return runPrinting(anchorCommand, anchorRows.run.bytes); }}, goal);
    state.counters["rows"] = double(rows);
}

void BM_PelmarCSVAgainstCopy(benchmark::State &state)
{
    compare(state, "copy", psqlCopyCommand(),
            {.bound = 1.10, .text = "<= 1.10 of COPY TO STDOUT", .peakMiB = memoryGoalMiB});
}

// The lead pelmar had over psql --csv when it held every row, kept.
void BM_PelmarCSVAgainstPsqlCSV(benchmark::State &state)
{
    compare(state, "psql_csv", psqlCSVCommand(),
            {.bound = 0.63, .text = "<= 0.63 of psql --csv", .peakMiB = memoryGoalMiB});
}

void runOrExit(PostgresSession &session, const std::string &sql)
{
    if (auto result = session.execute(sql, std::nullopt); !result) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), errorMessage(result.error()).c_str());
        std::exit(2);
    }
}

} // namespace

BENCHMARK(BM_PelmarCSVAgainstCopy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PelmarCSVAgainstPsqlCSV)->Unit(benchmark::kMillisecond)->Iterations(3);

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
    return 0;
}
