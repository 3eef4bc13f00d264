// OllamaWatch: the Ollama server's status while a screen that shows it is open: asked at once and
// again every 5 s (off the GUI thread), its text ("Controllo di Ollama in corso…" until the first
// answer), and the choice of model kept valid: when the server runs and the chosen model is unset
// or not offered, the default model of the list becomes the choice (none clears it).
#pragma once

#include <QObject>
#include <QString>
#include <optional>

#include "core/assistant/ollama_client.h"

class QTimer;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class OllamaWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int intervalMilliseconds = 5000;

    OllamaWatch(SettingsStore &settings, QObject *parent = nullptr);

    const std::optional<OllamaClient::Status> &status() const { return m_status; }
    // The status's problem; "Controllo di Ollama in corso…" before the first status; empty when
    // the server runs with models.
    QString statusText() const;
    int interval() const;

signals:
    void changed();

private:
    void ask();
    void adopt(const OllamaClient::Status &status);

    SettingsStore &m_settings;
    QTimer *m_timer;
    bool m_asking = false;
    std::optional<OllamaClient::Status> m_status;
};

} // namespace pelmar::app
