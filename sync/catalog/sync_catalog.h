// SyncCatalog: where sync meets this computer's data. It turns the connection library, the saved
// queries, the synced preferences and the custom icons into items (a record name and a compact
// JSON payload with sorted keys) and writes items received from the cloud store back into them.
// It knows nothing of the store; the controller decides when to read and write.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/uuid.h"
#include "core/library/connection_group.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "core/query_library/query_library.h"
#include "core/query_library/query_records.h"
#include "sync/catalog/remote_item.h"

namespace pelmar {

class LibraryStore;
class SettingsStore;

class SyncCatalog {
public:
    SyncCatalog(LibraryStore &library, std::shared_ptr<QueryLibrary> queries, SettingsStore &defaults,
                std::vector<std::string> preferenceKeys, std::filesystem::path iconDirectory);

    // Record name -> payload of every synced record and the preferences item. Absent when the
    // library or the saved queries cannot be read now: an unreadable store is not an empty one,
    // and reading it as empty would delete everything in the cloud.
    std::optional<std::map<std::string, std::string>> items() const;
    // The same, shared: while nothing changed, the map of the last call comes back without a
    // copy (a scan of an unchanged library then costs a comparison per record).
    using Items = std::map<std::string, std::string>;
    std::shared_ptr<const Items> sharedItems() const;
    // Counts the changes of what sharedItems() gives: equal counts, equal items.
    std::uint64_t itemsVersion() const { return m_cache.itemsVersion; }
    // The names of the items that changed, came or went from `version` to itemsVersion(), as far
    // back as the catalog remembers (nothing beyond that).
    std::optional<std::vector<std::string>> namesChangedSince(std::uint64_t version) const;
    std::optional<std::string> payload(const std::string &recordName) const;
    // "connection." + UUID of every connection kept to this computer.
    std::set<std::string> excludedRecordNames() const;
    // True for an id the library does not hold.
    bool syncs(const Uuid &connectionID) const;
    std::optional<std::filesystem::path> iconPath(const std::string &recordName) const;
    // Only what the user stored, only texts, numbers and switches; "{}" when nothing is stored.
    std::optional<std::string> preferencesPayload() const;

    // Writes the items (folders, saved queries and preferences as they come, then connections,
    // servers and groups in one library merge), then the deletions. Returns the names whose
    // stored value was completed with this computer's values and must go back to the cloud.
    std::set<std::string> apply(const std::vector<RemoteItem> &items, const std::vector<std::string> &deletions);
    void applyPreferences(const std::string &payload);
    // The ids of the connections and servers whose saved secrets the records applied since the
    // last call held back (they changed where those go); the caller keeps them.
    std::set<Uuid> takeSecretsHeldBack() { return std::exchange(m_secretsHeldBack, {}); }
    // The names of those of `ids` whose secrets are still held back, and whether `id` is one.
    std::vector<std::string> namesWithSecretsHeldBack(const std::set<std::string> &ids) const;
    bool holdsSecretsBack(const std::string &id) const;
    // The connections whose guard a synced record took away and that keep theirs until the user
    // accepts, with what was taken away.
    struct GuardHeld {
        Uuid id;
        std::string name;
        std::string taken;
    };
    std::vector<GuardHeld> guardsHeld() const;
    void copyIcon(const std::filesystem::path &source, const std::string &name);

    // Why the library file did not decode whole at start, until the controller took the notice
    // over (settleLibraryReadInPart).
    const std::optional<std::string> &libraryReadInPart() const;
    void settleLibraryReadInPart();

    static bool connectionSyncs(const ConnectionProfile &profile);
    const std::vector<std::string> &preferenceKeys() const { return m_preferenceKeys; }

private:
    // The folders' and saved queries' items, read again only when the query file changed.
    const std::map<std::string, std::string> *queryItems() const;

    // Encoded payloads by record name, reused while the record equals the one encoded: a scan of
    // an unchanged library costs a comparison per record instead of an encoding. The bytes are
    // the same either way.
    template <typename T> struct Encoded {
        T source; // the record as its store holds it; the payload may leave some of it out
        std::string name;
        std::string payload;
        std::uint64_t seen = 0;
    };
    // By the record's id.
    template <typename T> using EncodedCache = std::unordered_map<Uuid, Encoded<T>>;
    struct Cache {
        EncodedCache<ConnectionProfile> connections;
        EncodedCache<SSHHostProfile> hosts;
        EncodedCache<ConnectionGroup> groups;
        EncodedCache<SavedQueryFolder> folders;
        EncodedCache<SavedQuery> queries;
        std::uint64_t pass = 0;
        // The folders' and saved queries' items as last read, and the query file's stamp then:
        // while the stamp holds, the file is not read again.
        std::optional<QueryLibrary::ChangeStamp> queryStamp;
        std::map<std::string, std::string> queryItems;
        std::uint64_t queryPass = 0;
        bool queryItemsChanged = true;
        std::vector<std::string> queryNamesChanged; // since the last whole map
        // The library's revision the last whole map was made from.
        std::optional<std::uint64_t> libraryRevision;
        // The names each version changed, oldest first, a bounded stretch.
        std::deque<std::pair<std::uint64_t, std::vector<std::string>>> changeLog;
        std::size_t changeLogNames = 0;
        std::shared_ptr<Items> items; // the last whole map handed out
        std::uint64_t itemsVersion = 0;
    };

    LibraryStore &m_library;
    std::shared_ptr<QueryLibrary> m_queries;
    SettingsStore &m_defaults;
    std::vector<std::string> m_preferenceKeys;
    std::filesystem::path m_iconDirectory;
    mutable Cache m_cache;
    std::set<Uuid> m_secretsHeldBack;
};

} // namespace pelmar
