// PELMAR_BENCH_ROWS rows (a million unless set) of 3 columns (UInt64, String, Float64) from the
// ClickHouse test server: the executor (JSONCompact over HTTP, rows read as the body streams) in
// a program of its own, bench_clickhouse_reader, against its anchor, the native client
// `clickhouse-client --format TSV` writing the same rows to a pipe: two whole processes, each
// with its start, its connection and its rows, run alternately; the ratio is printed beside its
// goal (at most 1.5) with each side's own peak memory. An endless query under a row cap of 1000
// runs against the native client's own cap: the cap must end the request and keep memory to the
// rows kept. Each side checks its rows (the reader exits non-zero on a short or wrong result, the
// client's output must hold every row). Run with PELMAR_TEST_CH_* set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_env.h"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

std::int64_t rowCount()
{
    return benchRows(1'000'000);
}

std::string query()
{
    return "SELECT number AS id, concat('name-', toString(number)) AS name, number / 7 AS ratio "
           "FROM system.numbers LIMIT " +
           std::to_string(rowCount());
}

const std::string endless = "SELECT number AS id, concat('name-', toString(number)) AS name FROM system.numbers";

// Pelmar's executor in its own process.
ChildRun pelmarFetch(const std::string &what)
{
    return runProgram({PELMAR_CLICKHOUSE_READER, what});
}

// The native client on the server's TCP port, its rows to the benchmark's pipe; a run whose
// output is shorter than `leastBytes` counts as failed.
ChildRun nativeFetch(const std::string &sql, std::size_t leastBytes, std::vector<std::string> settings = {})
{
    std::vector<std::string> command = {"/usr/bin/clickhouse-client", "--host", testVariable("CH_HOST"), "--port",
                                        testVariable("CH_TCP_PORT"), "--user", testVariable("CH_USER"), "--password",
                                        testVariable("PASSWORD"), "--format", "TSV", "--query", sql};
    command.insert(command.end(), settings.begin(), settings.end());
    ChildRun run = runProgram(command);
    if (run.ok() && run.bytes < leastBytes)
        run.status = 1;
    return run;
}

// Each TSV row holds at least its id, "name-" and its id again, a ratio and three separators.
std::size_t leastBytesOf(std::int64_t rows)
{
    return std::size_t(rows) * 10;
}

void BM_ExecutorToNativeClientRatio(benchmark::State &state)
{
    compareAlternately(state, Side{"pelmar", [] { return pelmarFetch(std::to_string(rowCount())); }},
                       Side{"clickhouse_client", [] { return nativeFetch(query(), leastBytesOf(rowCount())); }},
                       Goal{1.5, "within 1.5x of clickhouse-client --format TSV"}, "fetch failed");
    state.counters["rows"] = double(rowCount());
}
BENCHMARK(BM_ExecutorToNativeClientRatio)->Unit(benchmark::kMillisecond)->Iterations(6);

// The cap ends the request: an endless query capped at 1000 rows, against the native client's
// own cap (the server stops after the block that passes it, 65,536 rows here, all of which the
// client reads); memory stays that of the rows kept.
void BM_CappedEndlessQuery(benchmark::State &state)
{
    compareAlternately(state, Side{"pelmar_capped", [] { return pelmarFetch("capped"); }},
                       Side{"clickhouse_client_capped",
                            [] {
                                return nativeFetch(endless, 1000 * 8,
                                                   {"--max_result_rows=1001", "--result_overflow_mode=break"});
                            }},
                       Goal{1.0, "at or under clickhouse-client's own cap"}, "capped fetch failed");
}
BENCHMARK(BM_CappedEndlessQuery)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
