// CloudSync: the one controller of sync. It mirrors the catalog's items into the zone "Pelmar"
// of the cloud store through the sync engine: a scan after local changes queues saves and
// deletions, the engine asks for batches, and its events (kept in order and moved onto the
// owner's thread by `post`) store change tags, resolve conflicts by the ledger and apply fetched
// records. Every member is used on the owner's thread only; blocking store calls run elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "sync/catalog/remote_item.h"
#include "sync/engine/sync_engine.h"
#include "sync/ledger/ledger_file.h"
#include "sync/ledger/sync_ledger.h"
#include "sync/merge/sync_merge.h"

namespace pelmar {

class MergeApplier;
class SyncCatalog;

// The store the user chose, as the controller uses it.
struct CloudSyncStore {
    std::shared_ptr<CloudStore> store; // none: no place chosen yet
    std::string identity;              // the place ("folder:/home/anna/Cloud"); stamps the ledger
    // Readies the place before a start (off the owner's thread), with `firstUse` when no ledger
    // of this place exists yet; the Italian text of why it cannot serve now.
    std::function<std::optional<std::string>(bool firstUse)> prepare = {};
};

class CloudSync {
public:
    // Runs `work` on the owner's thread after `delay`; callable from any thread.
    using Post = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
    // The store as the settings say now, or the Italian text of why it cannot be opened.
    using StoreSource = std::function<Result<CloudSyncStore, std::string>()>;

    struct Problem {
        std::string name; // a record name, or the store file that was skipped
        std::string reason;

        bool operator==(const Problem &) const = default;
    };

    CloudSync(SyncCatalog &catalog, std::filesystem::path ledgerFile, StoreSource source, Post post,
              SyncEngineTiming timing = {});
    ~CloudSync();
    CloudSync(const CloudSync &) = delete;
    CloudSync &operator=(const CloudSync &) = delete;

    bool isRunning() const { return m_engine != nullptr; }
    bool isStarting() const { return m_starting; }
    bool isSyncing() const { return m_syncing; }
    const std::optional<Timestamp> &lastSync() const { return m_lastSync; }
    const std::optional<std::string> &unavailableReason() const { return m_unavailableReason; }
    const std::optional<std::string> &lastError() const { return m_lastError; }
    const SyncLedger &ledger() const { return m_ledger; }
    // Received records that could not be applied, store files that were skipped, and other
    // computers' changes that wait behind a file that has not arrived.
    std::vector<Problem> problems() const;
    SyncEngine *engine() { return m_engine.get(); }

    // A field above changed.
    std::function<void()> onStateChanged;
    // This computer's clock (none: the system's): it dates the edits made here.
    std::function<Timestamp()> clock;

    // Remote items were written into the library, the queries or the preferences.
    std::function<void()> onRemoteChanges;
    // The synced data was deleted from the store elsewhere and the controller stopped itself.
    std::function<void()> onTurnedOffRemotely;

    // First merge (sync/merge/merge_controller.cpp). With `merging` set, a first start of a
    // computer that holds data reads the zone once and, when it holds data too, waits with the
    // engine stopped until the plan is committed or cancelled.
    std::shared_ptr<MergeApplier> merging;
    std::function<void()> onMergeCancelled;
    // Ids given up in the merge -> the ids that stayed (connections and servers).
    std::function<void(const std::map<Uuid, Uuid> &)> onIDsChanged;
    const SyncMerge *pendingMerge() const { return m_pendingMerge ? &*m_pendingMerge : nullptr; }
    void commitMerge(const SyncMerge::Choices &choices);
    void cancelMerge();

    // Opens the store, asks for its account off this thread, then starts the engine.
    void start();
    void stop();
    // A scan one second after the last of a burst of changes, while running.
    void localChanged();
    void syncIfStale(std::chrono::seconds after);
    // Scan, fetch, then send; `done` runs on the owner's thread when both ended (or failed).
    void syncNow(std::function<void()> done = {});

    // Records of the library that its file, not decoded whole, left unread: held (no deletion goes
    // out for them) until the user decides. `forgetUnread` lets their deletions go; `restoreUnread`
    // takes them back from the store (those it no longer holds count as deleted elsewhere), then
    // runs `done` on the owner's thread.
    const std::set<std::string> &unreadRecords() const { return m_ledger.unread; }
    void forgetUnread();
    void restoreUnread(std::function<void()> done = {});

    void scan(bool all);
    // Queues the zone and every entry; without `landedToo`, only the entries the store does not
    // hold as they are here (no system fields, or an edit pending).
    void queueAll(bool landedToo = true);
    void saveLedger();
    // Writes the ledger whole when a journal follows it, so that a version that knows nothing of
    // the journal reads the last save: when sync stops and when the program quits.
    void closeLedger();

    // The engine's calls, on the owner's thread; those of an engine other than the current one
    // are dropped.
    void handle(const SyncEngineEvent &event, std::uint64_t engineID);
    std::optional<RecordZoneChangeBatch> nextRecordZoneChangeBatch(const SendChangesContext &context,
                                                                   std::uint64_t engineID);
    void apply(const std::vector<CloudRecord> &modifications, const std::vector<CloudRecordID> &deletions);

    struct Alive;

private:
    void finishStart(std::uint64_t generation, CloudAccountStatus status, std::optional<std::string> problem,
                     CloudSyncStore store);
    void readZoneForMerge(std::uint64_t generation, CloudSyncStore store);
    void finishZoneRead(std::uint64_t generation, CloudSyncStore store,
                        Result<std::vector<CloudRecord>, CloudError> records);
    bool preparePreview(const std::vector<CloudRecord> &records);
    void forgetMerge();
    void resumeMerge();
    std::vector<std::string> ledgerAfterMerge(const SyncLedger &records);
    // Hands the ids a first merge moved to onIDsChanged, a connection's mapping before a server's.
    void tellMovedIDs(const std::map<Uuid, Uuid> &connections, const std::map<Uuid, Uuid> &hosts);
    void startEngine(const CloudSyncStore &store, std::optional<SyncEngineStateSerialization> state);
    // A first sync: everything here is scanned as new and queued.
    void startFirstSync(const CloudSyncStore &store);
    // The ledger of a first start, keeping only the held-back passwords' notice.
    void forgetLedger();
    // Takes over the library's notice that its file did not decode whole: the entries of the
    // library's records it does not hold now are held.
    void holdUnreadLibrary();
    void finishRestore(std::vector<CloudRecord> records, std::vector<CloudRecordID> gone,
                       std::optional<std::string> problem);
    // The names of entries whose items are kept to this computer now.
    std::set<std::string> excludedEntries() const;
    // Queues again the changes the ledger file names as pending (a crash may have come before the
    // engine's saved state had them).
    void requeueSaved();
    void report(const CloudError &error);
    void handleSent(const SyncEvent::SentRecordZoneChanges &sent);
    void keepFetched(const SyncEvent::FetchedRecordZoneChanges &fetched);
    // The ledger's synced records that a zone read whole does not hold and the fetch did not tell
    // of otherwise: each is a deletion from elsewhere. Refusals of records it does not hold go.
    std::vector<CloudRecordID> goneFromWholeRead(const std::set<std::string> &present);
    void finishFetch();
    // With `engineState`, the fetch's tokens that cover these changes go into the same save.
    void apply(const std::vector<CloudRecord> &modifications, const std::vector<CloudRecordID> &deletions,
               std::optional<std::string> engineState);
    void forgetFetch();
    void changed();
    template <typename T> void assign(T &member, T value);

    SyncCatalog &m_catalog;
    LedgerFile m_ledgerFile;
    StoreSource m_source;
    Post m_post;
    SyncEngineTiming m_timing;
    std::shared_ptr<Alive> m_alive;

    SyncLedger m_ledger;
    std::string m_identity;
    std::unique_ptr<SyncEngine> m_engine;
    std::shared_ptr<CloudStore> m_store; // the running engine's
    bool m_starting = false;
    bool m_syncing = false;
    std::optional<Timestamp> m_lastSync;
    std::optional<std::string> m_unavailableReason;
    std::optional<std::string> m_lastError;
    std::vector<CloudWaitingOperations> m_waiting;
    SyncLedger::FingerprintCache m_prints;
    std::uint64_t m_startGeneration = 0;
    // Set to end the first merge's read of the zone, which runs on a thread of its own.
    std::shared_ptr<std::atomic_bool> m_zoneReadStop;
    // A record of the zone as the merge read it: the ledger is rebuilt from these.
    struct MergeRecord {
        RemoteItem item;
        Timestamp modifiedAt;
        std::string systemFields;
    };
    std::optional<SyncMerge> m_pendingMerge;
    std::map<std::string, MergeRecord> m_mergeRecords;
    std::map<std::string, SyncLedger::Refusal> m_mergeRefusals;
    std::optional<std::filesystem::path> m_mergeAssets;
    CloudSyncStore m_mergeStore;
    std::uint64_t m_scanGeneration = 0;
    // The catalog's items version a scan last compared with the ledger, while nothing else has
    // changed the ledger's entries since: the next scan of the same version finds nothing.
    std::optional<std::uint64_t> m_scannedVersion;
    // The entries an apply set or removed since that scan: the next one compares them again.
    std::set<std::string> m_appliedNames;
    // The pages of the fetch under way, by record name (a later page's word on a name replaces an
    // earlier one's), and the engine's latest state with its change tokens. The pages are applied
    // and written once when the fetch ends, and only then does that state reach the ledger file:
    // a stop or a crash before leaves the old tokens, and the next fetch brings the pages again.
    bool m_fetching = false;
    std::map<std::string, std::variant<CloudRecord, CloudRecordID>> m_fetched;
    std::optional<std::string> m_fetchedState;
    // The records the zone holds, when the fetch under way read it again from its start: the
    // entries it does not name were deleted elsewhere while the deletions' traces went.
    std::optional<std::set<std::string>> m_fetchedWhole;
};

} // namespace pelmar
