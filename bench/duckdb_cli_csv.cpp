// The pelmar tool printing generated rows of three columns from a DuckDB file as CSV, alternated
// run by run with its anchor, DuckDB's own library in a plain streaming loop writing the same CSV
// (bench/anchors/duckdb_csv_loop.cpp): each program's output read from a pipe, the median wall
// time of each side and their ratio beside the goal, and each program's own peak memory (pelmar's
// without the duckdb program it starts, which holds the engine as the anchor does); and alternated
// with the duckdb program alone printing the rows as the JSON pelmar reads.
// Rows: PELMAR_BENCH_ROWS (1,000,000 by default). The duckdb program is the tests' one on the same
// library, unless PELMAR_DUCKDB names another. Before the timing both sides' CSV must hold the
// same rows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_env.h"

namespace {

const std::int64_t rows = pelmar::bench::countFromEnvironment("PELMAR_BENCH_ROWS", 1'000'000);
// pelmar's peak memory stays under this at any row count.
constexpr double memoryGoalMiB = 50;

std::string databaseFile()
{
    return (std::filesystem::temp_directory_path() / ("pelmar-bench-" + std::to_string(::getpid()) + ".duckdb"))
        .string();
}

std::string query()
{
    return "SELECT i AS id, i * 2 AS doppio, 'riga ' || i AS testo FROM range(1, " + std::to_string(rows + 1) +
           ") t(i)";
}

void BM_PelmarCSVAgainstTheLibrarysLoop(benchmark::State &state)
{
    using namespace pelmar::bench;
    const std::string file = databaseFile();
    const std::vector<std::string> pelmar = {pelmarExecutable(), file, "--csv", "-e", query()};
    const std::vector<std::string> anchor = {PELMAR_DUCKDB_CSV_LOOP, file, query()};
    // Before the timing each prints the rows once to a check that reads its CSV field by field:
    // both must hold the header and every row alike, and a timed run must print as many bytes as
    // its side's checked run did.
    const PrintedCSV pelmarRows = printCSV(pelmar), anchorRows = printCSV(anchor);
    if (!anchorRows.run.ok() || !sameRows("pelmar", pelmarRows, "the library's loop", anchorRows.rows, rows + 1)) {
        state.SkipWithError("pelmar's CSV does not hold the rows the library's loop prints");
        for (auto _ : state) {
        }
        return;
    }
    compareAlternately(state, Side{"pelmar", [&] { return runPrinting(pelmar, pelmarRows.run.bytes); }},
                       Side{"library_loop", [&] { return runPrinting(anchor, anchorRows.run.bytes); }},
                       Goal{.bound = 1.0, .text = "<= 1.0 of the library's own loop", .peakMiB = memoryGoalMiB});
    state.counters["rows"] = double(rows);
}

// The duckdb program itself printing the same rows as the JSON pelmar reads from it: what pelmar
// adds to the program it drives.
void BM_PelmarCSVAgainstTheProgramsOwnJSON(benchmark::State &state)
{
    const std::string file = databaseFile();
    const std::string statement = file + ".sql";
    std::ofstream(statement) << query() << ";\n";
    const std::vector<std::string> pelmar = {pelmar::bench::pelmarExecutable(), file, "--csv", "-e",
                                             query()};
    const std::vector<std::string> program = {std::getenv("PELMAR_DUCKDB"), "-json", file};
    pelmar::bench::compareAlternately(
        state, pelmar::bench::Side{"pelmar", [&] { return pelmar::bench::runProgram(pelmar); }},
        pelmar::bench::Side{"program_json", [&] { return pelmar::bench::runProgram(program, {}, statement); }},
        pelmar::bench::Goal{.bound = 1.0, .text = "<= 1.0 of the duckdb program's own JSON", .peakMiB = memoryGoalMiB});
    state.counters["rows"] = double(rows);
    std::filesystem::remove(statement);
}

} // namespace

BENCHMARK(BM_PelmarCSVAgainstTheLibrarysLoop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PelmarCSVAgainstTheProgramsOwnJSON)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ::setenv("PELMAR_DUCKDB", PELMAR_DUCKDB_STANDIN, 0);
    const std::string file = databaseFile();
    // The file only has to exist (the statement generates the rows): the duckdb program makes it.
    if (!pelmar::bench::runProgram({PELMAR_DUCKDB_STANDIN, file}).ok()) {
        std::fprintf(stderr, "the duckdb program could not make %s\n", file.c_str());
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(file);
    std::filesystem::remove(file + ".wal");
    return 0;
}
