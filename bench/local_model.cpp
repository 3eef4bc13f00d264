// The local engine on the tiny random model of the tests: tokens per second of an answer through
// the conversation (template, tokenizing, cache reuse, UTF-8 pieces, cancellation checks) against
// llama.cpp's plain loop over a build of the same sources of its own (-O3, every instruction of
// the building machine), run as a program beside the benchmark that decodes the same prompt and
// samples the same number of tokens with the same sampler chain and threads, alternated; and the
// time to load the model.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_env.h"
#include "core/assistant/llama_runtime.h"
#include "tests/support/tiny_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int answerTokens = 256;

const fs::path &modelFile()
{
    static const fs::path file = [] {
        auto path = fs::temp_directory_path() / ("pelmar-bench-tiny-" + std::to_string(::getpid()) + ".gguf");
        pelmar::test::TinyModelShape shape;
        shape.context = 2048;
        pelmar::test::writeTinyModel(path, shape);
        std::atexit([] { fs::remove(modelFile()); });
        return path;
    }();
    return file;
}

pelmar::LlamaSampling sampling()
{
    pelmar::LlamaSampling s;
    s.maxTokens = answerTokens;
    s.seed = 1;
    s.contextTokens = 2048;
    // The flat distribution keeps the random model from ending early, so both sides make as many tokens.
    s.temperature = 1.0f;
    s.topK = 0;
    s.topP = 1.0f;
    return s;
}

// The anchor program, loaded with the model once; each run() is one answer it times itself.
class PlainLoop {
public:
    PlainLoop(const fs::path &prompt, int threads)
    {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        const std::string program = PELMAR_LLAMA_PLAIN_LOOP, model = modelFile().string(), text = prompt.string(),
                          threadCount = std::to_string(threads), tokens = std::to_string(answerTokens);
        char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(model.c_str()),
                        const_cast<char *>(text.c_str()), const_cast<char *>(threadCount.c_str()),
                        const_cast<char *>(tokens.c_str()), nullptr};
        const bool spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_in = ::fdopen(toChild[1], "w");
        m_out = ::fdopen(fromChild[0], "r");
        if (!spawned)
            m_pid = -1;
    }
    ~PlainLoop()
    {
        if (m_in)
            std::fclose(m_in);
        if (m_out)
            std::fclose(m_out);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    PlainLoop(const PlainLoop &) = delete;
    PlainLoop &operator=(const PlainLoop &) = delete;

    // The seconds the anchor took for one answer, negative on failure.
    double run(int *produced)
    {
        double seconds = -1;
        if (m_pid <= 0 || !m_in || !m_out || std::fputs("run\n", m_in) < 0 || std::fflush(m_in) != 0 ||
            std::fscanf(m_out, "%lf %d", &seconds, produced) != 2)
            return -1;
        return seconds;
    }

private:
    pid_t m_pid = -1;
    std::FILE *m_in = nullptr;
    std::FILE *m_out = nullptr;
};

void BM_LocalModelAnswer(benchmark::State &state)
{
    auto loaded = pelmar::LlamaRuntime::load(modelFile());
    if (!loaded) {
        state.SkipWithError("the tiny model does not load");
        return;
    }
    const std::string instructions = "You write SQL for SQLite.";
    const std::string message = "i 10 clienti con più ordini nell'ultimo mese";
    pelmar::LlamaConversation probe(*loaded, instructions, sampling());
    const fs::path promptFile = fs::temp_directory_path() / ("pelmar-bench-prompt-" + std::to_string(::getpid()));
    std::ofstream(promptFile, std::ios::binary) << *probe.prompt(message);
    // The same threads on both sides: the ones the runtime picks for this machine, or
    // PELMAR_BENCH_THREADS.
    const int threads = static_cast<int>(
        pelmar::bench::countFromEnvironment("PELMAR_BENCH_THREADS", pelmar::LlamaRuntime::defaultThreads()));
    auto answering = sampling();
    answering.threads = threads;
    PlainLoop plain(promptFile, threads);
    int pelmarTokens = 0, plainTokens = 0;
    pelmar::bench::alternateAndCompare(
        state,
        [&]() -> double {
            const auto start = std::chrono::steady_clock::now();
            pelmar::LlamaConversation conversation(*loaded, instructions, answering);
            std::atomic<bool> cancel{false};
            if (!conversation.respond(message, [](std::string_view piece) { benchmark::DoNotOptimize(piece); return true; }, cancel))
                return -1;
            pelmarTokens = conversation.lastTokenCount();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        [&]() -> double { return plain.run(&plainTokens); }, "an answer failed",
        pelmar::bench::Goal{1.0 / 0.95, "at least 0.95x the speed of the plain -O3 loop"});
    const double pelmarSeconds = state.counters["pelmar_ms"] / 1e3;
    state.counters["tokens_per_second"] = pelmarSeconds > 0 ? pelmarTokens / pelmarSeconds : 0;
    state.counters["tokens"] = pelmarTokens;
    state.counters["anchor_tokens"] = plainTokens;
    const double anchorSeconds = state.counters["anchor_ms"] / 1e3;
    state.counters["anchor_tokens_per_second"] = anchorSeconds > 0 ? plainTokens / anchorSeconds : 0;
    state.counters["threads"] = threads;
    fs::remove(promptFile);
}
BENCHMARK(BM_LocalModelAnswer)->Iterations(12)->Unit(benchmark::kMillisecond);

void BM_LocalModelLoad(benchmark::State &state)
{
    for (auto _ : state) {
        auto loaded = pelmar::LlamaRuntime::load(modelFile());
        if (!loaded) {
            state.SkipWithError("the tiny model does not load");
            return;
        }
        benchmark::DoNotOptimize(loaded->get());
    }
}
BENCHMARK(BM_LocalModelLoad)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
