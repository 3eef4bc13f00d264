// The local engine on the tiny random model of the tests: tokens per second of an answer through
// the conversation (template, tokenizing, cache reuse, UTF-8 pieces, cancellation checks) against
// a plain llama.cpp loop that decodes the same prompt and samples the same number of tokens with
// the same sampler chain, alternated; and the time to load the model.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "bench/bench_env.h"
#include "core/assistant/llama_runtime.h"
#include "llama.h"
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
    s.threads = 2;
    s.contextTokens = 2048;
    // The flat distribution keeps the random model from ending early, so both sides make as many tokens.
    s.temperature = 1.0f;
    s.topK = 0;
    s.topP = 1.0f;
    return s;
}

// The anchor: the prompt decoded once, then sample and decode token by token.
double plainLoop(llama_model *model, const std::string &prompt, int *produced)
{
    const auto start = std::chrono::steady_clock::now();
    auto params = llama_context_default_params();
    params.n_ctx = 2048;
    params.n_batch = 512;
    params.n_threads = params.n_threads_batch = 2;
    params.no_perf = true;
    llama_context *context = llama_init_from_model(model, params);
    const llama_vocab *vocab = llama_model_get_vocab(model);
    std::vector<llama_token> tokens(prompt.size() + 8);
    tokens.resize(static_cast<std::size_t>(llama_tokenize(vocab, prompt.data(), int32_t(prompt.size()), tokens.data(),
                                                          int32_t(tokens.size()), true, true)));
    auto chain = llama_sampler_chain_default_params();
    llama_sampler *sampler = llama_sampler_chain_init(chain);
    llama_sampler_chain_add(sampler, llama_sampler_init_top_k(0));
    llama_sampler_chain_add(sampler, llama_sampler_init_top_p(1.0f, 1));
    llama_sampler_chain_add(sampler, llama_sampler_init_temp(1.0f));
    llama_sampler_chain_add(sampler, llama_sampler_init_dist(1));
    llama_decode(context, llama_batch_get_one(tokens.data(), int32_t(tokens.size())));
    std::string text;
    char piece[256];
    *produced = 0;
    for (int i = 0; i < answerTokens; ++i) {
        llama_token token = llama_sampler_sample(sampler, context, -1);
        if (llama_vocab_is_eog(vocab, token))
            break;
        const int n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
        text.append(piece, std::size_t(std::max(n, 0)));
        llama_decode(context, llama_batch_get_one(&token, 1));
        ++*produced;
    }
    benchmark::DoNotOptimize(text);
    llama_sampler_free(sampler);
    llama_free(context);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LocalModelAnswer(benchmark::State &state)
{
    auto loaded = pelmar::LlamaRuntime::load(modelFile());
    if (!loaded) {
        state.SkipWithError("the tiny model does not load");
        return;
    }
    auto params = llama_model_default_params();
    params.n_gpu_layers = 0;
    llama_model *plain = llama_model_load_from_file(modelFile().c_str(), params);
    const std::string instructions = "You write SQL for SQLite.";
    const std::string message = "i 10 clienti con più ordini nell'ultimo mese";
    pelmar::LlamaConversation probe(*loaded, instructions, sampling());
    const std::string prompt = *probe.prompt(message);
    int pelmarTokens = 0, plainTokens = 0;
    pelmar::bench::alternateAndCompare(
        state,
        [&]() -> double {
            const auto start = std::chrono::steady_clock::now();
            pelmar::LlamaConversation conversation(*loaded, instructions, sampling());
            std::atomic<bool> cancel{false};
            if (!conversation.respond(message, [](std::string_view piece) { benchmark::DoNotOptimize(piece); return true; }, cancel))
                return -1;
            pelmarTokens = conversation.lastTokenCount();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        [&]() -> double { return plainLoop(plain, prompt, &plainTokens); }, "an answer failed",
        pelmar::bench::Goal{1.05, "under 5 % over the plain loop"});
    const double pelmarSeconds = state.counters["pelmar_ms"] / 1e3;
    state.counters["tokens_per_second"] = pelmarSeconds > 0 ? pelmarTokens / pelmarSeconds : 0;
    state.counters["tokens"] = pelmarTokens;
    state.counters["anchor_tokens"] = plainTokens;
    llama_model_free(plain);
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
