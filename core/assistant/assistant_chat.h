// AssistantChat: the contract of the assistant's chat engines (one object is one conversation),
// the engine kinds, and stripThinkBlock, the rule that hides a model's reasoning block.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace pelmar {

enum class AssistantEngineKind { apple, ollama, local };

std::string_view rawValue(AssistantEngineKind kind);
std::optional<AssistantEngineKind> assistantEngineKind(std::string_view raw);

// A failed answer: the engine's own text, or the consumer stopped listening.
struct AssistantError {
    enum class Kind { failed, cancelled };
    Kind kind = Kind::failed;
    ErrorText message;

    static AssistantError failed(std::string description) { return {Kind::failed, {std::move(description), {}, {}}}; }
    static AssistantError cancelled() { return {Kind::cancelled, {"Richiesta annullata.", {}, {}}}; }
    ErrorText text() const { return message; }
    bool operator==(const AssistantError &) const = default;
};

class AssistantChat {
public:
    // Receives the whole answer so far, already cleaned; each call replaces the one before.
    using AnswerSink = std::function<void(const std::string &answer)>;

    virtual ~AssistantChat() = default;

    // Sends the next user message of the conversation and blocks until the answer is complete,
    // handing every state of it to `sink` in order. When `cancel` turns true the engine's work for
    // the message ends and the call fails as cancelled. A later call is a follow-up in the same
    // conversation.
    virtual Result<void, AssistantError> streamResponse(std::string_view message, const AnswerSink &sink,
                                                        const std::atomic<bool> &cancel) = 0;
};

// The answer without its first "<think>…</think>" block: unchanged without "<think>"; the text
// before it, untrimmed, while the block is still open; else both sides joined and trimmed.
std::string stripThinkBlock(std::string_view text);

} // namespace pelmar
