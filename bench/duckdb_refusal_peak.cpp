// The peak memory of refusing a DuckDB answer past the bound of one answer read at once: a
// program standing for duckdb prints a JSON array larger than the bound (PELMAR_BENCH_MIB, 320 MiB
// by default), of many rows or of one row holding one value, read by the executor as a query
// without a row cap, as one with a cap of 1,000,000 rows and (the one value) streamed, each
// refused, each in a child of its own, alternated run by run with
// its anchor, a child that reads the same program's output through the same runner and drops it
// as it comes (the least any reader holds). The median wall time of each side, and each child's
// own peak memory beside the goal: a little over the bound, whatever the answer's size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "core/process/process_runner.h"
#include "core/session/row_sink.h"
#include "drivers/duckdb/duckdb_executor.h"

namespace {

namespace fs = std::filesystem;

const std::int64_t answerMiB = pelmar::bench::countFromEnvironment("PELMAR_BENCH_MIB", 320);
// The bound of an answer read at once is 256 MiB: the refusing reader holds that much at most,
// with the program's own libraries and the runner's buffers beside it.
constexpr double memoryGoalMiB = 256 + 48;
// The goal is the peak; the time beside the anchor is shown, loosely bounded.
constexpr pelmar::bench::Goal goal{10.0, "time: <= 10 of dropping the bytes", false, memoryGoalMiB};

fs::path folder()
{
    static const fs::path path = [] {
        fs::path made = fs::temp_directory_path() / ("pelmar-bench-refusal-" + std::to_string(::getpid()));
        fs::create_directories(made);
        return made;
    }();
    return path;
}

// The answers: rows of an id and a text, or one row whose one value is the whole answer; and
// the program that prints one of them whatever it is asked.
fs::path program(bool oneValue)
{
    const fs::path answer = folder() / (oneValue ? "one-value.json" : "rows.json");
    const fs::path script = folder() / (oneValue ? "duckdb-one-value" : "duckdb-rows");
    if (fs::exists(script))
        return script;
    {
        std::ofstream out(answer, std::ios::binary);
        const std::int64_t bytes = answerMiB << 20;
        if (oneValue) {
            out << "[{\"t\":\"";
            const std::string text(1 << 20, 'x');
            for (std::int64_t i = 0; i < answerMiB; ++i)
                out << text;
            out << "\"}]\n";
        } else {
            const std::string text(80, 'x');
            out << '[';
            std::int64_t written = 1;
            for (std::int64_t i = 1; written < bytes; ++i) {
                const std::string row =
                    (i > 1 ? ",\n{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"t\":\"" + text + "\"}";
                out << row;
                written += std::int64_t(row.size());
            }
            out << "]\n";
        }
    }
    std::ofstream(script) << "#!/bin/sh\ncat > /dev/null\nexec cat '" << answer.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::string self()
{
    return fs::canonical("/proc/self/exe").string();
}

// A sink that keeps nothing.
struct DroppingSink final : pelmar::RowSink {
    pelmar::Result<void, pelmar::Error> columns(const std::vector<pelmar::ResultColumn> &) override { return {}; }
    pelmar::Result<void, pelmar::Error> rows(const pelmar::ResultRows &) override { return {}; }
};

// In the child: the executor's answer, read at once (with a row cap or without) or streamed,
// which must be the refusal at the bound.
int refuse(const std::string &mode, const std::string &script)
{
    pelmar::DuckDBExecutor executor(script, (fs::path(script).parent_path() / "unused.duckdb").string(), false);
    DroppingSink sink;
    auto result =
        mode == "--stream"
            ? executor.executeStreaming("SELECT 1", sink)
            : executor.execute("SELECT 1", mode == "--capped" ? std::optional<std::size_t>(1'000'000) : std::nullopt);
    if (result) {
        std::fprintf(stderr, "the answer past the bound was read\n");
        return 1;
    }
    const std::string message = pelmar::errorMessage(result.error());
    if (message.find("256 MiB") == std::string::npos && message.find("limite di memoria") == std::string::npos) {
        std::fprintf(stderr, "refused for another reason: %s\n", message.c_str());
        return 1;
    }
    return 0;
}

// In the child: the same program's output read through the runner and dropped.
int drop(const std::string &script)
{
    pelmar::ProcessRunOptions options;
    options.input = std::string("SELECT 1\n");
    std::size_t bytes = 0;
    options.standardOutput = [&](std::string_view piece) {
        bytes += piece.size();
        return true;
    };
    auto output = pelmar::ProcessRunner::run(script, {}, options);
    return output && output->status == 0 && bytes > 0 ? 0 : 1;
}

void compare(benchmark::State &state, const char *mode, bool oneValue)
{
    const std::string script = program(oneValue).string();
    pelmar::bench::compareAlternately(
        state,
        pelmar::bench::Side{"pelmar",
                            [&] {
                                return pelmar::bench::runProgram({self(), mode, script});
                            }},
        pelmar::bench::Side{"dropped",
                            [&] {
                                return pelmar::bench::runProgram({self(), "--drop", script});
                            }},
        goal, "a run failed");
    state.counters["answer_MiB"] = double(answerMiB);
}

void BM_DuckDBRowsPastTheBound(benchmark::State &state)
{
    compare(state, "--whole", false);
}

void BM_DuckDBCappedRowsPastTheBound(benchmark::State &state)
{
    compare(state, "--capped", false);
}

void BM_DuckDBOneValuePastTheBound(benchmark::State &state)
{
    compare(state, "--whole", true);
}

void BM_DuckDBCappedOneValuePastTheBound(benchmark::State &state)
{
    compare(state, "--capped", true);
}

void BM_DuckDBStreamedOneValuePastTheBound(benchmark::State &state)
{
    compare(state, "--stream", true);
}

BENCHMARK(BM_DuckDBRowsPastTheBound)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DuckDBCappedRowsPastTheBound)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DuckDBOneValuePastTheBound)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DuckDBCappedOneValuePastTheBound)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DuckDBStreamedOneValuePastTheBound)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--drop")
        return drop(argv[2]);
    if (argc == 3)
        return refuse(argv[1], argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return 0;
}
