// The Ollama chat: request body, the NDJSON reply and its errors.
#include "core/assistant/ollama_chat.h"

#include <optional>

#include "core/assistant/ollama_client.h"
#include "core/base/json.h"
#include "core/http/https_get.h"

namespace pelmar {

namespace {

// What one reply line says: a piece of the answer, the server's error, or nothing to read.
struct ReplyLine {
    std::optional<std::string> piece;
    std::optional<std::string> error;
};

ReplyLine readLine(std::string_view line)
{
    auto parsed = parseOutsideJSON(line);
    if (!parsed || !parsed->is_object())
        return {};
    if (const auto error = parsed->find("error"); error != parsed->end() && error->is_string())
        return {std::nullopt, error->get<std::string>()};
    if (const auto message = parsed->find("message"); message != parsed->end() && message->is_object())
        if (const auto content = message->find("content"); content != message->end() && content->is_string())
            return {content->get<std::string>(), std::nullopt};
    return {};
}

AssistantError ollamaError(const std::string &message) { return AssistantError::failed("Ollama: " + message); }

} // namespace

OllamaChat::OllamaChat(std::string address, std::string model, std::string instructions)
    : m_address(std::move(address)), m_model(std::move(model))
{
    m_messages.push_back({"system", std::move(instructions)});
}

std::string OllamaChat::requestBody() const
{
    Json messages = Json::array();
    for (const auto &message : m_messages)
        messages.push_back({{"role", message.role}, {"content", message.content}});
    const Json body{{"model", m_model},        {"messages", messages},
                    {"stream", true},          {"think", false},
                    {"keep_alive", "30m"},     {"options", {{"temperature", 0.3}}}};
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<void, AssistantError> OllamaChat::streamResponse(std::string_view message, const AnswerSink &sink,
                                                        const std::atomic<bool> &cancel)
{
    m_messages.push_back({"user", std::string(message)});
    if (auto problem = ollamaAddressProblem(m_address))
        return unexpected(AssistantError::failed(*problem));

    HTTPSRequest request;
    request.url = ollamaEndpoint(m_address, "api/chat");
    // "Expect:" keeps libcurl from waiting for a 100 Continue before it sends a long conversation.
    request.headers = {"Content-Type: application/json", "Expect:"};
    request.body = requestBody();
    request.timeout = m_timeout;
    request.plainHTTPAllowed = true;
    request.abandon = &cancel;

    std::string answer;
    std::string pending; // the part of a line that has not ended yet
    std::optional<std::string> serverError;
    const auto take = [&](std::string_view line) {
        auto read = readLine(line);
        if (read.error) {
            serverError = std::move(read.error);
            return false;
        }
        if (read.piece) {
            answer += *read.piece;
            sink(stripThinkBlock(answer));
        }
        return true;
    };
    auto status = httpStream(request, [&](long, std::string_view piece) {
        pending += piece;
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            const bool goOn = take(std::string_view(pending).substr(start, end - start));
            start = end + 1;
            if (!goOn)
                return false;
        }
        pending.erase(0, start);
        return !cancel.load();
    });
    if (!serverError && status && !pending.empty())
        take(pending);
    if (cancel.load())
        return unexpected(AssistantError::cancelled());
    if (serverError)
        return unexpected(ollamaError(*serverError));
    if (!status)
        return unexpected(status.error().kind == HTTPError::Kind::abandoned
                              ? AssistantError::cancelled()
                              : AssistantError::failed(errorMessage(status.error().text())));
    if (*status != 200 && answer.empty())
        return unexpected(ollamaError("Ollama ha risposto con il codice " + std::to_string(*status) + "."));
    m_messages.push_back({"assistant", std::move(answer)});
    return {};
}

} // namespace pelmar
