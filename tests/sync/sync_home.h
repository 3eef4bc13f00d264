// One home of the sync tests that can be stopped and started as the program is: its data folder
// (library file, queries, settings, ledger, device id) outlives every restart, and everything the
// program holds in memory (library store, catalog, controller, store) is made again from it. A
// home can also be cloned, folder and all, as a user copies a home to another computer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/library/library_store.h"
#include "core/query_library/query_library.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/settings/settings_store.h"
#include "sync/catalog/sync_catalog.h"
#include "sync/controller/cloud_sync.h"
#include "sync/store/cloud_store.h"
#include "tests/support/temporary_folder.h"
#include "tests/sync/sync_library_fixture.h"
#include "tests/sync/sync_test_loop.h"

namespace pelmar::test {

class SyncHome {
public:
    // The home's folder goes under `parent`.
    SyncHome(SyncTestLoop &loop, std::shared_ptr<CloudTransport> transport, std::string identity,
             const std::filesystem::path &parent = std::filesystem::temp_directory_path())
        : m_loop(loop), m_transport(std::move(transport)), m_identity(std::move(identity)), m_folder(parent)
    {
        open();
    }

    // A copy of `source`'s folder as it is on disk now, started as a program of its own.
    SyncHome(SyncTestLoop &loop, const SyncHome &source)
        : m_loop(loop), m_transport(source.m_transport), m_identity(source.m_identity),
          m_folder(source.m_folder.path.parent_path())
    {
        std::filesystem::copy(source.m_folder.path, m_folder.path,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        open();
    }

    ~SyncHome() { close(); }

    const std::filesystem::path &folder() const { return m_folder.path; }
    std::filesystem::path libraryFile() const { return m_folder.path / "library.json"; }
    LibraryStore &library() { return *m_library; }
    SyncCatalog &catalog() { return *m_catalog; }
    CloudSync &sync() { return *m_sync; }

    void setSkew(std::chrono::milliseconds skew) { m_skew->store(skew.count()); }

    // The program ends at once, as with kill -9: nothing waiting for its thread runs, and the next
    // start reads the files alone.
    void crashAndRestart()
    {
        close();
        open();
    }

    bool start()
    {
        m_sync->start();
        return m_loop.runUntil([&] { return m_sync->isRunning() && !m_sync->isStarting(); });
    }

    bool syncNow()
    {
        if (!m_sync->isRunning())
            return false;
        bool done = false;
        m_sync->syncNow([&] { done = true; });
        return m_loop.runUntil([&] { return done; });
    }

    // The connections as the catalog gives them to sync: what the homes must agree on.
    std::map<std::string, std::string> items()
    {
        auto all = m_catalog->items();
        std::map<std::string, std::string> out;
        if (all)
            for (auto &[name, payload] : *all)
                if (name.starts_with("connection."))
                    out.emplace(name, payload);
        return out;
    }

private:
    void open()
    {
        m_secrets = m_secrets ? m_secrets : std::make_shared<InMemorySecretStore>();
        m_library = std::make_unique<LibraryStore>(m_folder.path / "library.json", Keychain(m_secrets),
                                                   m_folder.path / "Icons");
        m_queries = std::make_shared<QueryLibrary>(m_folder.path / "queries.sqlite");
        m_settings = std::make_unique<SettingsStore>(m_folder.path / "settings.json");
        m_catalog = std::make_unique<SyncCatalog>(*m_library, m_queries, *m_settings, testPreferenceKeys(),
                                                  m_folder.path / "Icons");
        CloudStoreOptions options;
        options.deviceID = cloudDeviceID(m_folder.path / "cloud-device-id").value();
        options.assetCache = m_folder.path / "assets";
        const auto clock = [skew = m_skew] {
            return Timestamp(Timestamp::now().timePoint() + std::chrono::milliseconds(skew->load()));
        };
        options.clock = clock;
        auto store = std::make_shared<CloudStore>(m_transport, options);
        m_sync = std::make_unique<CloudSync>(
            *m_catalog, m_folder.path / "cloud-sync.json",
            [store, identity = m_identity] {
                return Result<CloudSyncStore, std::string>(CloudSyncStore{store, identity});
            },
            m_loop.post(), quietTiming());
        m_sync->clock = clock;
    }

    void close()
    {
        m_sync.reset();
        m_catalog.reset();
        m_settings.reset();
        m_queries.reset();
        m_library.reset();
    }

    SyncTestLoop &m_loop;
    std::shared_ptr<CloudTransport> m_transport;
    std::string m_identity;
    TemporaryFolder m_folder;
    std::shared_ptr<std::atomic<std::int64_t>> m_skew = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<InMemorySecretStore> m_secrets;
    std::unique_ptr<LibraryStore> m_library;
    std::shared_ptr<QueryLibrary> m_queries;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<SyncCatalog> m_catalog;
    std::unique_ptr<CloudSync> m_sync;
};

} // namespace pelmar::test
