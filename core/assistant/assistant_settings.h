// AssistantSettings: the chosen chat engine and models in the user settings, the short engine
// name, why the chosen engine cannot answer, and the factory of a chat for it. The system model
// and downloaded models are not on this platform yet: their choice reads as unavailable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/assistant/assistant_chat.h"

namespace pelmar {

class SettingsStore;

inline constexpr std::string_view systemModelProblem = "Questo computer non supporta Apple Intelligence.";
inline constexpr std::string_view localModelsProblem = "I modelli scaricati non sono ancora disponibili in questa versione.";
inline constexpr std::string_view chooseOllamaModelText = "Scegli un modello di Ollama in Impostazioni → Assistente.";

class AssistantSettings {
public:
    static constexpr const char *engineKey = "assistant.engine";
    static constexpr const char *ollamaModelKey = "assistant.ollamaModel";
    static constexpr const char *localModelKey = "assistant.localModel";
    static constexpr const char *ollamaAddressKey = "assistant.ollamaAddress";

    explicit AssistantSettings(SettingsStore &store) : m_store(store) {}

    // Read afresh from the store on every call, so that a change in any window applies at once.
    // Without a stored kind: the system model when it is available, else the system model too,
    // since no downloaded model can be installed here yet.
    AssistantEngineKind engine() const;
    std::optional<std::string> ollamaModel() const;
    std::optional<std::string> localModel() const;
    // The server's address; the setting, else the loopback address and port of Ollama.
    std::string ollamaAddress() const;

    void setEngine(AssistantEngineKind engine);
    void setOllamaModel(const std::optional<std::string> &model);
    void setLocalModel(const std::optional<std::string> &model);

    // "Apple Intelligence", "Ollama", "Ollama · <model>", "Modello scaricato" or the local model.
    std::string engineName() const;
    // Why the chosen engine cannot answer now; absent when it can. For Ollama this asks the
    // server (up to 2 s): call it off the GUI thread.
    std::optional<std::string> problem() const;
    // A new conversation with the chosen engine; one that cannot answer fails on its first message.
    std::unique_ptr<AssistantChat> makeChat(const std::string &instructions) const;

private:
    SettingsStore &m_store;
};

// The chat of an engine that is not on this platform: every message fails with its reason.
class UnavailableChat : public AssistantChat {
public:
    explicit UnavailableChat(std::string reason) : m_reason(std::move(reason)) {}
    Result<void, AssistantError> streamResponse(std::string_view, const AnswerSink &, const std::atomic<bool> &) override
    {
        return unexpected(AssistantError::failed(m_reason));
    }

private:
    std::string m_reason;
};

} // namespace pelmar
