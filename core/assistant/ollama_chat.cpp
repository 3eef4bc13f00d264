// The Ollama chat: request body, the NDJSON reply and its errors.
#include "core/assistant/ollama_chat.h"

#include <optional>

#include "core/assistant/answer_stream.h"
#include "core/assistant/ollama_client.h"
#include "core/base/unicode.h"
#include "core/base/json.h"
#include "core/http/https_get.h"

namespace pelmar {

namespace {

// What one reply line says: a piece of the answer, the server's error, the end, or nothing to read.
struct ReplyLine {
    std::optional<std::string> piece;
    std::optional<std::string> error;
    bool done = false;
    bool cutByLength = false; // the end came because the model reached its length limit
};

ReplyLine readLine(std::string_view line)
{
    auto parsed = parseOutsideJSON(line);
    if (!parsed || !parsed->is_object())
        return {};
    if (const auto error = parsed->find("error"); error != parsed->end() && error->is_string())
        return {std::nullopt, error->get<std::string>()};
    ReplyLine read;
    if (const auto message = parsed->find("message"); message != parsed->end() && message->is_object())
        if (const auto content = message->find("content"); content != message->end() && content->is_string())
            read.piece = content->get<std::string>();
    if (const auto done = parsed->find("done"); done != parsed->end() && done->is_boolean())
        read.done = done->get<bool>();
    if (const auto reason = parsed->find("done_reason"); reason != parsed->end() && reason->is_string())
        read.cutByLength = read.done && reason->get<std::string>() == "length";
    return read;
}

// The longest reply line read: one piece of an answer within AnswerStream's bound, escaped.
constexpr std::size_t lineLimit = 2000000;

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

    AnswerStream answer(sink);
    // The part of a line that has not ended yet, and how much of it is known to hold no line feed.
    std::string pending;
    std::size_t searched = 0;
    std::optional<AssistantError> failure;
    bool done = false;
    const auto take = [&](std::string_view line) {
        auto read = readLine(line);
        if (read.error) {
            failure = ollamaError(*read.error);
            return false;
        }
        if (read.piece && !answer.append(*read.piece)) {
            failure = answer.tooLong();
            return false;
        }
        if (read.cutByLength) {
            failure = AssistantError::failed("La risposta ha raggiunto la lunghezza massima del modello ed è incompleta.");
            return false;
        }
        done = done || read.done;
        return true;
    };
    auto status = httpStream(request, [&](long, std::string_view piece) {
        pending += piece;
        std::size_t start = 0;
        for (auto end = pending.find('\n', searched); end != std::string::npos; end = pending.find('\n', start)) {
            const bool goOn = take(std::string_view(pending).substr(start, end - start));
            start = end + 1;
            if (!goOn)
                return false;
        }
        pending.erase(0, start);
        searched = pending.size();
        // One line carries one piece: a line this long is no reply of Ollama's, and would only grow.
        if (pending.size() > lineLimit) {
            failure = ollamaError("una riga della risposta supera " + byteCountText(std::int64_t(lineLimit)) + ".");
            return false;
        }
        return !cancel.load();
    });
    if (!failure && status && !pending.empty())
        take(pending);
    if (cancel.load())
        return unexpected(AssistantError::cancelled());
    // What was said before a failure is shown whole.
    answer.finish();
    if (failure)
        return unexpected(*failure);
    if (!status)
        return unexpected(status.error().kind == HTTPError::Kind::abandoned
                              ? AssistantError::cancelled()
                              : AssistantError::failed(errorMessage(status.error().text())));
    if (*status != 200 && answer.raw().empty())
        return unexpected(ollamaError("Ollama ha risposto con il codice " + std::to_string(*status) + "."));
    // Ollama ends every answer with a line that says so: without it the stream was cut short.
    if (!done)
        return unexpected(ollamaError("la risposta si è interrotta prima della fine ed è incompleta."));
    m_messages.push_back({"assistant", answer.raw()});
    return {};
}

} // namespace pelmar
