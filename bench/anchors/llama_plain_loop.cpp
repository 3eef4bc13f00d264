// The local model bench's anchor: llama.cpp's own loop over a build of the same sources apart from
// the program's, at -O3 with every instruction the building machine runs, as the sources' own
// build makes them; a program of its own, since two builds of one library cannot share one. It
// loads the model once, then for each "run" line it reads decodes the prompt, samples and decodes
// the answer token by token, and writes the seconds that took and the tokens made.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "llama.h"

namespace {

void quiet(lm_ggml_log_level, const char *, void *) {}

// As the program's runtime does it: a fresh context, the prompt at once, then sample and decode.
double plainLoop(llama_model *model, const std::string &prompt, int threads, int answerTokens, int *produced)
{
    const auto start = std::chrono::steady_clock::now();
    auto params = llama_context_default_params();
    params.n_ctx = 2048;
    params.n_batch = 512;
    params.n_threads = params.n_threads_batch = threads;
    params.no_perf = true;
    llama_context *context = llama_init_from_model(model, params);
    if (!context)
        return -1;
    const llama_vocab *vocab = llama_model_get_vocab(model);
    std::vector<llama_token> tokens(prompt.size() + 8);
    tokens.resize(static_cast<std::size_t>(std::max(
        0, llama_tokenize(vocab, prompt.data(), int32_t(prompt.size()), tokens.data(), int32_t(tokens.size()), true,
                          true))));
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
    llama_sampler_free(sampler);
    llama_free(context);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The text is used, so that no part of the loop can be left out.
    return text.size() == std::size_t(-1) ? -1 : seconds;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s MODEL PROMPT-FILE THREADS TOKENS\n", argv[0]);
        return 2;
    }
    llama_log_set(quiet, nullptr);
    llama_backend_init();
    auto params = llama_model_default_params();
    params.n_gpu_layers = 0;
    llama_model *model = llama_model_load_from_file(argv[1], params);
    if (!model)
        return 1;
    std::ifstream promptFile(argv[2], std::ios::binary);
    const std::string prompt((std::istreambuf_iterator<char>(promptFile)), std::istreambuf_iterator<char>());
    const int threads = std::atoi(argv[3]);
    const int answerTokens = std::atoi(argv[4]);
    for (std::string line; std::getline(std::cin, line) && line == "run";) {
        int produced = 0;
        const double seconds = plainLoop(model, prompt, threads, answerTokens, &produced);
        std::printf("%.9f %d\n", seconds, produced);
        std::fflush(stdout);
    }
    llama_model_free(model);
    return 0;
}
