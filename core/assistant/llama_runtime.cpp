// llama.cpp behind the runtime's plain types. The conversation re-renders its whole chat with the
// model's template at each turn and evaluates only what differs from the tokens already in its
// key-value cache, so a follow-up costs the new turn, not the whole history. ggml's CPU code is
// opened at the first use, from the module of the best level of vector instructions this
// processor runs; the thread pools come from it through the backend registry.
#include "core/assistant/llama_runtime.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <dlfcn.h>
#include <elf.h>
#include <sched.h>

#include <unicode/utf8.h>

#include "core/base/display_text.h"
#include "core/base/unicode.h"
#include "ggml-backend-impl.h"
#include "ggml-cpu.h"
#include "llama-arch.h"
#include "llama.h"

// The modules' folder relative to the installed program's, and to a program of the build tree.
#ifndef PELMAR_LLAMA_CPU_INSTALLED_FOLDER
#define PELMAR_LLAMA_CPU_INSTALLED_FOLDER "../lib/pelmar"
#endif
#ifndef PELMAR_LLAMA_CPU_BUILT_FOLDER
#define PELMAR_LLAMA_CPU_BUILT_FOLDER "../lib/pelmar"
#endif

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

// The levels the modules are built for, best first, each with the instructions it uses, as the
// compiler's own check tells them (which also asks whether the system saves their registers).
struct CpuLevel {
    const char *name;
    bool (*runs)();
};
bool runsHaswell()
{
    return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c") &&
           __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma");
}
constexpr CpuLevel cpuLevels[] = {
    {"skylakex",
     [] {
         return runsHaswell() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                __builtin_cpu_supports("avx512bw");
     }},
    {"haswell", runsHaswell},
    {"x64", [] { return true; }},
};

std::string cpuModuleFile(std::string_view level) { return "libpelmar-llama-cpu-" + std::string(level) + ".so"; }

// The calls of the opened CPU module that the conversations make themselves.
struct CpuCalls {
    decltype(&lm_ggml_threadpool_new) threadpoolNew = nullptr;
    decltype(&lm_ggml_threadpool_free) threadpoolFree = nullptr;
};
CpuCalls &cpuCalls()
{
    static CpuCalls calls;
    return calls;
}

// Whether the file is a whole shared library for this machine: the system's loader maps its parts
// without looking at the file's length, and a module cut short (an interrupted copy, a full disk)
// would end the program there with a bus error.
bool wholeLibrary(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    Elf64_Ehdr header{};
    if (error || !in.read(reinterpret_cast<char *>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_type != ET_DYN || header.e_machine != EM_X86_64 ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256)
        return false;
    const auto within = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    if (!within(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr)) ||
        !within(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize))
        return false;
    in.seekg(static_cast<std::streamoff>(header.e_phoff));
    for (int at = 0; at < header.e_phnum; ++at) {
        Elf64_Phdr part{};
        if (!in.read(reinterpret_cast<char *>(&part), sizeof part))
            return false;
        if (part.p_type == PT_LOAD && !within(part.p_offset, part.p_filesz))
            return false;
    }
    return true;
}

// Opens one module and registers its backend, or tells why it cannot be used. Its handle stays
// open for the process's life: the backend's threads and buffers live in it.
Result<lm_ggml_backend_reg_t, std::string> openModule(const std::filesystem::path &file)
{
    if (!wholeLibrary(file))
        return unexpected(std::string("non si apre (è incompleto o non è una libreria per questo sistema)"));
    void *handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *reason = ::dlerror();
        return unexpected("non si apre (" + visibleText(reason ? reason : "motivo sconosciuto", 300) + ")");
    }
    const auto score = reinterpret_cast<lm_ggml_backend_score_t>(::dlsym(handle, "lm_ggml_backend_score"));
    const auto init = reinterpret_cast<lm_ggml_backend_init_t>(::dlsym(handle, "lm_ggml_backend_init"));
    if (!score || !init) {
        ::dlclose(handle);
        return unexpected(std::string("non è un modulo del motore locale"));
    }
    if (score() == 0) {
        ::dlclose(handle);
        return unexpected(std::string("usa istruzioni che questo processore non esegue"));
    }
    lm_ggml_backend_reg_t reg = init();
    if (!reg || reg->api_version != LM_GGML_BACKEND_API_VERSION ||
        !lm_ggml_backend_reg_get_proc_address(reg, "lm_ggml_threadpool_new") ||
        !lm_ggml_backend_reg_get_proc_address(reg, "lm_ggml_threadpool_free") ||
        !lm_ggml_backend_reg_get_proc_address(reg, "lm_ggml_backend_cpu_set_threadpool"))
        return unexpected(std::string("è di un'altra versione del programma"));
    lm_ggml_backend_register(reg);
    return reg;
}

const Result<std::string, Error> &runtimeReady()
{
    static const Result<std::string, Error> ready = [] {
        // The runtime's own log would go to the terminal of a desktop program.
        llama_log_set(quietLog, nullptr);
        std::error_code error;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
        auto opened = LlamaRuntime::openCpuModule(error ? std::vector<std::filesystem::path>{}
                                                        : LlamaRuntime::cpuModuleFolders(program));
        // Only with a backend of ours registered: with none, the runtime would look for modules of
        // its own naming in the working folder and wherever its environment variable says.
        if (opened)
            llama_backend_init();
        return opened;
    }();
    return ready;
}

int threadCount(const LlamaSampling &sampling)
{
    if (sampling.threads > 0)
        return sampling.threads;
    return std::max(1, sampling.threadsPerAnswer ? sampling.threadsPerAnswer() : LlamaRuntime::threadsNow());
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
    if (const auto &ready = runtimeReady(); !ready)
        return unexpected(ready.error());
    auto params = llama_model_default_params();
    params.n_gpu_layers = 0;
    // The weights are read into this process's own memory: a file mapped shared would take the
    // new weights of a file rewritten in place, and a file cut short would end the program with
    // SIGBUS at the next answer (other model tools rewrite their folders while we run).
    params.load_mode = LLAMA_LOAD_MODE_NONE;
    llama_model *model = llama_model_load_from_file(file.c_str(), params);
    if (!model)
        return unexpected(Error("Il modello «" + file.filename().string() + "» non si carica.",
                                "Il file è danneggiato o usa un'architettura che questa versione non conosce."));
    return std::make_shared<LlamaModel>(model);
}

std::vector<std::filesystem::path> cpuModuleFolders(const std::filesystem::path &program)
{
    const std::filesystem::path folder = program.parent_path();
    std::vector<std::filesystem::path> folders{(folder / PELMAR_LLAMA_CPU_INSTALLED_FOLDER).lexically_normal()};
    if (auto built = (folder / PELMAR_LLAMA_CPU_BUILT_FOLDER).lexically_normal(); built != folders.front())
        folders.push_back(std::move(built));
    return folders;
}

Result<std::string, Error> openCpuModule(const std::vector<std::filesystem::path> &folders)
{
    __builtin_cpu_init();
    std::string failures;
    for (const CpuLevel &level : cpuLevels) {
        if (!level.runs())
            continue;
        for (const auto &folder : folders) {
            const auto file = folder / cpuModuleFile(level.name);
            std::error_code error;
            if (!std::filesystem::is_regular_file(file, error))
                continue;
            auto reg = openModule(file);
            if (!reg) {
                // The folders are the program's own, but the names are shown as any outside text.
                failures += "Il modulo " + visibleText(file.string(), 200) + " " + reg.error() + ". ";
                continue;
            }
            auto &calls = cpuCalls();
            calls.threadpoolNew = reinterpret_cast<decltype(&lm_ggml_threadpool_new)>(
                lm_ggml_backend_reg_get_proc_address(*reg, "lm_ggml_threadpool_new"));
            calls.threadpoolFree = reinterpret_cast<decltype(&lm_ggml_threadpool_free)>(
                lm_ggml_backend_reg_get_proc_address(*reg, "lm_ggml_threadpool_free"));
            return std::string(level.name);
        }
    }
    std::string looked;
    for (const auto &folder : folders)
        looked += (looked.empty() ? "" : ", ") + visibleText(folder.string(), 200);
    if (failures.empty())
        failures = "Mancano i suoi moduli " + cpuModuleFile("*") + " in " +
                   (looked.empty() ? "nessuna cartella" : looked) + ".";
    return unexpected(Error("Il motore locale non parte: nessun suo modulo per questo processore si apre.",
                            failures, "Reinstalla Pelmar, o usa un altro motore dell'assistente."));
}

const Result<std::string, Error> &cpuModule() { return runtimeReady(); }

int threadsNow()
{
    static const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return threadsBeside(defaultThreads(), othersRunning(), cpus);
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
    int threadCount = 0;
    // Pools given up for another count, with their counts: the runtime's CPU backend still points
    // at the last one it ran on (and pauses it when it meets the next), so they go only once a
    // step has run on the current pool, or with the context. Until then one of them serves again
    // when its count comes back: at most one pool per count.
    std::vector<std::pair<lm_ggml_threadpool *, int>> retired;

    ~State()
    {
        if (sampler)
            llama_sampler_free(sampler);
        if (context)
            llama_free(context);
        retired.emplace_back(threads, threadCount);
        freeRetired();
    }
    void freeRetired()
    {
        for (const auto &[pool, count] : retired)
            if (pool)
                cpuCalls().threadpoolFree(pool);
        retired.clear();
    }
    // The conversation's own threads, kept from one answer to the next while their count stays:
    // without them the runtime starts and ends a set of threads at every step of the evaluation,
    // which on a busy machine costs seconds per answer (a tiny model took 45 s with four threads
    // instead of 0.2 s). True when a pool was made.
    bool useThreads(int count)
    {
        if (threads && count == threadCount)
            return false;
        lm_ggml_threadpool *next = nullptr;
        const auto kept =
            std::find_if(retired.begin(), retired.end(), [count](const auto &entry) { return entry.second == count; });
        const bool made = kept == retired.end();
        if (!made) {
            next = kept->first;
            retired.erase(kept);
        } else {
            auto pool = lm_ggml_threadpool_params_default(count);
            // Between two steps the workers wait by spinning: at the least level for 131,072 pauses
            // of the processor (milliseconds), enough to bridge one token to the next, where the
            // default spins fifty times as long after the answer, holding CPUs that other programs
            // want and that the next answer's count of busy threads would take for theirs.
            pool.poll = 1;
            next = cpuCalls().threadpoolNew(&pool);
            if (!next)
                return false;
        }
        if (threads)
            retired.emplace_back(threads, threadCount);
        threads = next;
        threadCount = count;
        llama_set_n_threads(context, count, count);
        llama_attach_threadpool(context, threads, threads);
        return made;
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

    const int threads = threadCount(m_sampling);
    if (!m_state) {
        auto state = std::make_unique<State>();
        auto params = llama_context_default_params();
        const int trained = llama_model_n_ctx_train(m_model->handle);
        params.n_ctx = static_cast<uint32_t>(trained > 0 ? std::min(m_sampling.contextTokens, trained) : m_sampling.contextTokens);
        params.n_batch = 512;
        params.n_threads = params.n_threads_batch = threads;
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
    // Chosen again for each answer: a machine that became busy since the last one gets fewer.
    if (state.useThreads(threads))
        ++m_poolsMade;
    if (!state.threads)
        return unexpected(AssistantError::failed("Non c'è memoria per la conversazione con questo modello."));
    m_lastThreads = state.threadCount;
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
        state.freeRetired();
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
