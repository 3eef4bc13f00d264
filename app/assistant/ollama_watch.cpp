// The Ollama watch over the client's status request.
#include "app/assistant/ollama_watch.h"

#include <QTimer>

#include "app/kit/task.h"
#include "core/assistant/assistant_settings.h"

namespace pelmar::app {

// Polls the server's status: the constructor asks at once and then on every timer tick, and each
// answer first corrects the stored model choice, then replaces the kept status and emits changed()
// only if it differs.
OllamaWatch::OllamaWatch(SettingsStore &settings, QObject *parent)
    : QObject(parent), m_settings(settings), m_timer(new QTimer(this))
{
    m_timer->setInterval(intervalMilliseconds);
    connect(m_timer, &QTimer::timeout, this, &OllamaWatch::ask);
    m_timer->start();
    ask();
}

int OllamaWatch::interval() const { return m_timer->interval(); }

QString OllamaWatch::statusText() const
{
    if (!m_status)
        return tr("Controllo di Ollama in corso…");
    return QString::fromStdString(m_status->problem().value_or(""));
}

void OllamaWatch::ask()
{
    // A slow server is asked again only once its last answer is in.
    if (m_asking)
        return;
    m_asking = true;
    const auto address = AssistantSettings(m_settings).ollamaAddress();
    runTask(
        this, [address] { return OllamaClient::status(address); },
        [this](OllamaClient::Status status) {
            // Cleared before the early return below; otherwise one unchanged answer would block
            // every later request.
            m_asking = false;
            // Runs even when the status is unchanged, so a choice altered in the settings since
            // the last answer is still checked against the list.
            adopt(status);
            if (status == m_status)
                return;
            m_status = std::move(status);
            emit changed();
        });
}

void OllamaWatch::adopt(const OllamaClient::Status &status)
{
    // A server that isn't running leaves the stored choice as it is.
    if (!status.running)
        return;
    AssistantSettings settings(m_settings);
    const auto chosen = settings.ollamaModel();
    for (const auto &model : status.models)
        if (chosen && model.name == *chosen)
            return;
    const auto fallback = OllamaClient::defaultModel(status.models);
    settings.setOllamaModel(fallback ? std::optional(fallback->name) : std::nullopt);
}

} // namespace pelmar::app
