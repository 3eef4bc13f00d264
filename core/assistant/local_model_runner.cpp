// The runner's one held model and the local chat over it.
#include "core/assistant/local_model_runner.h"

#include "core/assistant/answer_stream.h"
#include "core/assistant/gguf_check.h"

namespace pelmar {

LocalModelRunner::LocalModelRunner(Clock clock) : m_clock(std::move(clock)), m_lastRequest(m_clock()) {}

Result<std::shared_ptr<LlamaModel>, Error> LocalModelRunner::load(const std::string &id, const std::filesystem::path &file)
{
    std::unique_lock lock(m_mutex);
    m_lastRequest = m_clock();
    if (m_loaded && m_loaded->first == id)
        return m_loaded->second;
    // One model at a time: the old one goes before the new one takes its memory.
    m_loaded.reset();
    lock.unlock();
    if (auto header = GGUFCheck::readHeader(file); !header)
        return unexpected(header.error());
    auto model = LlamaRuntime::load(file);
    if (!model)
        return unexpected(model.error());
    lock.lock();
    ++m_loads;
    // Two overlapping loads: the last to finish is kept.
    m_loaded.emplace(id, *model);
    return *model;
}

std::optional<std::string> LocalModelRunner::loadedID() const
{
    std::lock_guard lock(m_mutex);
    return m_loaded ? std::optional(m_loaded->first) : std::nullopt;
}

void LocalModelRunner::unload(const std::string &id)
{
    std::lock_guard lock(m_mutex);
    if (m_loaded && m_loaded->first == id)
        m_loaded.reset();
}

void LocalModelRunner::release()
{
    std::lock_guard lock(m_mutex);
    m_loaded.reset();
}

void LocalModelRunner::releaseIfIdle()
{
    std::lock_guard lock(m_mutex);
    if (m_loaded && m_clock() - m_lastRequest >= idleLimit)
        m_loaded.reset();
}

int LocalModelRunner::loadCount() const
{
    std::lock_guard lock(m_mutex);
    return m_loads;
}

LocalModelChat::LocalModelChat(LocalModelRunner &runner, std::string id, std::filesystem::path file,
                               std::string instructions, LlamaSampling sampling)
    : m_runner(runner), m_id(std::move(id)), m_file(std::move(file)), m_instructions(std::move(instructions)),
      m_sampling(sampling)
{
}

Result<void, AssistantError> LocalModelChat::streamResponse(std::string_view message, const AnswerSink &sink,
                                                            const std::atomic<bool> &cancel)
{
    if (!m_conversation) {
        auto model = m_runner.load(m_id, m_file);
        if (!model)
            return unexpected(AssistantError::failed(errorMessage(model.error())));
        m_conversation = std::make_unique<LlamaConversation>(std::move(*model), m_instructions, m_sampling);
    }
    AnswerStream answer(sink);
    auto responded = m_conversation->respond(message, [&](std::string_view piece) { return answer.append(piece); }, cancel);
    if (!responded && responded.error().kind == AssistantError::Kind::cancelled)
        return responded;
    // What was said before a failure is shown whole; the cut is the failure when it ended the answer.
    answer.finish();
    if (answer.isCut())
        return unexpected(answer.tooLong());
    return responded;
}

} // namespace pelmar
