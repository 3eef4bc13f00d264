// llama.cpp behind the runtime's plain types. The conversation re-renders its whole chat with the
// model's template at each turn and evaluates only what differs from the tokens already in its
// key-value cache, so a follow-up costs the new turn, not the whole history.
#include "core/assistant/llama_runtime.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <sched.h>

#include <unicode/utf8.h>

#include "core/base/unicode.h"
#include "llama-arch.h"
#include "llama.h"
#include "ggml-cpu.h"

namespace pelmar {

class LlamaModel {
public:
    explicit LlamaModel(llama_model *model) : handle(model) {}
    ~LlamaModel() { llama_model_free(handle); }
    LlamaModel(const LlamaModel &) = delete;
    LlamaModel &operator=(const LlamaModel &) = delete;
    llama_model *handle;
};

namespace {

void quietLog(lm_ggml_log_level, const char *, void *) {}

void initialiseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The runtime's own log would go to the terminal of a desktop program.
        llama_log_set(quietLog, nullptr);
        llama_backend_init();
    });
}

int threadCount(int asked)
{
    if (asked > 0)
        return asked;
    const auto cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return LlamaRuntime::threadsBeside(LlamaRuntime::defaultThreads(), LlamaRuntime::othersRunning(), cpus);
}

// A number in a file of /sys, absent when it cannot be read.
std::optional<long> sysNumber(const std::string &path)
{
    std::ifstream file(path);
    long value = 0;
    if (file >> value)
        return value;
    return std::nullopt;
}

Result<std::vector<llama_token>, Error> tokenize(const llama_vocab *vocab, const std::string &text)
{
    std::vector<llama_token> tokens(text.size() + 8);
    // The template writes the special tokens as text; parse_special reads them back as tokens.
    int count = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), false, true);
    if (count < 0) {
        tokens.resize(static_cast<std::size_t>(-count));
        count = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), false, true);
    }
    if (count < 0)
        return unexpected(Error("Il testo della richiesta non si divide in token per questo modello."));
    tokens.resize(static_cast<std::size_t>(count));
    const llama_token bos = llama_vocab_bos(vocab);
    if (llama_vocab_get_add_bos(vocab) && bos != LLAMA_TOKEN_NULL && (tokens.empty() || tokens.front() != bos))
        tokens.insert(tokens.begin(), bos);
    return tokens;
}

std::string tokenText(const llama_vocab *vocab, llama_token token)
{
    char buffer[256];
    const int size = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, false);
    if (size >= 0)
        return std::string(buffer, static_cast<std::size_t>(size));
    std::string text(static_cast<std::size_t>(-size), '\0');
    const int again = llama_token_to_piece(vocab, token, text.data(), static_cast<int32_t>(text.size()), 0, false);
    text.resize(static_cast<std::size_t>(std::max(again, 0)));
    return text;
}

} // namespace

std::string takeValidUTF8(std::string &pending)
{
    const auto whole = static_cast<std::int32_t>(completeUTF8Prefix(pending));
    std::string valid;
    valid.reserve(static_cast<std::size_t>(whole));
    for (std::int32_t at = 0; at < whole;) {
        const std::int32_t start = at;
        UChar32 code = 0;
        U8_NEXT(pending.data(), at, whole, code);
        if (code >= 0)
            valid.append(pending, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    }
    pending.erase(0, static_cast<std::size_t>(whole));
    return valid;
}

namespace LlamaRuntime {

Result<std::shared_ptr<LlamaModel>, Error> load(const std::filesystem::path &file)
{
    initialiseOnce();
    auto params = llama_model_default_params();
    params.n_gpu_layers = 0;
    llama_model *model = llama_model_load_from_file(file.c_str(), params);
    if (!model)
        return unexpected(Error("Il modello «" + file.filename().string() + "» non si carica.",
                                "Il file è danneggiato o usa un'architettura che questa versione non conosce."));
    return std::make_shared<LlamaModel>(model);
}

int threadsFor(const std::vector<std::pair<long, long>> &cores)
{
    const std::set<std::pair<long, long>> distinct(cores.begin(), cores.end());
    return std::clamp(static_cast<int>(distinct.size()), 1, maxThreads);
}

int threadsBeside(int usual, long othersRunning, int cpus)
{
    const long free = static_cast<long>(cpus) - std::max(0L, othersRunning);
    return static_cast<int>(std::clamp<long>(std::min<long>(usual, free), 1, std::max(1, usual)));
}

long othersRunning()
{
    // The fourth field of /proc/loadavg: runnable threads "/" all threads.
    std::ifstream file("/proc/loadavg");
    double minute = 0, five = 0, fifteen = 0;
    long runnable = 0;
    char slash = 0;
    if (!(file >> minute >> five >> fifteen >> runnable >> slash) || slash != '/')
        return 0;
    return std::max(0L, runnable - 1);
}

int defaultThreads()
{
    static const int threads = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return threadsFor({{0, 0}});
        std::vector<std::pair<long, long>> cores;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed))
                continue;
            const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
            const auto package = sysNumber(topology + "physical_package_id");
            const auto core = sysNumber(topology + "core_id");
            // A CPU whose core is not told counts as a core of its own.
            cores.emplace_back(package && core ? *package : -1 - cpu, package && core ? *core : 0);
        }
        return threadsFor(cores);
    }();
    return threads;
}

bool knowsArchitecture(const std::string &architecture) { return llm_arch_from_string(architecture) != LLM_ARCH_UNKNOWN; }

std::uint64_t modelBytes(const LlamaModel &model) { return llama_model_size(model.handle); }

} // namespace LlamaRuntime

struct LlamaConversation::State {
    llama_context *context = nullptr;
    llama_sampler *sampler = nullptr;
    std::vector<llama_token> cached; // the tokens whose keys and values the context holds
    const std::atomic<bool> *cancel = nullptr;
    lm_ggml_threadpool *threads = nullptr;

    ~State()
    {
        if (sampler)
            llama_sampler_free(sampler);
        if (context)
            llama_free(context);
        if (threads)
            lm_ggml_threadpool_free(threads);
    }
};

LlamaConversation::LlamaConversation(std::shared_ptr<LlamaModel> model, std::string instructions, LlamaSampling sampling)
    : m_model(std::move(model)), m_sampling(sampling)
{
    m_turns.push_back({"system", std::move(instructions)});
}

LlamaConversation::~LlamaConversation() = default;

Result<std::string, Error> LlamaConversation::prompt(std::string_view message) const
{
    const char *chatTemplate = llama_model_chat_template(m_model->handle, nullptr);
    if (!chatTemplate)
        return unexpected(Error("Il modello non contiene il modello di conversazione (chat template).",
                                {}, "Scegli un modello «Instruct» o un'altra sua versione."));
    std::vector<llama_chat_message> chat;
    const std::string user(message);
    for (const auto &turn : m_turns)
        chat.push_back({turn.role.c_str(), turn.content.c_str()});
    chat.push_back({"user", user.c_str()});
    std::size_t guess = 256;
    for (const auto &turn : m_turns)
        guess += turn.content.size() * 2;
    guess += user.size() * 2;
    std::string text(guess, '\0');
    int size = llama_chat_apply_template(chatTemplate, chat.data(), chat.size(), true, text.data(),
                                         static_cast<int32_t>(text.size()));
    if (size > static_cast<int>(text.size())) {
        text.resize(static_cast<std::size_t>(size));
        size = llama_chat_apply_template(chatTemplate, chat.data(), chat.size(), true, text.data(),
                                         static_cast<int32_t>(text.size()));
    }
    if (size < 0)
        return unexpected(Error("Il modello di conversazione di questo modello non è tra quelli che Pelmar sa usare."));
    text.resize(static_cast<std::size_t>(size));
    return text;
}

Result<void, AssistantError> LlamaConversation::respond(std::string_view message, const PieceSink &sink,
                                                        const std::atomic<bool> &cancel)
{
    m_lastTokens = 0;
    auto text = prompt(message);
    if (!text)
        return unexpected(AssistantError::failed(errorMessage(text.error())));
    const llama_vocab *vocab = llama_model_get_vocab(m_model->handle);
    auto tokens = tokenize(vocab, *text);
    if (!tokens)
        return unexpected(AssistantError::failed(errorMessage(tokens.error())));

    if (!m_state) {
        auto state = std::make_unique<State>();
        auto params = llama_context_default_params();
        const int trained = llama_model_n_ctx_train(m_model->handle);
        params.n_ctx = static_cast<uint32_t>(trained > 0 ? std::min(m_sampling.contextTokens, trained) : m_sampling.contextTokens);
        params.n_batch = 512;
        params.n_threads = params.n_threads_batch = threadCount(m_sampling.threads);
        params.no_perf = true;
        // Checked by the runtime between the steps of a long prompt's evaluation.
        params.abort_callback = [](void *data) {
            const auto *held = static_cast<State *>(data);
            return held->cancel && held->cancel->load();
        };
        params.abort_callback_data = state.get();
        state->context = llama_init_from_model(m_model->handle, params);
        if (!state->context)
            return unexpected(AssistantError::failed("Non c'è memoria per la conversazione con questo modello."));
        // The conversation's own threads, kept for its life: without them the runtime starts and
        // ends a set of threads at every step of the evaluation, which on a busy machine costs
        // seconds per answer (a tiny model took 45 s with four threads instead of 0.2 s).
        auto pool = lm_ggml_threadpool_params_default(static_cast<int>(params.n_threads));
        state->threads = lm_ggml_threadpool_new(&pool);
        if (!state->threads)
            return unexpected(AssistantError::failed("Non c'è memoria per la conversazione con questo modello."));
        llama_attach_threadpool(state->context, state->threads, state->threads);
        auto chain = llama_sampler_chain_default_params();
        chain.no_perf = true;
        state->sampler = llama_sampler_chain_init(chain);
        llama_sampler_chain_add(state->sampler, llama_sampler_init_top_k(m_sampling.topK));
        llama_sampler_chain_add(state->sampler, llama_sampler_init_top_p(m_sampling.topP, 1));
        if (m_sampling.minP > 0)
            llama_sampler_chain_add(state->sampler, llama_sampler_init_min_p(m_sampling.minP, 1));
        llama_sampler_chain_add(state->sampler, llama_sampler_init_temp(m_sampling.temperature));
        llama_sampler_chain_add(state->sampler, llama_sampler_init_dist(m_sampling.seed.value_or(LLAMA_DEFAULT_SEED)));
        m_state = std::move(state);
    }
    State &state = *m_state;
    state.cancel = &cancel;
    struct Detach {
        State &state;
        ~Detach() { state.cancel = nullptr; }
    } detach{state};

    const auto contextSize = static_cast<std::size_t>(llama_n_ctx(state.context));
    if (tokens->size() >= contextSize)
        return unexpected(AssistantError::failed("La richiesta è troppo lunga per questo modello (" +
                                                 std::to_string(tokens->size()) + " token su " +
                                                 std::to_string(contextSize) + "): accorciala."));
    // Keeps the common prefix in the cache; at least the last prompt token is evaluated again,
    // since its logits give the first token of the answer.
    std::size_t keep = 0;
    while (keep < state.cached.size() && keep < tokens->size() && state.cached[keep] == (*tokens)[keep])
        ++keep;
    keep = std::min(keep, tokens->size() - 1);
    llama_memory_t memory = llama_get_memory(state.context);
    if (!llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(keep), -1)) {
        llama_memory_clear(memory, true);
        keep = 0;
    }
    state.cached.resize(keep);
    llama_sampler_reset(state.sampler);

    const auto failedDecode = [&]() -> Result<void, AssistantError> {
        // What the cache holds after a failed step is unknown: the next turn starts afresh.
        llama_memory_clear(memory, true);
        state.cached.clear();
        if (cancel.load())
            return unexpected(AssistantError::cancelled());
        return unexpected(AssistantError::failed("Il modello si è fermato per un errore durante la risposta."));
    };
    for (std::size_t at = keep; at < tokens->size();) {
        const auto count = std::min<std::size_t>(512, tokens->size() - at);
        if (llama_decode(state.context, llama_batch_get_one(tokens->data() + at, static_cast<int32_t>(count))) != 0)
            return failedDecode();
        state.cached.insert(state.cached.end(), tokens->begin() + static_cast<std::ptrdiff_t>(at),
                            tokens->begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
    }

    std::string answer;
    std::string pending; // bytes of a character whose rest has not come yet
    bool stopped = false;
    const auto room = static_cast<int>(contextSize - tokens->size());
    const int limit = std::min(m_sampling.maxTokens, room);
    for (int produced = 0; produced < limit; ++produced) {
        if (cancel.load())
            return unexpected(AssistantError::cancelled());
        llama_token token = llama_sampler_sample(state.sampler, state.context, -1);
        if (llama_vocab_is_eog(vocab, token))
            break;
        ++m_lastTokens;
        pending += tokenText(vocab, token);
        if (const std::string piece = takeValidUTF8(pending); !piece.empty()) {
            answer += piece;
            if (!sink(piece)) {
                stopped = true;
                break;
            }
        }
        if (llama_decode(state.context, llama_batch_get_one(&token, 1)) != 0)
            return failedDecode();
        state.cached.push_back(token);
    }
    if (stopped)
        return unexpected(AssistantError::failed("La risposta è stata fermata prima della fine."));
    // Bytes left over cannot make a character: they are dropped rather than shown as garbage.
    m_turns.push_back({"user", std::string(message)});
    m_turns.push_back({"assistant", std::move(answer)});
    return {};
}

} // namespace pelmar
