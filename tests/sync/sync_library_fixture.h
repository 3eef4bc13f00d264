// One computer's data for the sync tests: a library, saved queries, settings and icons in a
// temporary folder, with the catalog over them.
#pragma once

#include <memory>

#include "core/library/library_store.h"
#include "core/query_library/query_library.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/settings/settings_store.h"
#include "sync/catalog/sync_catalog.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::test {

// Gathers the stores a sync test works on under one temporary folder, with a catalog given those
// same stores, the preference keys and the library's icon folder. Connection profiles are only
// built in memory here; a test saves them itself.
inline const std::vector<std::string> &testPreferenceKeys()
{
    static const std::vector<std::string> keys = {"pageSize", "appearance", "gridValueColors", "editorFontSize"};
    return keys;
}

inline ConnectionProfile remoteConnection(const std::string &name, const std::string &host = "db.example")
{
    ConnectionProfile profile;
    // A random id on each call keeps two profiles with the same name apart as records.
    profile.id = Uuid::random();
    profile.name = name;
    profile.engine = DatabaseEngine::postgresql;
    profile.host = host;
    profile.username = "app";
    profile.createdAt = Timestamp::fromUnixSeconds(1700000000);
    return profile;
}

struct SyncComputer {
    // Members are built in the order written and destroyed in reverse: later ones take their paths
    // from root and the catalog takes the stores, so root stays first and catalog last.
    TemporaryFolder root;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    LibraryStore library{root.path / "library.json", Keychain(secrets), root.path / "Icons"};
    std::shared_ptr<QueryLibrary> queries = std::make_shared<QueryLibrary>(root.path / "queries.sqlite");
    SettingsStore settings{root.path / "settings.json"};
    SyncCatalog catalog{library, queries, settings, testPreferenceKeys(), root.path / "Icons"};
};

} // namespace pelmar::test
