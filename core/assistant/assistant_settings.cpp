// The assistant's settings, readiness and chat factory.
#include "core/assistant/assistant_settings.h"

#include "core/assistant/local_model_catalogue.h"
#include "core/assistant/local_model_runner.h"
#include "core/assistant/local_model_store.h"
#include "core/assistant/ollama_chat.h"
#include "core/assistant/ollama_client.h"
#include "core/settings/settings_store.h"

namespace pelmar {

namespace {

// An absent value removes the key instead of storing an empty text, so "nothing chosen" and
// "empty" stay two different states.
void storeOptional(SettingsStore &store, const char *key, const std::optional<std::string> &value)
{
    // A failed write keeps the value for this run; the settings window reports the problem.
    if (value)
        (void)store.set(key, *value);
    else
        (void)store.remove(key);
}

} // namespace

AssistantEngineKind AssistantSettings::engine() const
{
    // A stored text that names no known kind falls through just like a missing one, to the system
    // model below.
    if (auto raw = m_store.text(engineKey))
        if (auto kind = assistantEngineKind(*raw))
            return *kind;
    return AssistantEngineKind::apple;
}

std::optional<std::string> AssistantSettings::ollamaModel() const { return m_store.text(ollamaModelKey); }
std::optional<std::string> AssistantSettings::localModel() const { return m_store.text(localModelKey); }

std::string AssistantSettings::ollamaAddress() const
{
    // The default replaces only an absent setting. A stored empty text is returned as it is and
    // meets the address check in problem().
    return m_store.text(ollamaAddressKey).value_or(std::string(defaultOllamaAddress));
}

void AssistantSettings::setEngine(AssistantEngineKind engine) { (void)m_store.set(engineKey, std::string(rawValue(engine))); }
void AssistantSettings::setOllamaModel(const std::optional<std::string> &model) { storeOptional(m_store, ollamaModelKey, model); }
void AssistantSettings::setLocalModel(const std::optional<std::string> &model) { storeOptional(m_store, localModelKey, model); }

std::string AssistantSettings::engineName() const
{
    switch (engine()) {
    case AssistantEngineKind::apple: return "Modello di sistema";
    case AssistantEngineKind::ollama:
        if (auto model = ollamaModel())
            return "Ollama \u00B7 " + *model;
        return "Ollama";
    case AssistantEngineKind::local:
        if (auto id = localModel()) {
            // A catalogue id shows its entry's name. Any other id is read as a path and shows its
            // last part: "/models/a.gguf" gives "a.gguf".
            if (auto entry = LocalModel::catalogueEntry(*id))
                return entry->name;
            return std::filesystem::path(*id).filename().string();
        }
        return "Modello scaricato";
    }
    return {};
}

std::optional<std::string> AssistantSettings::problem() const
{
    switch (engine()) {
    case AssistantEngineKind::apple: return std::string(systemModelProblem);
    case AssistantEngineKind::local: return localProblem();
    case AssistantEngineKind::ollama: break;
    }
    const auto address = ollamaAddress();
    // Checked before the server is asked, so an invalid address gets its own message without
    // waiting for a status query.
    if (auto invalid = ollamaAddressProblem(address))
        return invalid;
    const auto status = OllamaClient::status(address);
    if (auto problem = status.problem())
        return problem;
    // With no model chosen nothing can match, so that case and a chosen model the server does not
    // list both end at the same request to choose one.
    const auto model = ollamaModel();
    for (const auto &offered : status.models)
        if (model && offered.name == *model)
            return std::nullopt;
    return std::string(chooseOllamaModelText);
}

std::unique_ptr<AssistantChat> AssistantSettings::makeChat(const std::string &instructions) const
{
    switch (engine()) {
    case AssistantEngineKind::apple: return std::make_unique<UnavailableChat>(std::string(systemModelProblem));
    case AssistantEngineKind::local: {
        // This must come first: it catches a null m_local and an absent model id, which the lines
        // below dereference.
        if (auto problem = localProblem())
            return std::make_unique<UnavailableChat>(*problem);
        const auto id = *localModel();
        // localProblem() returns only a message, so the model is resolved again here for its file,
        // and one that vanished in between still gets its own message.
        const auto model = LocalModelStore(m_store, m_local->supportFolder, m_local->home).resolve(id);
        if (!model)
            return std::make_unique<UnavailableChat>(std::string(localModelGoneText));
        return std::make_unique<LocalModelChat>(m_local->runner, id, model->file, instructions);
    }
    case AssistantEngineKind::ollama: break;
    }
    // problem() is not consulted here, so making the chat does not wait for its status query.
    // Without a chosen model the name passed on is empty.
    return std::make_unique<OllamaChat>(ollamaAddress(), ollamaModel().value_or(""), instructions);
}

// The checks run in order of dependence: the engine, the chosen id, the resolved model, then its
// support and memory. Each relies on the ones before it, and the first failure is the one
// reported.
std::optional<std::string> AssistantSettings::localProblem() const
{
    if (!m_local)
        return std::string(localModelsProblem);
    const auto id = localModel();
    if (!id || id->empty())
        return std::string(chooseLocalModelText);
    const auto model = LocalModelStore(m_store, m_local->supportFolder, m_local->home).resolve(*id);
    if (!model)
        return std::string(localModelGoneText);
    if (model->source != InstalledModel::Source::pelmar)
        if (auto problem = LocalModelStore::supportProblem(*model))
            return problem;
    // The last check decides alone: an absent result here means the local engine can answer.
    return LocalModelFit::memoryProblem(model->bytes, LocalModelFit::physicalMemory());
}

void AssistantSettings::modelInstalled(const std::string &id)
{
    if (!localModel())
        setLocalModel(id);
}

void AssistantSettings::modelRemoved(const std::string &id, const std::vector<std::string> &remaining)
{
    // An absent choice equals no id, so removing a model while none is chosen changes nothing.
    if (localModel() != id)
        return;
    // Removing the chosen "a" with "b" and "c" remaining stores "b". With none remaining the key
    // itself is removed.
    setLocalModel(remaining.empty() ? std::nullopt : std::optional(remaining.front()));
}

} // namespace pelmar
