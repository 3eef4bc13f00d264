// PELMAR_BENCH_ROWS rows (ten million unless set) of 3 columns (UInt64, String, Float64) from the
// ClickHouse test server, printed as CSV the way users print them: `pelmar URL --csv -e Q` over
// HTTP against its anchor, the native client `clickhouse-client --format CSV --query Q` on the
// server's TCP port, both as the same user, each read to the end from a pipe, run alternately; the
// ratio is printed beside its goal (at most 1.0: no slower than the native client) with each
// side's own peak memory, pelmar's beside its own goal. Before the timing each side prints the rows once to a check that reads
// its CSV field by field: both must hold the same rows (pelmar's header line against the
// client's CSVWithNames), else the benchmark fails. An endless query under a row cap of 1000 runs
// against the native client's own cap: the cap must end the request and keep memory to the rows
// kept. Run with PELMAR_TEST_CH_* set, and the pelmar executable of the same build (or
// PELMAR_BENCH_PELMAR).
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

std::vector<std::string> nativeClient(const std::string &sql, const char *format, std::vector<std::string> settings = {})
{
    std::vector<std::string> command = {"/usr/bin/clickhouse-client", "--host", testVariable("CH_HOST"), "--port",
                                        testVariable("CH_TCP_PORT"), "--user", "default", "--format", format,
                                        "--query", sql};
    command.insert(command.end(), settings.begin(), settings.end());
    return command;
}

// The rows of a CSV text whatever its quoting: each field's unquoted bytes go into a digest,
// with the ends of fields and rows, so that "0" and 0 read the same and a comma inside quotes
// stays inside its field.
class CSVRows {
public:
    void feed(std::string_view piece)
    {
        for (const char c : piece) {
            if (m_inQuotes) {
                if (c == '"')
                    m_inQuotes = false, m_quoteClosed = true;
                else
                    add(c);
                continue;
            }
            if (c == '"') {
                if (m_quoteClosed) // a doubled quote inside quotes
                    add('"');
                m_inQuotes = true;
                m_quoteClosed = false;
            } else if (c == ',') {
                endField();
            } else if (c == '\n') {
                endField();
                mix(0x1e);
                ++m_rows;
            } else {
                add(c);
            }
            if (c == ',' || c == '\n')
                m_quoteClosed = false;
        }
    }
    // Whole rows only: a text that stops inside quotes or inside a line is broken.
    bool whole() const { return !m_inQuotes && !m_inField; }
    std::int64_t rows() const { return m_rows; }
    std::uint64_t digest() const { return m_digest; }

private:
    void add(char c)
    {
        m_inField = true;
        mix(static_cast<unsigned char>(c));
    }
    void endField()
    {
        m_inField = false;
        mix(0x1f);
    }
    void mix(unsigned value)
    {
        m_digest = (m_digest ^ value) * 0x100000001b3ull;
    }

    bool m_inQuotes = false;
    bool m_quoteClosed = false;
    bool m_inField = false;
    std::int64_t m_rows = 0;
    std::uint64_t m_digest = 0xcbf29ce484222325ull;
};

CSVRows rowsOf(const std::vector<std::string> &command)
{
    CSVRows rows;
    const ChildRun run = runProgram(command, {}, "/dev/null", [&](std::string_view piece) { rows.feed(piece); });
    if (!run.ok()) {
        std::fprintf(stderr, "%s ended with status %d\n", command.front().c_str(), run.status);
        std::exit(1);
    }
    return rows;
}

// pelmar's CSV and the client's hold the same rows, the header and every one of the query's.
bool sameRows()
{
    const CSVRows pelmar = rowsOf(pelmarCSV());
    const CSVRows client = rowsOf(nativeClient(query(), "CSVWithNames"));
    const bool same = pelmar.whole() && client.whole() && pelmar.rows() == rowCount() + 1 &&
                      client.rows() == pelmar.rows() && client.digest() == pelmar.digest();
    if (!same)
        std::fprintf(stderr, "pelmar printed %lld rows, clickhouse-client %lld (%s)\n",
                     static_cast<long long>(pelmar.rows()), static_cast<long long>(client.rows()),
                     client.digest() == pelmar.digest() ? "the same text" : "not the same rows");
    return same;
}

void BM_CSVToNativeClientRatio(benchmark::State &state)
{
    if (!sameRows()) {
        state.SkipWithError("pelmar's CSV does not hold the rows clickhouse-client prints");
        for (auto _ : state) {
        }
        return;
    }
    const std::vector<std::string> pelmar = pelmarCSV();
    const std::vector<std::string> client = nativeClient(query(), "CSV");
    compareAlternately(state, Side{"pelmar", [&] { return runProgram(pelmar); }},
                       Side{"clickhouse_client", [&] { return runProgram(client); }},
                       Goal{1.0, "no slower than clickhouse-client --format CSV", false, memoryGoalMiB},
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
    const std::vector<std::string> client =
        nativeClient(endless, "TSV", {"--max_result_rows=1001", "--result_overflow_mode=break"});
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
