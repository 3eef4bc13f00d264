// The values the sync engine exchanges with its delegate: pending changes, the scope of a send
// or fetch, the batch a delegate builds, the saved state and the events.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "sync/store/cloud_error.h"
#include "sync/store/cloud_record.h"
#include "sync/store/cloud_store.h"

namespace pelmar {

// A record change waiting to be sent: a save (whose record the delegate builds when asked) or a
// deletion.
struct PendingRecordZoneChange {
    enum class Kind { saveRecord, deleteRecord };
    Kind kind = Kind::saveRecord;
    CloudRecordID id;

    auto operator<=>(const PendingRecordZoneChange &) const = default;
};

// A zone change waiting to be sent.
struct PendingDatabaseChange {
    enum class Kind { saveZone, deleteZone };
    Kind kind = Kind::saveZone;
    CloudZoneID zone;

    auto operator<=>(const PendingDatabaseChange &) const = default;
};

// The engine's state as bytes (JSON): user, zones and their change tokens, pending changes.
// Opaque to callers, who store it and give it back to the next engine.
struct SyncEngineStateSerialization {
    std::string data;
    bool operator==(const SyncEngineStateSerialization &) const = default;
};

// Which changes a send or fetch covers: all of them, or those of the given zones.
struct SyncEngineScope {
    std::optional<std::set<CloudZoneID>> zones; // none: all zones

    bool contains(const CloudZoneID &zone) const { return !zones || zones->count(zone) > 0; }
    bool contains(const PendingRecordZoneChange &change) const { return contains(change.id.zone); }
};

struct SendChangesContext {
    enum class Reason { scheduled, explicitSend };
    Reason reason = Reason::scheduled;
    SyncEngineScope scope;
};

// What the delegate hands over for one send: at most `maxBatchSize` changes in all.
struct RecordZoneChangeBatch {
    std::vector<CloudRecord> recordsToSave;
    std::vector<CloudRecordID> recordIDsToDelete;
    bool atomicByZone = false;
};

inline constexpr std::size_t maxBatchSize = 200;

namespace SyncEvent {

struct StateUpdate {
    SyncEngineStateSerialization state;
};

// switchAccounts: the root now names another user than the one this state was made with (the
// user chose another store, or two computers made the store at once and one account won). The
// engine sends no signIn or signOut: with no store configured there is no engine, and an
// unreachable store is a failed exchange, not a sign-out; the two stay for the controller's rules.
struct AccountChange {
    enum class Type { signIn, signOut, switchAccounts };
    Type type = Type::signIn;
};

struct ZoneDeletion {
    enum class Reason { deleted, purged, encryptedDataReset };
    CloudZoneID zone;
    Reason reason = Reason::deleted;
};

struct FetchedDatabaseChanges {
    std::vector<CloudZoneID> modifications;
    std::vector<ZoneDeletion> deletions;
};

struct FetchedRecordZoneChanges {
    std::vector<CloudRecord> modifications;
    std::vector<CloudRecordDeletion> deletions;
};

// The zone was read again from its start because its change token had expired (the store let
// deletions go that the token had not read): `present` names every record the zone holds now, as
// the pages of that read brought them. A record known here and not among them was deleted
// elsewhere, and no deletion will ever tell of it. Sent after the read's last page, before
// DidFetchRecordZoneChanges; a read that ends early is begun again at the next fetch.
struct ZoneReadWhole {
    CloudZoneID zone;
    std::vector<CloudRecordID> present;
};

struct SentDatabaseChanges {
    std::vector<CloudZoneID> savedZones;
    std::vector<std::pair<CloudZoneID, CloudError>> failedZoneSaves;
    std::vector<CloudZoneID> deletedZoneIDs;
    std::vector<std::pair<CloudZoneID, CloudError>> failedZoneDeletes;
};

// Failed saves keep the record that was sent; a serverRecordChanged error carries the store's
// copy in its serverRecord.
struct SentRecordZoneChanges {
    std::vector<CloudRecord> savedRecords;
    std::vector<std::pair<CloudRecord, CloudError>> failedRecordSaves;
    std::vector<CloudRecordID> deletedRecordIDs;
    std::vector<std::pair<CloudRecordID, CloudError>> failedRecordDeletes;
};

struct WillFetchChanges {};
struct WillFetchRecordZoneChanges {
    CloudZoneID zone;
};
struct DidFetchRecordZoneChanges {
    CloudZoneID zone;
    std::optional<CloudError> error;
};
struct DidFetchChanges {};
struct WillSendChanges {
    SendChangesContext context;
};
struct DidSendChanges {
    SendChangesContext context;
};

// Files of the store that were skipped (malformed, too large, badly signed), with reasons.
struct SkippedFiles {
    std::vector<CloudSkippedFile> files;
};

// Devices whose later operations wait behind a missing file, as the last fetch found them; sent
// when the list changes, empty once every gap is filled.
struct WaitingOperations {
    std::vector<CloudWaitingOperations> devices;
};

} // namespace SyncEvent

using SyncEngineEvent =
    std::variant<SyncEvent::StateUpdate, SyncEvent::AccountChange, SyncEvent::FetchedDatabaseChanges,
                 SyncEvent::FetchedRecordZoneChanges, SyncEvent::ZoneReadWhole, SyncEvent::SentDatabaseChanges, SyncEvent::SentRecordZoneChanges,
                 SyncEvent::WillFetchChanges, SyncEvent::WillFetchRecordZoneChanges, SyncEvent::DidFetchRecordZoneChanges,
                 SyncEvent::DidFetchChanges, SyncEvent::WillSendChanges, SyncEvent::DidSendChanges, SyncEvent::SkippedFiles,
                 SyncEvent::WaitingOperations>;

} // namespace pelmar
