// AssistantSettingsPane: the "Assistente" tab of the settings: the engine (the system's model,
// Ollama or a local model) with its model pickers, the models folder, the catalogue's models with
// download, progress, Stop, resume, use and delete, the user's own GGUF models, models left in an
// earlier folder (with their move) and downloads the catalogue no longer proposes. Everything it
// shows comes from LocalModelsModel and the settings, so every open pane follows every change.
#pragma once

#include <QWidget>
#include <map>
#include <optional>

#include "core/assistant/local_model_store.h"

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace pelmar::app {

class LocalModelsModel;
class OllamaWatch;

class AssistantSettingsPane : public QWidget {
    Q_OBJECT
public:
    explicit AssistantSettingsPane(LocalModelsModel &models, QWidget *parent = nullptr);
    ~AssistantSettingsPane() override;

    // "circa 1 h 5 min alla fine" and the like; "Avvio del download…" without an estimate.
    static QString remainingText(std::optional<double> seconds);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct ProgressWidgets {
        QProgressBar *bar;
        QLabel *amounts;
        QLabel *remaining;
    };
    // Rebuilds the sections when what they show changed; only the progress lines otherwise.
    void sync();
    void rebuild();
    void updateProgress();
    QString structureKey() const;
    QWidget *engineSection();
    QWidget *folderSection();
    QWidget *catalogueSection();
    QWidget *othersSection();
    QWidget *elsewhereSection();
    QWidget *outdatedSection();
    QWidget *downloadProgress(const std::string &id, QWidget *parent);
    QWidget *moveButton(const InstalledModel &model, QWidget *parent);
    void confirmDelete(const InstalledModel &model);

    LocalModelsModel &m_models;
    QVBoxLayout *m_column;
    QWidget *m_content = nullptr;
    OllamaWatch *m_watch = nullptr;
    QString m_builtKey;
    std::map<std::string, ProgressWidgets> m_progress;
    int m_settingsObserver = 0;
};

} // namespace pelmar::app
