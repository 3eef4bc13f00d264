// AssistantSettings: the chosen chat engine and models in the user settings, the short engine
// name, why the chosen engine cannot answer, and the factory of a chat for it. The system model
// is not on this platform: its choice reads as unavailable. The local engine needs the program's
// runner and data folder; without them its choice reads as unavailable too.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/assistant/assistant_chat.h"

namespace pelmar {

class SettingsStore;
class LocalModelRunner;

// What the local engine runs on: the one runner of the program and where its models are found.
struct LocalEngine {
    LocalModelRunner &runner;
    std::filesystem::path supportFolder;
    std::filesystem::path home;
};

inline constexpr std::string_view systemModelProblem = "Questo computer non supporta il modello di sistema.";
inline constexpr std::string_view localModelsProblem = "I modelli scaricati non sono ancora disponibili in questa versione.";
inline constexpr std::string_view chooseOllamaModelText = "Scegli un modello di Ollama in Impostazioni → Assistente.";
inline constexpr std::string_view chooseLocalModelText = "Scegli un modello sul computer in Impostazioni → Assistente.";
inline constexpr std::string_view localModelGoneText =
    "Il modello scelto non è più sul computer: scegline un altro in Impostazioni → Assistente.";

class AssistantSettings {
public:
    static constexpr const char *engineKey = "assistant.engine";
    static constexpr const char *ollamaModelKey = "assistant.ollamaModel";
    static constexpr const char *localModelKey = "assistant.localModel";
    static constexpr const char *ollamaAddressKey = "assistant.ollamaAddress";

    explicit AssistantSettings(SettingsStore &store, const LocalEngine *local = nullptr) : m_store(store), m_local(local) {}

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

    // "Modello di sistema", "Ollama", "Ollama · <model>", "Modello scaricato" or the local model.
    std::string engineName() const;
    // Why the chosen engine cannot answer now; absent when it can. For Ollama this asks the
    // server (up to 2 s): call it off the GUI thread.
    std::optional<std::string> problem() const;
    // A new conversation with the chosen engine; one that cannot answer fails on its first message.
    std::unique_ptr<AssistantChat> makeChat(const std::string &instructions) const;

    // A download finished: it becomes the local model when none is chosen.
    void modelInstalled(const std::string &id);
    // A model was deleted: when it was the chosen one, the first of `remaining` (the usable
    // models, smallest first) takes its place, else none.
    void modelRemoved(const std::string &id, const std::vector<std::string> &remaining);

private:
    std::optional<std::string> localProblem() const;

    SettingsStore &m_store;
    const LocalEngine *m_local;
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
