// The desktop program's sync controller: the plain CloudSync over the user's chosen store (a
// folder or a WebDAV collection, whose password stays in the keyring), its engine's calls moved
// onto the GUI thread, and a restart whenever the chosen place changes.
#pragma once

#include <QObject>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/kit/sync_controller.h"
#include "app/sync/store_place.h"
#include "core/base/result.h"
#include "sync/controller/cloud_sync.h"

namespace pelmar {
class SecretStore;
class SettingsStore;
} // namespace pelmar

namespace pelmar::app {

class AppModel;

// The settings keys of the chosen place.
namespace CloudSyncKeys {
inline constexpr const char *location = cloudSyncPlaceKeys.location;
inline constexpr const char *folder = cloudSyncPlaceKeys.folder;
inline constexpr const char *url = cloudSyncPlaceKeys.url;
inline constexpr const char *user = cloudSyncPlaceKeys.user;
} // namespace CloudSyncKeys

// The store the settings name now: none when no place was chosen, or why it cannot be opened.
Result<CloudSyncStore, std::string> cloudSyncStoreFromSettings(const SettingsStore &settings, SecretStore &secrets,
                                                               const std::filesystem::path &supportFolder,
                                                               const std::filesystem::path &cacheFolder);

// Saves the password of a WebDAV place in the keyring under `label` (an empty password removes
// it); the Italian text of a failure.
std::optional<std::string> saveWebDavPassword(SecretStore &secrets, const std::string &url, const std::string &user,
                                              const std::string &password, const std::string &label);

class CloudSyncController : public QObject, public SyncController {
    Q_OBJECT
public:
    struct Places {
        std::filesystem::path ledger;
        std::filesystem::path support; // the device identity
        std::filesystem::path cache;   // fetched icons
        std::filesystem::path icons;   // the library's custom icons
    };

    CloudSyncController(AppModel &app, Places places, SyncEngineTiming timing = {});
    ~CloudSyncController() override;

    bool isRunning() const override { return m_sync->isRunning(); }
    bool isStarting() const override { return m_sync->isStarting(); }
    bool hasPendingMerge() const override { return m_sync->pendingMerge() != nullptr; }
    void start() override { m_sync->start(); }
    void stop() override { m_sync->stop(); }
    void localChanged() override { m_sync->localChanged(); }
    bool isAvailable() const override { return true; }
    bool isSyncing() const override { return m_sync->isSyncing(); }
    std::optional<std::chrono::system_clock::time_point> lastSync() const override;
    std::optional<std::string> unavailableReason() const override { return m_sync->unavailableReason(); }
    std::optional<std::string> lastError() const override { return m_sync->lastError(); }
    void syncNow() override { m_sync->syncNow(); }
    void syncIfStale(std::chrono::seconds after) override { m_sync->syncIfStale(after); }
    std::vector<SyncProblem> problems() const override;
    std::size_t unreadRecords() const override { return m_sync->unreadRecords().size(); }
    void restoreUnreadRecords() override { m_sync->restoreUnread(); }
    void releaseUnreadRecords() override { m_sync->forgetUnread(); }
    std::size_t heldGuards() const override;
    void acceptHeldGuards() override;
    void keepHeldGuards() override;

    CloudSync &sync() { return *m_sync; }

private:
    struct Dispatcher;
    void placeChanged();

    AppModel &m_app;
    Places m_places;
    std::shared_ptr<Dispatcher> m_dispatcher;
    std::unique_ptr<SyncCatalog> m_catalog;
    std::unique_ptr<CloudSync> m_sync;
    int m_observer = 0;
};

// The factory the program hands its application model.
std::unique_ptr<SyncController> makeCloudSyncController(AppModel &app);

} // namespace pelmar::app
