// LocalModelRunner: at most one local model held in memory, reused while the same model is asked
// for and released after 600 s without a request (on a clock the caller may replace), when the
// model is deleted or moved, or when another engine is chosen. LocalModelChat: one conversation
// with a local model, its answer streamed with the reasoning block removed. A conversation keeps
// its own hold on the model, so a release by the runner never ends an answer in progress.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/assistant/assistant_chat.h"
#include "core/assistant/llama_runtime.h"

namespace pelmar {

class LocalModelRunner {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds idleLimit{600};

    explicit LocalModelRunner(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The model of `id` from `file`: the one held when it is that id, else the held one released
    // and the file checked as GGUF and loaded. Restarts the idle countdown. Any thread.
    Result<std::shared_ptr<LlamaModel>, Error> load(const std::string &id, const std::filesystem::path &file);
    std::optional<std::string> loadedID() const;
    // Releases the held model when it is `id`.
    void unload(const std::string &id);
    void release();
    // Releases the held model when the countdown has run out; the owner calls it now and then.
    void releaseIfIdle();
    // How many loads reached the runtime (a reused model does not count).
    int loadCount() const;

private:
    Clock m_clock;
    mutable std::mutex m_mutex;
    std::optional<std::pair<std::string, std::shared_ptr<LlamaModel>>> m_loaded;
    std::chrono::steady_clock::time_point m_lastRequest;
    int m_loads = 0;
};

class LocalModelChat : public AssistantChat {
public:
    LocalModelChat(LocalModelRunner &runner, std::string id, std::filesystem::path file, std::string instructions,
                   LlamaSampling sampling = {});

    Result<void, AssistantError> streamResponse(std::string_view message, const AnswerSink &sink,
                                                const std::atomic<bool> &cancel) override;
    const LlamaConversation *conversation() const { return m_conversation.get(); }

private:
    LocalModelRunner &m_runner;
    std::string m_id;
    std::filesystem::path m_file;
    std::string m_instructions;
    LlamaSampling m_sampling;
    std::unique_ptr<LlamaConversation> m_conversation;
};

} // namespace pelmar
