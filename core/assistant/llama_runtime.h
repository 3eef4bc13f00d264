// The on-device runtime (llama.cpp on the CPU) behind plain types: a model loaded from a GGUF
// file and shared by any number of conversations, and one conversation that keeps its turns,
// formats them with the chat template stored in the model and streams the answer token by token.
// Nothing outside llama_runtime.cpp sees llama.cpp's headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/assistant/assistant_chat.h"
#include "core/base/result.h"

namespace pelmar {

class LlamaModel;

struct LlamaSampling {
    int maxTokens = 2048;
    float temperature = 0.3f;
    float topP = 0.8f;
    int topK = 20;
    float minP = 0.0f;
    std::optional<std::uint32_t> seed; // absent: a new random seed
    int contextTokens = 8192;          // at most the model's own context
    int threads = 0;                   // 0: chosen for each answer, see threadsPerAnswer
    // The threads of each answer when `threads` is 0; empty: LlamaRuntime::threadsNow().
    std::function<int()> threadsPerAnswer;
};

namespace LlamaRuntime {

// Loads the model (its file already checked as GGUF by the caller). Failures are Italian texts.
Result<std::shared_ptr<LlamaModel>, Error> load(const std::filesystem::path &file);

// The runtime's CPU code is a module per level of vector instructions, beside the program: the
// folders it is looked for in, both relative to `program` (the installed library folder, then the
// build tree's).
std::vector<std::filesystem::path> cpuModuleFolders(const std::filesystem::path &program);
// Opens the best module in `folders` that this processor runs and hands it to the runtime: its
// level ("haswell", …), or why none opens, in Italian.
Result<std::string, Error> openCpuModule(const std::vector<std::filesystem::path> &folders);
// The level the runtime answers with, opened from beside this program at the first use, or why
// it cannot answer.
const Result<std::string, Error> &cpuModule();

// The threads an answer runs on unless told: one per physical core this process may use, at most
// maxThreads. Generation gains with every core (four threads answer a small model twice as fast
// as one), while a second thread on a core's twin only waits, as ggml's workers wait by spinning.
inline constexpr int maxThreads = 8;
int defaultThreads();
// The same from the (package, core) pair of each usable CPU.
int threadsFor(const std::vector<std::pair<long, long>> &cores);
// The threads a new conversation takes of `usual` while `othersRunning` threads of other programs
// want a CPU: only the cores left free, at least one. ggml's workers meet after every step of the
// evaluation by spinning, so one of them waiting for a CPU holds up all the others: on a machine
// busy with other work, eight threads answered a tiny model in over a minute and one in a second.
int threadsBeside(int usual, long othersRunning, int cpus);
// The threads for an answer starting now: defaultThreads() beside the threads of other programs
// that want a CPU at this moment (one read of /proc).
int threadsNow();
// The threads of other programs that want a CPU at this moment (the kernel's count of runnable
// threads, less this one), 0 when it cannot be read.
long othersRunning();
// Whether the runtime builds models of this architecture ("llama", "mistral3", …).
bool knowsArchitecture(const std::string &architecture);
// The bytes the model's weights take in memory.
std::uint64_t modelBytes(const LlamaModel &model);

} // namespace LlamaRuntime

class LlamaConversation {
public:
    struct Turn {
        std::string role; // "system", "user" or "assistant"
        std::string content;
        bool operator==(const Turn &) const = default;
    };
    // Receives each new piece of text (whole, valid UTF-8 characters only); false ends the answer
    // there, as a failure.
    using PieceSink = std::function<bool(std::string_view piece)>;

    LlamaConversation(std::shared_ptr<LlamaModel> model, std::string instructions, LlamaSampling sampling = {});
    ~LlamaConversation();
    LlamaConversation(const LlamaConversation &) = delete;
    LlamaConversation &operator=(const LlamaConversation &) = delete;

    // The text the model reads for the conversation with `message` as the next user turn: the
    // model's chat template applied to the turns so far.
    Result<std::string, Error> prompt(std::string_view message) const;
    // Answers `message`, continuing the conversation; stops between tokens when `cancel` turns
    // true (the call then fails as cancelled and the turn is not kept), or when the sink says so
    // (a failure too, the turn not kept).
    Result<void, AssistantError> respond(std::string_view message, const PieceSink &sink,
                                         const std::atomic<bool> &cancel);
    const std::vector<Turn> &turns() const { return m_turns; }
    // Tokens generated by the last answer.
    int lastTokenCount() const { return m_lastTokens; }
    // The threads the last answer ran on, and the thread pools made so far: a pool is kept from
    // one answer to the next while the count stays, and replaced when it changes.
    int lastThreads() const { return m_lastThreads; }
    int threadPoolsMade() const { return m_poolsMade; }

private:
    struct State;
    std::shared_ptr<LlamaModel> m_model;
    std::vector<Turn> m_turns;
    LlamaSampling m_sampling;
    std::unique_ptr<State> m_state;
    int m_lastTokens = 0;
    int m_lastThreads = 0;
    int m_poolsMade = 0;
};

// The whole characters at the front of `pending`, taken out of it, without the bytes that are no
// UTF-8 (dropped wherever they are); the start of a character whose rest may still come stays.
std::string takeValidUTF8(std::string &pending);

} // namespace pelmar
