// The controller's side of the first merge: the zone read once, the plan waiting with the engine
// held, the commit through the journaled apply, the cancel, and an interrupted apply finished at
// the next start.
#include <system_error>
#include <thread>

#include "sync/catalog/sync_catalog.h"
#include "sync/controller/cloud_sync.h"
#include "sync/merge/merge_apply.h"
#include "sync/merge/zone_read.h"
#include "sync/records/record_check.h"
#include "sync/records/record_codec.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

const std::string unreadableRecordText = "Il record non è nel formato di Pelmar.";
const std::string journalFailedText =
    "Non è stato possibile preparare l'unione: la libreria non è cambiata. Riprova o annulla.";

// Owner-only: the copies are the user's icons.
bool makePrivateFolder(const fs::path &folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return false;
    fs::permissions(folder, fs::perms::owner_all, error);
    return !error;
}

} // namespace

void CloudSync::readZoneForMerge(std::uint64_t generation, CloudSyncStore store)
{
    // The zone may be on a server: read it off the owner's thread.
    if (m_zoneReadStop)
        *m_zoneReadStop = true;
    m_zoneReadStop = std::make_shared<std::atomic_bool>(false);
    std::thread([self = this, store, owner = std::weak_ptr<Alive>(m_alive), post = m_post, generation,
                 stop = m_zoneReadStop] {
        auto records = readWholeZone(*store.store, RecordCodec::zoneID(), *stop);
        post(std::chrono::milliseconds(0), [self, owner, store, generation, records = std::move(records)]() mutable {
            // The controller is alive as long as its token is.
            if (owner.lock())
                self->finishZoneRead(generation, std::move(store), std::move(records));
        });
    }).detach();
}

void CloudSync::finishZoneRead(std::uint64_t generation, CloudSyncStore store,
                               Result<std::vector<CloudRecord>, CloudError> records)
{
    if (!m_starting || generation != m_startGeneration)
        return;
    const bool zoneMissing = !records && records.error().code == CloudError::Code::zoneNotFound;
    if (!records && !zoneMissing) {
        // Nothing is written into a store that could not be read.
        report(records.error());
        m_starting = false;
        changed();
        return;
    }
    m_mergeStore = store;
    if (zoneMissing || !preparePreview(*records)) {
        m_mergeStore = {};
        startFirstSync(store);
    }
    m_starting = false;
    changed();
}

bool CloudSync::preparePreview(const std::vector<CloudRecord> &records)
{
    const auto local = merging->localSide();
    if (!local)
        return false;
    const fs::path folder = fs::temp_directory_path() / ("pelmar-merge-" + Uuid::random().text());
    std::map<std::string, MergeRecord> read;
    std::map<std::string, SyncLedger::Refusal> refusals;
    const std::set<std::string> excluded = m_catalog.excludedRecordNames();
    for (const CloudRecord &record : records) {
        const std::string &name = record.id.name;
        if (excluded.contains(name))
            continue;
        auto item = RecordCodec::item(record);
        // Records from the store are outside input: the one check of every received record.
        const auto reason = item ? RecordCheck::refusalReason(item->item) : std::optional(unreadableRecordText);
        if (reason) {
            refusals[name] = {*reason, item ? item->modifiedAt : record.modificationDate.value_or(Timestamp())};
            read.erase(name);
            continue;
        }
        refusals.erase(name);
        if (item->item.assetPath) {
            std::error_code error;
            const fs::path copy = folder / Uuid::random().text();
            const bool copied = makePrivateFolder(folder) && fs::copy_file(*item->item.assetPath, copy, error);
            item->item.assetPath = copied ? std::optional(copy) : std::nullopt;
        }
        read[name] = {std::move(item->item), item->modifiedAt, RecordCodec::systemFields(record)};
    }
    std::vector<RemoteItem> items;
    for (const auto &[name, record] : read)
        items.push_back(record.item);
    MergeSide remote = MergeApplier::remoteSide(items);
    std::error_code error;
    if (remote.isEmpty()) {
        fs::remove_all(folder, error);
        m_mergeRefusals = std::move(refusals);
        m_ledger.refused.insert(m_mergeRefusals.begin(), m_mergeRefusals.end());
        m_mergeRefusals.clear();
        return false;
    }
    m_mergeRecords = std::move(read);
    m_mergeRefusals = std::move(refusals);
    m_mergeAssets = fs::exists(folder, error) ? std::optional(folder) : std::nullopt;
    m_pendingMerge.emplace(*local, std::move(remote));
    return true;
}

void CloudSync::commitMerge(const SyncMerge::Choices &choices)
{
    if (!m_pendingMerge || !merging)
        return;
    m_starting = true;
    changed();
    const SyncMerge::Outcome outcome = m_pendingMerge->outcome(choices);
    std::vector<RemoteItem> items;
    SyncLedger records;
    for (const auto &[name, record] : m_mergeRecords) {
        items.push_back(record.item);
        records.setEntry(name, {SyncLedger::fingerprint(record.item.payload), record.modifiedAt, record.systemFields});
    }
    records.refused = m_mergeRefusals;
    if (!merging->apply(outcome, items, records)) {
        // The journal could not be written, so nothing changed: the plan waits for another try.
        m_starting = false;
        assign(m_lastError, std::optional<std::string>(journalFailedText));
        changed();
        return;
    }
    const CloudSyncStore store = m_mergeStore;
    forgetMerge();
    const std::vector<std::string> queued = ledgerAfterMerge(records);
    merging->finish();
    if (onRemoteChanges)
        onRemoteChanges();
    tellMovedIDs(outcome.connectionIDs, outcome.hostIDs);
    if (store.store) {
        startEngine(store, std::nullopt);
        m_engine->state().add(
            std::vector<PendingDatabaseChange>{{PendingDatabaseChange::Kind::saveZone, RecordCodec::zoneID()}});
        std::vector<PendingRecordZoneChange> saves;
        for (const std::string &name : queued)
            saves.push_back({PendingRecordZoneChange::Kind::saveRecord, RecordCodec::recordID(name)});
        m_engine->state().add(saves);
    }
    m_starting = false;
    changed();
}

std::vector<std::string> CloudSync::ledgerAfterMerge(const SyncLedger &records)
{
    const Timestamp now = syncTime(clock ? clock() : Timestamp::now());
    SyncLedger ledger;
    ledger.refused = records.refused;
    ledger.skipped = m_ledger.skipped;
    std::vector<std::string> queued;
    if (const auto items = m_catalog.items()) {
        for (const auto &[name, payload] : *items) {
            const std::string fingerprint = SyncLedger::fingerprint(payload);
            const auto record = records.entries().find(name);
            if (record == records.entries().end()) {
                ledger.setEntry(name, {fingerprint, now, std::nullopt});
                queued.push_back(name);
            } else if (record->second.fingerprint == fingerprint) {
                ledger.setEntry(name, {fingerprint, record->second.modifiedAt, record->second.systemFields});
            } else {
                ledger.setEntry(name, {fingerprint, now, record->second.systemFields});
                queued.push_back(name);
            }
        }
    }
    // What the merge made differs from the store's: these are edits of this computer, kept
    // against the versions they were merged from until the store has them.
    for (const std::string &name : queued)
        ledger.localEdits[name] = now;
    ledger.heldBack = std::move(m_ledger.heldBack);
    m_ledger = std::move(ledger);
    m_scannedVersion.reset();
    saveLedger();
    return queued; // in name order: the items are a sorted map
}

void CloudSync::cancelMerge()
{
    if (!m_pendingMerge)
        return;
    forgetMerge();
    changed();
    if (onMergeCancelled)
        onMergeCancelled();
}

void CloudSync::forgetMerge()
{
    const bool had = m_pendingMerge.has_value();
    m_pendingMerge.reset();
    m_mergeRecords.clear();
    m_mergeRefusals.clear();
    m_mergeStore = {};
    if (m_mergeAssets) {
        std::error_code error;
        fs::remove_all(*m_mergeAssets, error);
        m_mergeAssets.reset();
    }
    if (had)
        changed();
}

void CloudSync::resumeMerge()
{
    if (!merging || !merging->hasJournal())
        return;
    // An apply that was cut short is finished from its journal before anything else runs; the
    // ledger it leaves makes the start below an ordinary one.
    if (const auto recovered = merging->recover()) {
        (void)ledgerAfterMerge(recovered->records);
        if (onRemoteChanges)
            onRemoteChanges();
        // The shares, window frames and other references follow the moved ids as after an apply
        // that was not cut short: a shared connection that took another id keeps its share.
        tellMovedIDs(recovered->connectionIDs, recovered->hostIDs);
    }
    merging->finish();
}

void CloudSync::tellMovedIDs(const std::map<Uuid, Uuid> &connections, const std::map<Uuid, Uuid> &hosts)
{
    if (!onIDsChanged)
        return;
    std::map<Uuid, Uuid> ids = connections;
    ids.insert(hosts.begin(), hosts.end()); // a connection's mapping wins
    onIDsChanged(ids);
}

} // namespace pelmar
