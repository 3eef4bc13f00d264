// Engine kinds and the reasoning-block rule.
#include "core/assistant/assistant_chat.h"

#include "core/assistant/assistant_text.h"

namespace pelmar {

std::string_view rawValue(AssistantEngineKind kind)
{
    switch (kind) {
    case AssistantEngineKind::apple: return "apple";
    case AssistantEngineKind::ollama: return "ollama";
    case AssistantEngineKind::local: return "local";
    }
    return "apple";
}

std::optional<AssistantEngineKind> assistantEngineKind(std::string_view raw)
{
    for (auto kind : {AssistantEngineKind::apple, AssistantEngineKind::ollama, AssistantEngineKind::local})
        if (rawValue(kind) == raw)
            return kind;
    return std::nullopt;
}

std::string stripThinkBlock(std::string_view text)
{
    constexpr std::string_view open = "<think>";
    constexpr std::string_view close = "</think>";
    const auto start = text.find(open);
    if (start == std::string_view::npos)
        return std::string(text);
    const auto end = text.find(close, start + open.size());
    if (end == std::string_view::npos)
        return std::string(text.substr(0, start));
    std::string joined(text.substr(0, start));
    joined += text.substr(end + close.size());
    return trimmedWhiteSpace(joined);
}

} // namespace pelmar
