// LocalModelsModel: the program's local models for every window: the one runner (released after
// 600 s idle, and at once when another engine is chosen), the store's lists rebuilt on refresh,
// the downloads running off the GUI thread with their progress, Stop and interruption texts,
// moves and deletions. It outlives the settings window, so a download goes on when that closes;
// a finished or interrupted download posts a desktop notification.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/assistant/assistant_settings.h"
#include "core/assistant/local_model_catalogue.h"
#include "core/assistant/local_model_runner.h"
#include "core/assistant/local_model_store.h"

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class LocalModelsModel : public QObject {
    Q_OBJECT
public:
    struct Download {
        std::int64_t received = 0;
        std::int64_t total = 0;
        std::chrono::steady_clock::time_point started;
        // Estimated seconds left: none in the first 3 s or before a byte has arrived.
        std::optional<double> remaining(std::chrono::steady_clock::time_point now) const;
    };

    LocalModelsModel(SettingsStore &settings, std::filesystem::path supportFolder, std::filesystem::path home,
                     QObject *parent = nullptr);
    ~LocalModelsModel() override;

    const LocalEngine &engine() const { return m_engine; }
    LocalModelRunner &runner() { return m_runner; }
    LocalModelStore &store() { return m_store; }
    SettingsStore &settings() { return m_settings; }
    const LocalModelList &list() const { return m_list; }
    const std::map<std::string, Download> &downloads() const { return m_downloads; }
    const std::map<std::string, QString> &interrupted() const { return m_interrupted; }
    const std::set<std::string> &moving() const { return m_moving; }
    const std::map<std::string, QString> &moveProblems() const { return m_moveProblems; }

    // The memory the rules compare with (the computer's; screens and tests may set another).
    std::int64_t memory() const { return m_memory; }
    void setMemory(std::int64_t memory);
    // How the free space of the models folder's volume is read (screens and tests replace it).
    using CapacityProbe = std::function<std::optional<std::int64_t>(const std::filesystem::path &)>;
    void setCapacityProbe(CapacityProbe probe);
    // Why the model cannot be downloaded here: memory, else free disk; absent when it can.
    std::optional<QString> downloadProblem(const LocalModel &model) const;
    std::optional<LocalModel> recommended() const { return LocalModelFit::recommendedModel(m_memory); }
    std::vector<InstalledModel> usable() const { return m_list.usable(m_memory); }

    void refresh();
    // Does nothing while it runs, once installed, or while downloadProblem() tells a reason.
    void download(const LocalModel &model);
    // Stops and forgets the download and removes its partial files.
    void cancelDownload(const std::string &id);
    void deleteModel(const std::string &id);
    void move(const InstalledModel &model);
    // The model the assistant uses now: the chosen local model while the engine is local.
    bool isInUse(const std::string &id) const;
    void use(const std::string &id);

signals:
    void changed();

private:
    struct Running;
    void finishDownload(const std::string &id, const std::string &name, std::optional<QString> problem, bool cancelled);
    void pollProgress();

    SettingsStore &m_settings;
    LocalModelRunner m_runner;
    LocalEngine m_engine;
    LocalModelStore m_store;
    LocalModelList m_list;
    std::map<std::string, Download> m_downloads;
    std::map<std::string, std::shared_ptr<Running>> m_running;
    std::map<std::string, QString> m_interrupted;
    std::set<std::string> m_discarding;
    std::set<std::string> m_moving;
    std::map<std::string, QString> m_moveProblems;
    std::int64_t m_memory;
    CapacityProbe m_capacity = LocalModelFit::availableCapacity;
    QTimer m_idle;
    QTimer m_progress;
    int m_engineObserver = 0;
};

} // namespace pelmar::app
