// The desktop program's sync controller.
#include "app/sync/cloud_sync_controller.h"

#include <QMetaObject>
#include <QTimer>

#include "app/kit/app_model.h"
#include "core/library/library_store.h"
#include "core/paths/app_paths.h"
#include "core/settings/settings_store.h"
#include "sync/catalog/sync_catalog.h"
#include "sync/merge/merge_apply.h"
#include "sync/store/folder_transport.h"
#include "sync/store/webdav_transport.h"

namespace pelmar::app {

// Hands work to the controller's thread from any thread, and nothing once the controller is gone.
struct CloudSyncController::Dispatcher {
    std::mutex mutex;
    QObject *target = nullptr;

    void post(std::chrono::milliseconds delay, std::function<void()> work)
    {
        std::lock_guard lock(mutex);
        if (!target)
            return;
        QObject *context = target;
        QMetaObject::invokeMethod(
            context,
            [context, delay, work = std::move(work)] {
                if (delay.count() <= 0)
                    work();
                else
                    QTimer::singleShot(delay, context, work);
            },
            Qt::QueuedConnection);
    }
};

Result<CloudSyncStore, std::string> cloudSyncStoreFromSettings(const SettingsStore &settings, SecretStore &secrets,
                                                               const std::filesystem::path &supportFolder,
                                                               const std::filesystem::path &cacheFolder)
{
    const StorePlace place = storedPlace(settings, cloudSyncPlaceKeys);
    std::shared_ptr<CloudTransport> transport;
    std::string identity;
    std::function<std::optional<std::string>(bool)> prepare;
    if (place.kind == StorePlace::Kind::folder) {
        const std::filesystem::path folder = place.folder;
        if (!folder.is_absolute())
            return unexpected(std::string("La cartella della sincronizzazione deve essere un percorso completo."));
        transport = std::make_shared<FolderTransport>(folder.lexically_normal());
        identity = "folder:" + folder.lexically_normal().string();
        prepare = [root = folder.lexically_normal()](bool firstUse) { return prepareStoreFolder(root, firstUse); };
    } else if (place.kind == StorePlace::Kind::webdav) {
        WebDavSettings server;
        server.url = place.url;
        server.user = place.user;
        auto created = WebDavTransport::create(server, secrets);
        if (!created)
            return unexpected(errorMessage(created.error()));
        transport = std::shared_ptr<CloudTransport>(std::move(*created));
        identity = "webdav:" + server.user + "@" + server.url;
    } else {
        return CloudSyncStore{};
    }
    auto device = cloudDeviceID(supportFolder / "cloud-device-id");
    if (!device)
        return unexpected(errorMessage(device.error()));
    CloudStoreOptions options;
    options.deviceID = *device;
    options.assetCache = cacheFolder / "CloudAssets";
    return CloudSyncStore{std::make_shared<CloudStore>(std::move(transport), std::move(options)), identity,
                          std::move(prepare)};
}

std::optional<std::string> saveWebDavPassword(SecretStore &secrets, const std::string &url, const std::string &user,
                                              const std::string &password, const std::string &label)
{
    const std::string account = webDavSecretAccount(url, user);
    if (password.empty()) {
        if (auto removed = secrets.remove(account); !removed)
            return errorMessage(removed.error());
        return std::nullopt;
    }
    auto updated = secrets.update(account, password);
    if (!updated)
        return errorMessage(updated.error());
    if (!*updated)
        if (auto added = secrets.add(account, label, password); !added)
            return errorMessage(added.error());
    return std::nullopt;
}

CloudSyncController::CloudSyncController(AppModel &app, Places places, SyncEngineTiming timing)
    : m_app(app), m_places(std::move(places)), m_dispatcher(std::make_shared<Dispatcher>())
{
    m_dispatcher->target = this;
    m_catalog = std::make_unique<SyncCatalog>(app.library(), app.queryLibrary(), app.settings(), syncedPreferenceKeys(),
                                              m_places.icons);
    auto secrets = app.keychain().store();
    auto source = [this, secrets] {
        return cloudSyncStoreFromSettings(m_app.settings(), *secrets, m_places.support, m_places.cache);
    };
    auto post = [dispatcher = m_dispatcher](std::chrono::milliseconds delay, std::function<void()> work) {
        dispatcher->post(delay, std::move(work));
    };
    m_sync = std::make_unique<CloudSync>(*m_catalog, m_places.ledger, source, post, timing);
    m_sync->onStateChanged = [this] {
        if (onStateChanged)
            onStateChanged();
    };
    m_sync->onRemoteChanges = [this] {
        if (onRemoteChanges)
            onRemoteChanges();
    };
    m_sync->onTurnedOffRemotely = [this] {
        if (onTurnedOffRemotely)
            onTurnedOffRemotely();
    };
    // The first merge: its journal lies beside the ledger.
    m_sync->merging = std::make_shared<MergeApplier>(
        MergeStores{app.library(), app.queryLibrary(), app.keychain(), *m_catalog, m_places.icons},
        m_places.ledger.parent_path() / "cloud-sync-merge.json");
    m_sync->onMergeCancelled = [this] {
        if (onMergeCancelled)
            onMergeCancelled();
    };
    m_sync->onIDsChanged = [this](const std::map<Uuid, Uuid> &ids) {
        if (onIDsChanged)
            onIDsChanged(ids);
    };
    // The place may change from the settings of any window: the controller acts on its thread.
    m_observer = app.settings().observe("", [dispatcher = m_dispatcher, this](const std::string &key) {
        if (!cloudSyncPlaceKeys.names(key))
            return;
        dispatcher->post(std::chrono::milliseconds(0), [this] { placeChanged(); });
    });
}

CloudSyncController::~CloudSyncController()
{
    m_app.settings().removeObserver(m_observer);
    {
        std::lock_guard lock(m_dispatcher->mutex);
        m_dispatcher->target = nullptr;
    }
    m_sync->closeLedger();
    m_sync.reset();
}

void CloudSyncController::placeChanged()
{
    const bool wasActive = m_sync->isRunning() || m_sync->isStarting();
    m_sync->stop();
    if (wasActive || m_app.settings().boolean("iCloudSync").value_or(false))
        m_sync->start();
}

std::optional<std::chrono::system_clock::time_point> CloudSyncController::lastSync() const
{
    if (const auto &last = m_sync->lastSync())
        return last->timePoint();
    return std::nullopt;
}

std::vector<SyncProblem> CloudSyncController::problems() const
{
    std::vector<SyncProblem> list;
    for (const CloudSync::Problem &problem : m_sync->problems())
        list.push_back({problem.name, problem.reason});
    return list;
}

std::size_t CloudSyncController::heldGuards() const
{
    return m_app.library().heldGuards().size();
}

namespace {

// One answer for every held guard, in one write of the library.
void answerHeldGuards(LibraryStore &library, void (LibraryStore::*answer)(const Uuid &))
{
    const auto held = library.heldGuards();
    library.batch([&] {
        for (const auto &[id, guard] : held)
            (library.*answer)(id);
    });
}

} // namespace

void CloudSyncController::acceptHeldGuards()
{
    answerHeldGuards(m_app.library(), &LibraryStore::acceptHeldGuard);
}

void CloudSyncController::keepHeldGuards()
{
    answerHeldGuards(m_app.library(), &LibraryStore::refuseHeldGuard);
}

std::unique_ptr<SyncController> makeCloudSyncController(AppModel &app)
{
    return std::make_unique<CloudSyncController>(
        app, CloudSyncController::Places{AppPaths::cloudSyncLedger(), AppPaths::supportFolder(), AppPaths::cacheFolder(),
                                         AppPaths::iconsFolder()});
}

} // namespace pelmar::app
