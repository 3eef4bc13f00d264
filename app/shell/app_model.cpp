// The application model: start, the connected-servers poll, lookups, the sync wiring and shut-down.
#include "app/kit/app_model.h"

#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QPointer>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "app/assistant/local_models_model.h"
#include "app/dashboards/dashboard_file.h"
#include "app/monitor/monitor_center.h"
#include "app/relations/relations_layout_file.h"
#include "app/sharing/shares_model.h"
#include "app/kit/askpass_answers.h"
#include "app/kit/updater.h"
#include "app/shell/registered_defaults.h"
#include "app/shell/stores_ahead.h"
#include "app/kit/task.h"
#include "app/kit/theme.h"
#include "core/changelog/change_log.h"
#include "core/paths/app_paths.h"
#include "core/secrets/queued_secret_store.h"
#include "monitor/engine/monitor_history.h"
#include "ssh/askpass/askpass_request.h"
#include "ssh/askpass/askpass_server.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"

namespace pelmar::app {

namespace {

constexpr int hostPollIntervalMs = 3000;

std::optional<std::string> ownExecutable()
{
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty())
        return std::nullopt;
    return path.string();
}

} // namespace

const Uuid &thisMacID()
{
    static const Uuid id = *Uuid::parse("00000000-0000-4000-8000-00000000AC01");
    return id;
}

const std::vector<std::string> &syncedPreferenceKeys()
{
    static const std::vector<std::string> keys = {
        "pageSize", "editorRowLimit", "monitorInterval", "monitorNotifications", "showMenuBarExtra",
        "editorFontSize", "appearance", "completionMode", "completionAcceptsReturn", "completionAddsSpace",
        "formatterUppercaseKeywords", "gridDensity", "gridValueColors", "editorHighlightsCurrentLine",
        "exportFormat", "exportCSVDelimiter", "exportCSVBOM", "exportIncludeStructure",
    };
    return keys;
}

std::shared_ptr<QueryLibrary> AppModel::queryLibrary()
{
    std::call_once(m_queriesOnce, [this] {
        std::shared_ptr<QueryLibrary> store = m_storesAhead ? m_storesAhead->takeQueries(m_queriesFile) : nullptr;
        if (!store)
            store = std::make_shared<QueryLibrary>(m_queriesFile);
        store->setChangeHandler([this](QueryLibrary::Change change) {
            QMetaObject::invokeMethod(
                this,
                [this, change] {
                    if (change == QueryLibrary::Change::history)
                        emit queryHistoryChanged();
                    else
                        emit queryLibraryChanged();
                },
                Qt::QueuedConnection);
        });
        if (auto problem = store->takeProblem())
            m_queryLibraryProblem = QString::fromStdString(*problem);
        m_queries = std::move(store);
    });
    return m_queries;
}

AppModel::Files AppModel::standardFiles()
{
    return {AppPaths::libraryFile(), AppPaths::settingsFile(), AppPaths::iconsFolder(), nullptr};
}

AppModel::AppModel(const Files &files, Keychain keychain, SyncFactory syncFactory, QObject *parent)
    : QObject(parent),
      m_keychain(keychain),
      m_library(files.library, std::move(keychain), files.icons, files.libraryAhead),
      m_settings(files.settings),
      m_quick(files.library.parent_path() / "quick-connections.json"),
      m_queriesFile(files.library.parent_path() / "queries.sqlite"), m_storesAhead(files.storesAhead),
      m_syncFactory(std::move(syncFactory))
{
    registerDefaults(m_settings);
    m_answers = std::make_unique<AskpassAnswers>(*this);
    m_library.setObserver([this] { emit libraryChanged(); });
    if (auto *queued = dynamic_cast<QueuedSecretStore *>(m_keychain.store().get())) {
        QPointer<AppModel> self(this);
        queued->setFailureHandler([self](const std::string &, const KeychainError &error) {
            const QString text = QString::fromStdString(errorMessage(error));
            QMetaObject::invokeMethod(self.data(), [self, text] {
                if (self)
                    emit self->secretStoreFailed(text);
            }, Qt::QueuedConnection);
        });
    }
    const std::filesystem::path monitorFile = files.library.parent_path() / "monitor.sqlite";
    std::shared_ptr<monitor::MonitorHistory> history =
        m_storesAhead ? m_storesAhead->takeMonitorHistory(monitorFile) : nullptr;
    m_monitor = std::make_unique<MonitorCenter>(
        *this, history ? std::move(history) : std::make_shared<monitor::MonitorHistory>(monitorFile));
    m_updater = std::make_unique<Updater>(UpdateGate::shippedConfig(), m_settings);
    const char *home = std::getenv("HOME");
    m_localModels = std::make_unique<LocalModelsModel>(m_settings, files.library.parent_path(),
                                                       home && *home ? std::filesystem::path(home) : std::filesystem::path());
    m_shares = std::make_unique<SharesModel>(*this, files.library.parent_path());
    m_hostPoll.setTimerType(Qt::PreciseTimer);
    m_hostPoll.setInterval(hostPollIntervalMs);
    connect(&m_hostPoll, &QTimer::timeout, this, &AppModel::pollConnectedHosts);
}

AppModel::~AppModel()
{
    if (auto *queued = dynamic_cast<QueuedSecretStore *>(m_keychain.store().get()))
        queued->setFailureHandler({});
    if (m_settingsObserver)
        m_settings.removeObserver(m_settingsObserver);
    if (m_askpass)
        m_askpass->stop();
    // A task may still hold the query store: it must not reach this model any more.
    if (m_queries)
        m_queries->setChangeHandler({});
}

void AppModel::start()
{
    if (m_started)
        return;
    m_started = true;
    std::signal(SIGPIPE, SIG_IGN);
    applyAppearance(storedAppearance(m_settings));
    SSHEnvironment::setAskpassExecutable(ownExecutable());

    // The handler runs on a thread of the server's own; the answers hop to the GUI thread for
    // the model's state and the user, and back.
    QPointer<AskpassAnswers> answers(m_answers.get());
    m_askpass = std::make_shared<AskpassServer>(SSHEnvironment::askpassSocketPath(),
                                                [answers](const AskpassRequest &request) -> std::optional<std::string> {
                                                    if (!answers)
                                                        return std::nullopt;
                                                    return answers->answer(request);
                                                });
    // A server that cannot start leaves ssh's prompts unanswered; the rest goes on.
    (void)m_askpass->start();

    setUpSync();
    pollConnectedHosts();
    m_hostPoll.start();
    m_monitor->start();
    m_shares->start();

    // The library's folder is watched (a save replaces the file, so the file itself cannot be):
    // a change another program makes is read at once, and the store's own writes read as none.
    auto *watcher = new QFileSystemWatcher(this);
    const QString folder = QString::fromStdString(m_library.fileURL().parent_path().string());
    if (!folder.isEmpty() && watcher->addPath(folder))
        connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this] { m_library.reloadIfChangedOutside(); });
}

bool AppModel::askpassListening() const
{
    return m_askpass && m_askpass->isListening();
}

std::optional<std::string> AppModel::answerAskpass(const AskpassRequest &request)
{
    return m_answers->answer(request);
}

void AppModel::setConnectedHosts(std::set<Uuid> hosts)
{
    if (hosts == m_connectedHosts)
        return;
    m_connectedHosts = std::move(hosts);
    emit connectedHostsChanged();
}

void AppModel::pollConnectedHosts()
{
    if (m_pollRunning)
        return;
    m_pollRunning = true;
    runTask(this, [] { return SSHManager::shared().connectedHosts(); },
            [this](std::set<Uuid> hosts) {
                m_pollRunning = false;
                setConnectedHosts(std::move(hosts));
            });
}

void AppModel::requestFilesSection(const Uuid &host)
{
    requestSection(host, HostSection::files);
}

void AppModel::requestSection(const Uuid &host, HostSection section)
{
    const auto found = m_hostSectionRequests.find(host);
    if (found != m_hostSectionRequests.end() && found->second == section)
        return;
    m_hostSectionRequests[host] = section;
    emit hostSectionRequestsChanged();
}

std::optional<HostSection> AppModel::takeSectionRequest(const Uuid &host)
{
    const auto found = m_hostSectionRequests.find(host);
    if (found == m_hostSectionRequests.end())
        return std::nullopt;
    const HostSection section = found->second;
    m_hostSectionRequests.erase(found);
    emit hostSectionRequestsChanged();
    return section;
}

void AppModel::refreshConnectedHosts(const SSHHostProfile &host)
{
    struct Outcome {
        std::set<Uuid> hosts;
        std::string failure;
    };
    runTask(this,
            [host] {
                Outcome outcome;
                if (auto master = SSHManager::shared().master(host))
                    if (auto connected = master->connect(true); !connected)
                        outcome.failure = connected.error().message;
                outcome.hosts = SSHManager::shared().connectedHosts();
                return outcome;
            },
            [this, id = host.id](Outcome outcome) {
                // The failure stays beside the server until a later connect works or it comes up.
                if (outcome.failure.empty() || outcome.hosts.contains(id))
                    m_connectErrors.erase(id);
                else
                    m_connectErrors[id] = outcome.failure;
                if (outcome.hosts == m_connectedHosts)
                    emit connectedHostsChanged();
                else
                    setConnectedHosts(std::move(outcome.hosts));
            });
}

std::string AppModel::connectError(const Uuid &host) const
{
    const auto found = m_connectErrors.find(host);
    return found == m_connectErrors.end() ? std::string() : found->second;
}

void AppModel::disconnect(const Uuid &host)
{
    runTask(this, [host] { SSHManager::shared().disconnect(host); },
            [this, host] {
                auto hosts = m_connectedHosts;
                hosts.erase(host);
                setConnectedHosts(std::move(hosts));
            });
}

std::optional<ConnectionProfile> AppModel::profile(const std::optional<Uuid> &id) const
{
    if (!id)
        return std::nullopt;
    if (auto found = m_library.connection(id))
        return found;
    if (auto quick = m_quick.profile(*id))
        return quick;
    return m_shares->receivedProfile(*id);
}

void AppModel::addPendingQuery(const Uuid &connection, PendingQuery query)
{
    m_pendingQueries[connection].push_back(std::move(query));
    emit pendingQueriesChanged(connection);
}

std::vector<AppModel::PendingQuery> AppModel::takePendingQueries(const Uuid &connection)
{
    const auto found = m_pendingQueries.find(connection);
    if (found == m_pendingQueries.end())
        return {};
    auto queries = std::move(found->second);
    m_pendingQueries.erase(found);
    emit pendingQueriesChanged(connection);
    return queries;
}

std::size_t AppModel::pendingQueryCount(const Uuid &connection) const
{
    const auto found = m_pendingQueries.find(connection);
    return found == m_pendingQueries.end() ? 0 : found->second.size();
}

std::optional<AppModel::ConnectionLookup> AppModel::connection(const std::optional<Uuid> &id) const
{
    auto profile = m_library.connection(id);
    if (!profile)
        return std::nullopt;
    ConnectionLookup found{*profile, std::nullopt};
    if (profile->sshHostID)
        found.host = m_library.host(profile->sshHostID);
    return found;
}

std::optional<SSHHostProfile> AppModel::host(const std::optional<Uuid> &id) const
{
    if (!id)
        return std::nullopt;
    if (auto saved = m_library.host(id))
        return saved;
    for (const auto &server : m_library.hosts())
        for (const auto &access : server.fileAccesses) {
            auto profile = server.forFileAccess(access);
            if (profile.fileLogin && profile.id == *id)
                return profile;
        }
    return std::nullopt;
}

std::string AppModel::windowFrameKey(const std::string &kind, const Uuid &id)
{
    return "PelmarWindowFrame." + kind + "." + id.text();
}

void AppModel::setUpSync()
{
    if (m_cloudSync || !m_syncFactory)
        return;
    m_cloudSync = m_syncFactory(*this);
    if (!m_cloudSync)
        return;
    QPointer<AppModel> self(this);
    m_cloudSync->onRemoteChanges = [self] {
        if (self) {
            applyAppearance(storedAppearance(self->m_settings));
            emit self->appearanceChanged();
        }
    };
    const auto turnOff = [self] {
        if (self)
            (void)self->m_settings.set("iCloudSync", false);
    };
    m_cloudSync->onTurnedOffRemotely = turnOff;
    m_cloudSync->onMergeCancelled = turnOff;
    m_cloudSync->onStateChanged = [self] {
        if (self)
            QMetaObject::invokeMethod(self.data(), [self] {
                if (self)
                    emit self->cloudSyncStateChanged();
            }, Qt::QueuedConnection);
    };
    m_cloudSync->onIDsChanged = [self](const std::map<Uuid, Uuid> &moves) {
        if (!self)
            return;
        self->moveWindowFrames(moves);
        // The dashboards and relations layouts move on the model's thread, where the open tabs
        // save: no save of theirs can come between a file's move and their following it.
        if (QThread::currentThread() == self->thread())
            self->moveConnectionFiles(moves);
        else
            QMetaObject::invokeMethod(self.data(), [self, moves] {
                if (self)
                    self->moveConnectionFiles(moves);
            }, Qt::QueuedConnection);
        ChangeLog::shared().follow(moves);
        self->m_shares->followIDs(moves);
    };
    emit cloudSyncChanged();
    SyncController *controller = m_cloudSync.get();
    m_library.setOnChange([self, controller] {
        if (self && self->m_cloudSync.get() == controller)
            controller->localChanged();
    });
    connect(this, &AppModel::queryLibraryChanged, this, [this, controller] {
        if (m_cloudSync.get() == controller)
            controller->localChanged();
    });
    // Coming back to the program brings what changed elsewhere meanwhile.
    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this, controller](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && m_cloudSync.get() == controller)
                controller->syncIfStale(std::chrono::seconds(300));
        });
    // Observers run on the thread that changed the setting: the model acts on its own thread.
    m_settingsObserver = m_settings.observe("", [self](const std::string &) {
        if (!self)
            return;
        if (QThread::currentThread() == self->thread())
            self->applySyncSetting();
        else
            QMetaObject::invokeMethod(self.data(), [self] {
                if (self)
                    self->applySyncSetting();
            }, Qt::QueuedConnection);
    });
    applySyncSetting();
}

void AppModel::applySyncSetting()
{
    if (!m_cloudSync)
        return;
    const bool on = m_settings.boolean("iCloudSync").value_or(false);
    const bool active = m_cloudSync->isRunning() || m_cloudSync->isStarting();
    if (on) {
        if (active)
            m_cloudSync->localChanged();
        else
            m_cloudSync->start();
        return;
    }
    if (active || m_cloudSync->hasPendingMerge())
        m_cloudSync->stop();
    else
        m_cloudSync->localChanged();
}

void AppModel::moveConnectionFiles(const std::map<Uuid, Uuid> &moves)
{
    (void)DashboardFile().move(moves);
    (void)RelationsLayoutFile(RelationsLayoutFile::beside(m_settings.file())).move(moves);
    emit connectionsMoved(moves);
}

void AppModel::moveWindowFrames(const std::map<Uuid, Uuid> &moves)
{
    for (const auto &[from, to] : moves)
        for (const std::string kind : {"workspace", "host"}) {
            const auto oldKey = windowFrameKey(kind, from);
            auto value = m_settings.storedValue(oldKey);
            if (!value)
                continue;
            (void)m_settings.set(windowFrameKey(kind, to), *value);
            (void)m_settings.remove(oldKey);
        }
}

QFuture<void> AppModel::shutDown()
{
    m_hostPoll.stop();
    m_monitor->stop();
    m_shares->end();
    auto askpass = m_askpass;
    return QtConcurrent::run([askpass] {
        if (askpass)
            askpass->stop();
        SSHManager::shared().disconnectAll();
    });
}

} // namespace pelmar::app
