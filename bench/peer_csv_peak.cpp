// The pelmar tool printing the generated rows of the SQL Server and Cassandra test peers
// (tests/peers/tds_peer.py's generated(N), cql_peer.py's generated_N: a bigint id from 1, its
// double and the text "riga <id>") as CSV, a size and ten times that size alternated run by run:
// the median wall time of each, and pelmar's own peak memory at each beside its goal, a bound at
// any size and no more at the larger size than a little over the smaller's (memory that stays
// flat whatever the rows). Rows: PELMAR_BENCH_ROWS (1,000,000 by default; the larger run reads
// ten times as many). Needs python3 and the pelmar executable of the same build.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_env.h"

namespace {

const std::int64_t rows = pelmar::bench::benchRows(1'000'000);
// pelmar's peak memory stays under this at any row count...
constexpr double memoryGoalMiB = 50;
// ... and at ten times the rows grows by no more than this.
constexpr double memoryGrowthGoalMiB = 8;

// A test peer started as a child, its port read from the line it prints once it listens (within
// ten seconds, else the program ends with status 2); it is ended with the benchmark.
class Peer {
public:
    Peer(std::vector<std::string> command, std::string readyWord)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            std::exit(2);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char *> argv;
        for (auto &argument : command)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", command[1].c_str());
            std::exit(2);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pollfd waiting{fds[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&waiting, 1, int(left.count())) <= 0) {
                std::fprintf(stderr, "%s did not say its port within 10 s: %s\n", command[1].c_str(), line.c_str());
                ::kill(m_pid, SIGTERM);
                ::waitpid(m_pid, nullptr, 0);
                std::exit(2);
            }
            char buffer[256];
            const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
            if (count <= 0)
                break;
            line.append(buffer, std::size_t(count));
        }
        ::close(fds[0]);
        const auto at = line.find(readyWord);
        m_port = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + readyWord.size());
        if (m_port <= 0) {
            std::fprintf(stderr, "%s did not say its port: %s\n", command[1].c_str(), line.c_str());
            std::exit(2);
        }
    }
    ~Peer()
    {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int port() const { return m_port; }

private:
    pid_t m_pid = 0;
    int m_port = 0;
};

std::string peerScript(const char *name)
{
    return std::string(PELMAR_SOURCE_DIR) + "/tests/peers/" + name;
}

Peer &sqlServerPeer()
{
    // No password: the tool asks for one only at a terminal, and the peer takes the empty one.
    static Peer peer({"python3", peerScript("tds_peer.py"), "--encryption", "notsup", "--password", ""},
                     "tds_peer ready ");
    return peer;
}

Peer &cassandraPeer()
{
    static Peer peer({"python3", peerScript("cql_peer.py"), "--fixtures", peerScript("cql_fixtures.json")}, "port ");
    return peer;
}

// The CSV the tool must print of `count` generated rows: the header, then "n,2n,riga n" for each
// n from 1; and its length in bytes.
struct GeneratedCSV {
    pelmar::bench::CSVRows rows;
    std::size_t bytes = 0;
};

GeneratedCSV generatedCSV(std::int64_t count)
{
    GeneratedCSV generated;
    std::string text = "id,doppio,testo\n";
    for (std::int64_t n = 1; n <= count; ++n) {
        char line[80];
        const int length = std::snprintf(line, sizeof line, "%lld,%lld,riga %lld\n", static_cast<long long>(n),
                                         static_cast<long long>(2 * n), static_cast<long long>(n));
        text.append(line, std::size_t(length));
        if (text.size() >= (1 << 16) || n == count) {
            generated.rows.feed(text);
            generated.bytes += text.size();
            text.clear();
        }
    }
    return generated;
}

std::vector<std::string> pelmarCommand(const std::string &url, const std::string &sql)
{
    return {pelmar::bench::pelmarExecutable(), url, "--csv", "-e", sql};
}

// Both sizes alternated; the label says pelmar's peak at each beside the goals. Before the timing
// one run at the smaller size must print exactly the generated rows; a timed run fails when it
// prints another number of bytes than the generated rows of its size take.
void compareSizes(benchmark::State &state, const std::function<std::string(std::int64_t)> &sql, const std::string &url)
{
    const std::int64_t larger = rows * 10;
    const GeneratedCSV expected = generatedCSV(rows);
    const std::size_t largerBytes = generatedCSV(larger).bytes;
    const pelmar::bench::PrintedCSV printed = pelmar::bench::printCSV(pelmarCommand(url, sql(rows)));
    if (!pelmar::bench::sameRows("pelmar", printed, "the peer's generated rows", expected.rows, rows + 1)) {
        state.SkipWithError("pelmar's CSV does not hold the peer's generated rows");
        for (auto _ : state) {
        }
        return;
    }
    const std::vector<std::string> smallRun = pelmarCommand(url, sql(rows)), largeRun = pelmarCommand(url, sql(larger));
    pelmar::bench::compareAlternately(
        state, pelmar::bench::Side{"rows_10x", [&] { return pelmar::bench::runPrinting(largeRun, largerBytes); }},
        pelmar::bench::Side{"rows_1x", [&] { return pelmar::bench::runPrinting(smallRun, expected.bytes); }});
    if (state.error_occurred())
        return;
    const double small = state.counters["rows_1x_peak_MiB"];
    const double large = state.counters["rows_10x_peak_MiB"];
    const bool met = small <= memoryGoalMiB && large <= memoryGoalMiB && large <= small + memoryGrowthGoalMiB;
    state.counters["rows"] = double(rows);
    state.counters["goal_met"] = met ? 1 : 0;
    char label[200];
    std::snprintf(label, sizeof label,
                  "pelmar peak %.1f MiB at %lld rows, %.1f MiB at %lld, goal <= %.0f MiB and "
                  "<= %.0f MiB more at ten times the rows: %s",
                  small, static_cast<long long>(rows), large, static_cast<long long>(larger), memoryGoalMiB,
                  memoryGrowthGoalMiB, met ? "met" : "NOT met");
    state.SetLabel(label);
}

void BM_SQLServerCSVPeakMemory(benchmark::State &state)
{
    compareSizes(
        state, [](std::int64_t count) { return "SELECT * FROM generated(" + std::to_string(count) + ")"; },
        "sqlserver://sa@127.0.0.1:" + std::to_string(sqlServerPeer().port()) + "/master?sslmode=disable");
}

void BM_CassandraCSVPeakMemory(benchmark::State &state)
{
    compareSizes(
        state,
        [](std::int64_t count) {
            return "SELECT * FROM generated /* peer: generated_" + std::to_string(count) + " */";
        },
        "cassandra://127.0.0.1:" + std::to_string(cassandraPeer().port()) + "/app?sslmode=disable");
}

} // namespace

BENCHMARK(BM_SQLServerCSVPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CassandraCSVPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(5);
