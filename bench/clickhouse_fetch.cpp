// PELMAR_BENCH_ROWS rows (ten million unless set) of 3 columns (UInt64, String, Float64) from the
// ClickHouse test server, printed as CSV the way users print them: `pelmar URL --csv -e Q` over
// HTTP against its anchor, the native client `clickhouse-client --format CSVWithNames --query Q`
// (a header line, as pelmar prints one) on the server's TCP port, both as the same user, each read
// to the end from a pipe, run alternately; the ratio is printed beside its goal (at most 1.0: no
// slower than the native client) with each side's own peak memory, pelmar's beside its own goal.
// Before the timing each side prints the rows once to a check that reads its CSV field by field:
// both must hold the same rows, else the benchmark fails; a timed run that prints another number
// of bytes than its side's checked run fails it too. An endless query under a row cap of 1000 runs
// against the native client's own cap, both as the test servers' user with its password: the cap
// must end the request and keep memory to the rows kept. Run with PELMAR_TEST_CH_* set, and the
// pelmar executable of the same build (or PELMAR_BENCH_PELMAR).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_env.h"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

std::int64_t rowCount()
{
    return benchRows(10'000'000);
}

std::string query()
{
    return "SELECT number, toString(number), number * 1.5 FROM numbers(" + std::to_string(rowCount()) + ")";
}

// pelmar's peak memory stays under this at any row count: the rows go out as they arrive.
constexpr double memoryGoalMiB = 50;

const std::string endless = "SELECT number AS id, concat('name-', toString(number)) AS name FROM system.numbers";

// The tool as a user runs it. The test server's user without a password: the tool takes no
// password on its command line.
std::vector<std::string> pelmarCSV()
{
    return {pelmarExecutable(),
            "clickhouse://default@" + testVariable("CH_HOST") + ":" + testVariable("CH_HTTP_PORT") +
                "/default?sslmode=disable",
            "--csv", "-e", query()};
}

// The native client as `user`, with the test servers' password when one is given.
std::vector<std::string> nativeClient(const std::string &sql, const char *format, const std::string &user,
                                      const std::string &password = {}, std::vector<std::string> settings = {})
{
    const std::string host = testVariable("CH_HOST"), port = testVariable("CH_TCP_PORT");
    std::vector<std::string> command = {
        "/usr/bin/clickhouse-client", "--host", host, "--port", port, "--user", user, "--format", format};
    if (!password.empty())
        command.insert(command.end(), {"--password", password});
    command.insert(command.end(), {"--query", sql});
    command.insert(command.end(), settings.begin(), settings.end());
    return command;
}

void BM_CSVToNativeClientRatio(benchmark::State &state)
{
    const std::vector<std::string> pelmar = pelmarCSV();
    const std::vector<std::string> client = nativeClient(query(), "CSVWithNames", "default");
    // Both hold the same rows, the header and every one of the query's; the timed runs must print
    // as many bytes as these did.
    const PrintedCSV pelmarRows = printCSV(pelmar), clientRows = printCSV(client);
    if (!clientRows.run.ok() || !sameRows("pelmar", pelmarRows, "clickhouse-client", clientRows.rows, rowCount() + 1)) {
        state.SkipWithError("pelmar's CSV does not hold the rows clickhouse-client prints");
        for (auto _ : state) {
        }
        return;
    }
    compareAlternately(
        state, Side{"pelmar", [&] { return runPrinting(pelmar, pelmarRows.run.bytes); }},
        Side{"clickhouse_client", [&] { return runPrinting(client, clientRows.run.bytes); }},
        Goal{.bound = 1.0, .text = "no slower than clickhouse-client --format CSVWithNames", .peakMiB = memoryGoalMiB},
        "a CSV run failed");
    state.counters["rows"] = double(rowCount());
}
BENCHMARK(BM_CSVToNativeClientRatio)->Unit(benchmark::kMillisecond)->Iterations(5);

// The cap ends the request: an endless query capped at 1000 rows read by the executor in a
// program of its own (bench_clickhouse_reader), against the native client's own cap (the server
// stops after the block that passes it, 65,536 rows here, all of which the client reads); memory
// stays that of the rows kept.
void BM_CappedEndlessQuery(benchmark::State &state)
{
    // The user bench_clickhouse_reader logs in as.
    const std::vector<std::string> client =
        nativeClient(endless, "TSV", testVariable("CH_USER"), testVariable("PASSWORD"),
                     {"--max_result_rows=1001", "--result_overflow_mode=break"});
    compareAlternately(state, Side{"pelmar_capped", [] { return runProgram({PELMAR_CLICKHOUSE_READER}); }},
                       Side{"clickhouse_client_capped",
                            [&] {
                                ChildRun run = runProgram(client);
                                // Each TSV row holds at least its id, "name-" and a separator.
                                if (run.ok() && run.bytes < 1000 * 8)
                                    run.status = 1;
                                return run;
                            }},
                       Goal{1.0, "at or under clickhouse-client's own cap"}, "capped fetch failed");
}
BENCHMARK(BM_CappedEndlessQuery)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
