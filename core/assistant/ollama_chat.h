// OllamaChat: the chat engine over a local Ollama server's "api/chat": one conversation, every
// message sent with the turns before it, the reply read as it streams (one JSON object a line).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/assistant/assistant_chat.h"

namespace pelmar {

class OllamaChat : public AssistantChat {
public:
    struct Message {
        std::string role; // "system", "user" or "assistant"
        std::string content;
        bool operator==(const Message &) const = default;
    };

    OllamaChat(std::string address, std::string model, std::string instructions);

    Result<void, AssistantError> streamResponse(std::string_view message, const AnswerSink &sink,
                                                const std::atomic<bool> &cancel) override;

    const std::vector<Message> &messages() const { return m_messages; }
    // The body of the next request, for the conversation as it stands.
    std::string requestBody() const;
    // How long a reply may take in all.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

private:
    std::string m_address;
    std::string m_model;
    std::vector<Message> m_messages;
    std::chrono::milliseconds m_timeout{300000};
};

} // namespace pelmar
