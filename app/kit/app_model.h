// AppModel: the one application object. It owns the library and the settings, starts the askpass
// server, keeps the set of servers whose SSH master is up (polled every 3 s), pending requests to
// open a server window on a section, and the sync wiring; its shut-down stops what it started.
#pragma once

#include <QFuture>
#include <QObject>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/kit/sync_controller.h"
#include "core/base/uuid.h"
#include "core/library/library_store.h"
#include "core/library/quick_connections.h"
#include "core/query_library/query_library.h"
#include "core/settings/settings_store.h"

namespace pelmar {
class AskpassServer;
struct AskpassRequest;
}

namespace pelmar::app {

class AskpassAnswers;
class Updater;
class MonitorCenter;
class LocalModelsModel;
class SharesModel;
class StoresAhead;

// Stands for this computer wherever a server UUID is expected.
const Uuid &thisMacID();

// The 18 preference keys that travel with the sync.
const std::vector<std::string> &syncedPreferenceKeys();

enum class HostSection { overview, files, services, terminal, databases };

class AppModel : public QObject {
    Q_OBJECT
public:
    struct Files {
        std::filesystem::path library;
        std::filesystem::path settings;
        std::filesystem::path icons;
        // The library's reading, already started (the program's start), or none.
        LibraryReadAhead *libraryAhead = nullptr;
        // The SQLite stores beside the library, already being opened (the program's start), or none.
        StoresAhead *storesAhead = nullptr;
    };
    // The files under the support and config folders.
    static Files standardFiles();

    using SyncFactory = std::function<std::unique_ptr<SyncController>(AppModel &)>;

    // Loads the library and the settings and registers the defaults.
    AppModel(const Files &files, Keychain keychain, SyncFactory syncFactory = {}, QObject *parent = nullptr);
    ~AppModel() override;

    LibraryStore &library() { return m_library; }
    // The library's secrets (queued off the GUI thread in the program).
    const Keychain &keychain() const { return m_keychain; }
    const LibraryStore &library() const { return m_library; }
    SettingsStore &settings() { return m_settings; }
    // The query history and saved queries ("queries.sqlite" beside the library), opened on first
    // use; callable from any thread (the store serialises its own calls). Its changes come back as
    // queryHistoryChanged() and queryLibraryChanged() on the GUI thread.
    std::shared_ptr<QueryLibrary> queryLibrary();
    // What opening the query library's file met (a damaged file moved aside), for this whole run.
    QString queryLibraryProblem() const { return m_queryLibraryProblem; }
    const SettingsStore &settings() const { return m_settings; }

    // Once: SIGPIPE ignored, appearance, askpass program and server, sync, connected-servers poll.
    void start();
    bool isStarted() const { return m_started; }
    bool askpassListening() const;

    const std::set<Uuid> &connectedHosts() const { return m_connectedHosts; }
    const std::map<Uuid, HostSection> &hostSectionRequests() const { return m_hostSectionRequests; }
    void requestFilesSection(const Uuid &host);
    // Asks the server window of `host` to show `section`, replacing an earlier request.
    void requestSection(const Uuid &host, HostSection section);
    // The server window takes its request (and so clears it).
    std::optional<HostSection> takeSectionRequest(const Uuid &host);

    // Connects the server's master interactively and republishes the set; a failure is kept as
    // the server's connect error (connectedHostsChanged() tells both).
    void refreshConnectedHosts(const SSHHostProfile &host);
    // The message of the server's last failed connect; empty when none or once it is up.
    std::string connectError(const Uuid &host) const;
    void disconnect(const Uuid &host);
    // One turn of the 3 s poll, run off the GUI thread.
    void pollConnectedHosts();

    struct ConnectionLookup {
        ConnectionProfile connection;
        std::optional<SSHHostProfile> host;
    };
    std::optional<ConnectionLookup> connection(const std::optional<Uuid> &id) const;
    // The connection of an id: the library's, else a recent quick connection, else a database
    // someone shares with this user.
    std::optional<ConnectionProfile> profile(const std::optional<Uuid> &id) const;

    // The recent quick connections ("quick-connections.json" beside the library file).
    QuickConnections &quickConnections() { return m_quick; }
    const QuickConnections &quickConnections() const { return m_quick; }
    // Call after a change of the recents.
    void quickConnectionsEdited() { emit quickConnectionsChanged(); }

    // SQL handed by a link for a connection's window, waiting until that window takes it.
    struct PendingQuery {
        std::string sql;
        bool fromLink = true;
        bool operator==(const PendingQuery &) const = default;
    };
    void addPendingQuery(const Uuid &connection, PendingQuery query);
    std::vector<PendingQuery> takePendingQueries(const Uuid &connection);
    std::size_t pendingQueryCount(const Uuid &connection) const;
    // A saved server, else the server profile of an SFTP login with a user name of its own.
    std::optional<SSHHostProfile> host(const std::optional<Uuid> &id) const;

    SyncController *cloudSync() const { return m_cloudSync.get(); }
    void setUpSync();
    void applySyncSetting();
    void moveWindowFrames(const std::map<Uuid, Uuid> &moves);
    // A connection's dashboard and relations layouts follow it to the id it took, and so do the
    // open windows (connectionsMoved); on the model's thread.
    void moveConnectionFiles(const std::map<Uuid, Uuid> &moves);
    static std::string windowFrameKey(const std::string &kind, const Uuid &id);

    // Stops the askpass server and closes every SSH master off the GUI thread.
    QFuture<void> shutDown();

    // Answers ssh's prompts (from any thread): stored secrets, the user, or a refusal.
    std::optional<std::string> answerAskpass(const AskpassRequest &request);
    AskpassAnswers &askpassAnswers() { return *m_answers; }

    // The monitor of the run: its history opened here, its engine created by start().
    MonitorCenter &monitor() { return *m_monitor; }
    // The update checker of the build; isAvailable() is false without a signed feed.
    Updater &updater() { return *m_updater; }
    // The local models and their runner, shared by the assistant of every window.
    LocalModelsModel &localModels() { return *m_localModels; }
    // The sharing store: the user's shared connections and the databases received; started by
    // start(), ended by shutDown().
    SharesModel &shares() { return *m_shares; }
    const SharesModel &shares() const { return *m_shares; }

signals:
    // The library's records or its load or save problem changed.
    void libraryChanged();
    // A save or removal of a secret failed after it was queued: the text for the user.
    void secretStoreFailed(const QString &text);
    void connectedHostsChanged();
    void hostSectionRequestsChanged();
    void cloudSyncChanged();
    // A field of the sync controller's state changed (queued onto the model's thread).
    void cloudSyncStateChanged();
    void appearanceChanged();
    void quickConnectionsChanged();
    void pendingQueriesChanged(const pelmar::Uuid &connection);
    // The query history, or the saved queries and their folders, changed (from any window or task).
    void queryHistoryChanged();
    void queryLibraryChanged();
    // Connections took other ids (sync's first merge): old id to new, after their dashboards and
    // relations layouts moved in their files.
    void connectionsMoved(const std::map<pelmar::Uuid, pelmar::Uuid> &moves);

private:
    void setConnectedHosts(std::set<Uuid> hosts);

    Keychain m_keychain;
    LibraryStore m_library;
    SettingsStore m_settings;
    QuickConnections m_quick;
    std::filesystem::path m_queriesFile;
    StoresAhead *m_storesAhead = nullptr;
    std::once_flag m_queriesOnce;
    std::shared_ptr<QueryLibrary> m_queries;
    QString m_queryLibraryProblem;
    std::map<Uuid, std::vector<PendingQuery>> m_pendingQueries;
    SyncFactory m_syncFactory;
    std::unique_ptr<SyncController> m_cloudSync;
    std::set<Uuid> m_connectedHosts;
    std::map<Uuid, std::string> m_connectErrors;
    std::map<Uuid, HostSection> m_hostSectionRequests;
    std::shared_ptr<AskpassServer> m_askpass;
    std::unique_ptr<AskpassAnswers> m_answers;
    QTimer m_hostPoll;
    bool m_pollRunning = false;
    bool m_started = false;
    int m_settingsObserver = 0;
    // Last, so that its threads end before the rest of the model goes.
    std::unique_ptr<MonitorCenter> m_monitor;
    std::unique_ptr<Updater> m_updater;
    std::unique_ptr<LocalModelsModel> m_localModels;
    std::unique_ptr<SharesModel> m_shares;
};

} // namespace pelmar::app
