// The table exporter writing a PostgreSQL table of PELMAR_BENCH_ROWS rows (7,000,000 unless set)
// and 20 columns to CSV, next to psql --csv of the same query in the same run, with the peak
// memory of this process after the export. Needs the servers of scripts/test-services
// (PELMAR_TEST_PG_* and PELMAR_TEST_PASSWORD) and psql; the table is made once and kept.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "bench/bench_postgres.h"
#include "export/table/table_exporter.h"

extern char **environ;

using namespace pelmar;
using namespace pelmar::bench;
namespace fs = std::filesystem;

namespace {

const char *const table = "pelmar_bench_table_export";

std::int64_t rowCount()
{
    return countFromEnvironment("PELMAR_BENCH_ROWS", 7'000'000);
}

void ensureTable(PostgresSession &session)
{
    auto count = session.execute(std::string("SELECT count(*) FROM ") + table, std::nullopt);
    if (count && !count->rows.empty() && count->rows.front().front().stringValue() == std::to_string(rowCount()))
        return;
    (void)session.execute(std::string("DROP TABLE IF EXISTS ") + table, std::nullopt);
    std::string columns = "g AS id";
    for (int i = 1; i < 20; ++i)
        columns += i % 2 ? ", md5((g + " + std::to_string(i) + ")::text) AS c" + std::to_string(i)
                         : ", g * " + std::to_string(i) + " AS c" + std::to_string(i);
    (void)session.execute(std::string("CREATE TABLE ") + table + " AS SELECT " + columns + " FROM generate_series(1, " +
                              std::to_string(rowCount()) + ") g",
                          std::nullopt);
    (void)session.execute(std::string("ALTER TABLE ") + table + " ADD PRIMARY KEY (id)", std::nullopt);
    // psql logs in as the trust user, so that no password travels on its command line.
    (void)session.execute(std::string("GRANT SELECT ON ") + table + " TO " + testVariable("PG_TRUST_USER"),
                          std::nullopt);
}

void exportCSV(benchmark::State &state)
{
    auto session = openPostgres("PG_SUPERUSER");
    ensureTable(*session);
    const fs::path folder = fs::temp_directory_path() / "pelmar-bench-table-export";
    for (auto _ : state) {
        ExportProgress progress;
        auto summary = TableExporter(*session).exportTables(
            {DBObjectRef{std::string("public"), table}}, folder.string(), ExportOptions{ExportFormat::csv}, progress);
        if (!summary)
            state.SkipWithError(errorMessage(summary.error()).c_str());
        fs::remove_all(folder);
    }
    state.counters["peak_rss_mb"] = peakMemoryMegabytes();
    state.counters["rows"] = double(rowCount());
}

void psqlCSV(benchmark::State &state)
{
    auto session = openPostgres("PG_SUPERUSER");
    ensureTable(*session);
    const std::string output = (fs::temp_directory_path() / "pelmar-bench-psql.csv").string();
    std::vector<std::string> words = psqlArguments();
    words.insert(words.end(), {"--csv", "-o", output, "-c", std::string("SELECT * FROM ") + table + " ORDER BY id"});
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("psql did not start");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        fs::remove(output);
    }
}

} // namespace

BENCHMARK(exportCSV)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(psqlCSV)->Unit(benchmark::kSecond)->Iterations(1);
