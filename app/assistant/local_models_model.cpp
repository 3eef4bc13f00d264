// The local models' state on the GUI thread; downloads and moves run on the thread pool and hand
// their progress over through atomics the model reads four times a second.
#include "app/assistant/local_models_model.h"

#include "app/monitor/health_notification.h"
#include "app/kit/task.h"
#include "core/assistant/local_model_download.h"
#include "core/paths/app_paths.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

namespace fs = std::filesystem;

// Tracks local models through download, interruption, move and removal. A download puts one entry
// in m_downloads, the figures shown, and one in m_running, the record shared with the worker, and
// both are dropped together. The worker reports only through that record; pollProgress copies it
// over, and the result ends in finishDownload if the same record is still registered. refresh
// compares the store with what is known and emits changed on a difference. Because the worker
// shares ownership of the record, it may outlive the model, whose destructor raises the cancel
// flags without waiting.
struct LocalModelsModel::Running {
    std::atomic<bool> cancel{false};
    std::atomic<std::int64_t> received{0};
    // -1 stands for no total reported yet; until then the size from the model's own entry is kept.
    std::atomic<std::int64_t> total{-1};
};

std::optional<double> LocalModelsModel::Download::remaining(std::chrono::steady_clock::time_point now) const
{
    const double elapsed = std::chrono::duration<double>(now - started).count();
    // An average taken too early swings widely, and with no bytes received the speed below would
    // be a divisor of zero.
    if (elapsed <= 3.0 || received < 1)
        return std::nullopt;
    // Seconds left at the average speed since the start: 300 of 1200 bytes after 10 seconds is 30
    // a second, so the other 900 take 30 seconds.
    return double(total - received) / (double(received) / elapsed);
}

LocalModelsModel::LocalModelsModel(SettingsStore &settings, fs::path supportFolder, fs::path home, QObject *parent)
    : QObject(parent), m_settings(settings), m_engine{m_runner, supportFolder, home},
      m_store(settings, supportFolder, home), m_memory(LocalModelFit::physicalMemory())
{
    // The countdown is measured by the runner; this only asks it now and then.
    m_idle.setInterval(30000);
    connect(&m_idle, &QTimer::timeout, this, [this] { m_runner.releaseIfIdle(); });
    m_idle.start();
    m_progress.setInterval(250);
    connect(&m_progress, &QTimer::timeout, this, &LocalModelsModel::pollProgress);
    // Leaving the local engine frees the runner at once. The callback captures this, so the
    // destructor has to remove the observer.
    m_engineObserver = m_settings.observe(AssistantSettings::engineKey, [this](const std::string &) {
        if (AssistantSettings(m_settings).engine() != AssistantEngineKind::local)
            m_runner.release();
    });
    refresh();
}

LocalModelsModel::~LocalModelsModel()
{
    m_settings.removeObserver(m_engineObserver);
    for (auto &[id, running] : m_running)
        running->cancel = true;
}

void LocalModelsModel::setMemory(std::int64_t memory)
{
    m_memory = memory;
    emit changed();
}

void LocalModelsModel::setCapacityProbe(CapacityProbe probe)
{
    m_capacity = std::move(probe);
    emit changed();
}

std::optional<QString> LocalModelsModel::downloadProblem(const LocalModel &model) const
{
    const auto folder = m_store.modelsFolder();
    // The folder is made so that its volume can be asked; a failure leaves the question open.
    (void)AppPaths::createFolder(folder);
    if (auto problem = LocalModelFit::fitProblem(model, m_memory, m_capacity(folder)))
        return QString::fromStdString(*problem);
    return std::nullopt;
}

void LocalModelsModel::refresh()
{
    auto list = m_store.refresh();
    bool changedAny = false;
    for (const auto &id : list.partials)
        if (!m_downloads.contains(id) && !m_interrupted.contains(id) && !m_discarding.contains(id)) {
            // Only a partial that is neither downloading, nor already explained, nor being deleted
            // gets this general text; a more exact reason stored earlier stays.
            m_interrupted[id] = tr("Download interrotto.");
            changedAny = true;
        }
    if (list == m_list && !changedAny)
        return;
    m_list = std::move(list);
    emit changed();
}

void LocalModelsModel::download(const LocalModel &model)
{
    if (m_downloads.contains(model.id) || m_list.installed.contains(model.id) || downloadProblem(model))
        return;
    m_interrupted.erase(model.id);
    m_downloads[model.id] = {0, model.bytes, std::chrono::steady_clock::now()};
    auto running = std::make_shared<Running>();
    m_running[model.id] = running;
    m_progress.start();
    emit changed();

    LocalModelDownload::Request request;
    request.hub = m_store.hubAddress();
    request.model = model;
    request.models = m_store.modelsFolder();
    // A bare pointer into the record; the task below captures running as well, which keeps it
    // valid while the download runs.
    request.cancel = &running->cancel;
    request.progress = [running](std::int64_t received, std::int64_t total) {
        running->received = received;
        running->total = total;
    };
    runTask(
        this, [request, running]() { return LocalModelDownload::run(request); },
        [this, running, id = model.id, name = model.name](Result<fs::path, DownloadError> result) {
            // A download stopped by the user, or replaced by a new one, is already forgotten.
            const auto current = m_running.find(id);
            // Comparing the pointer, not just the id, matters when a download is cancelled and
            // started again: the late result of the first finds the second's record and must not
            // remove it.
            if (current == m_running.end() || current->second != running)
                return;
            if (result)
                finishDownload(id, name, std::nullopt, false);
            else
                finishDownload(id, name, QString::fromStdString(errorMessage(result.error())),
                               result.error().kind == DownloadError::Kind::cancelled);
        });
}

void LocalModelsModel::finishDownload(const std::string &id, const std::string &name, std::optional<QString> problem,
                                      bool cancelled)
{
    m_running.erase(id);
    m_downloads.erase(id);
    if (m_running.empty())
        m_progress.stop();
    if (cancelled) {
        emit changed();
        return;
    }
    const auto title = QString::fromStdString(name);
    if (problem) {
        // Stored before refresh, which would otherwise find the partial unexplained and give it
        // the general text.
        m_interrupted[id] = *problem;
        HealthNotification{tr("Download di %1 interrotto").arg(title), *problem, false}.post();
    } else {
        AssistantSettings(m_settings, &m_engine).modelInstalled(id);
        HealthNotification{tr("%1 è pronto").arg(title),
                           tr("L'Assistente di Pelmar può usarlo, senza connessione."), false}.post();
    }
    refresh();
    // refresh is silent when the list is unchanged, but the entry has left m_downloads either way.
    emit changed();
}

void LocalModelsModel::pollProgress()
{
    bool moved = false;
    for (auto &[id, running] : m_running) {
        auto &entry = m_downloads[id];
        const auto received = running->received.load();
        const auto total = running->total.load();
        // With an entry of 1000 bytes, a total of -1 leaves the size as it is, while 1040 replaces
        // the 1000.
        if (received != entry.received || (total >= 0 && total != entry.total)) {
            entry.received = received;
            if (total >= 0)
                entry.total = total;
            moved = true;
        }
    }
    if (moved)
        emit changed();
}

void LocalModelsModel::cancelDownload(const std::string &id)
{
    if (const auto running = m_running.find(id); running != m_running.end()) {
        running->second->cancel = true;
        m_running.erase(running);
    }
    if (m_running.empty())
        m_progress.stop();
    m_downloads.erase(id);
    m_interrupted.erase(id);
    const auto models = m_store.modelsFolder();
    // The id becomes part of a path that is deleted with all its contents, so one that fails the
    // check leaves the disk untouched.
    if (LocalModelDownload::isValidModelID(id)) {
        // The fetch in flight may still write for a moment: its files go once it has stopped.
        const auto partial = LocalModelDownload::partialFolder(models, id);
        // Until its files are gone, the partial folder is no interrupted download.
        m_discarding.insert(id);
        runTask(
            this,
            [partial, models] {
                std::error_code error;
                for (int attempt = 0; attempt < 3; ++attempt) {
                    fs::remove_all(partial, error);
                    if (!fs::exists(partial, error))
                        break;
                }
                LocalModelDownload::removeEmptyPartials(models);
            },
            [this, id] {
                // The mark goes before refresh, so a folder that is still there can be listed as
                // interrupted again.
                m_discarding.erase(id);
                refresh();
            });
    }
    refresh();
    emit changed();
}

void LocalModelsModel::deleteModel(const std::string &id)
{
    m_runner.unload(id);
    m_store.deleteDownloaded(id, m_list);
    cancelDownload(id);
    refresh();
    // Gathered after refresh, so the list given to modelRemoved reflects the store as it is after
    // the deletion.
    std::vector<std::string> remaining;
    for (const auto &model : usable())
        remaining.push_back(model.id);
    AssistantSettings(m_settings, &m_engine).modelRemoved(id, remaining);
}

void LocalModelsModel::move(const InstalledModel &model)
{
    m_runner.unload(model.id);
    m_moving.insert(model.id);
    m_moveProblems.erase(model.id);
    emit changed();
    // A copy: the move may outlast this model at quit.
    runTask(
        this, [store = m_store, model] { return store.move(model); },
        [this, model](Result<fs::path, Error> moved) {
            m_moving.erase(model.id);
            if (!moved) {
                m_moveProblems[model.id] = QString::fromStdString(errorMessage(moved.error()));
            } else if (model.source != InstalledModel::Source::pelmar) {
                // When the chosen model came from another source, the setting still holds its old
                // id and is given the new path instead. A failed move leaves the choice alone.
                AssistantSettings settings(m_settings, &m_engine);
                if (settings.localModel() == model.id)
                    settings.setLocalModel(moved->string());
            }
            refresh();
            emit changed();
        });
}

bool LocalModelsModel::isInUse(const std::string &id) const
{
    const AssistantSettings settings(m_settings, &m_engine);
    // A model can stay chosen while another engine is selected, so the id alone does not decide.
    return settings.engine() == AssistantEngineKind::local && settings.localModel() == id;
}

void LocalModelsModel::use(const std::string &id)
{
    AssistantSettings settings(m_settings, &m_engine);
    // The model is set before the engine, so an observer of the engine key already finds the new
    // choice.
    settings.setLocalModel(id);
    settings.setEngine(AssistantEngineKind::local);
    emit changed();
}

} // namespace pelmar::app
