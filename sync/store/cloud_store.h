// CloudStore: the cloud database of one user on a transport, as one device sees it. Every save
// or deletion is an immutable operation file written only by its device (zones/<zone>/log/
// <device>/<n>.json); what the store holds is the fold of all operations, the last by (hybrid
// logical clock, device, operation number) winning per record. A save whose base change tag is
// not the tag this device sees fails with serverRecordChanged; concurrent saves of two devices
// both land and every reader's fold picks the same one. Everything read from the store is
// untrusted: a file that is too large, malformed, misnamed or (in a share zone) badly signed is
// skipped with a reason and never stops the fold.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "sync/store/change_token.h"
#include "sync/store/cloud_error.h"
#include "sync/store/cloud_record.h"
#include "sync/store/transport.h"

namespace pelmar {

// A participant of a share zone: who may write, with the public key their operations carry.
struct CloudShareParticipant {
    std::string name;
    std::string publicKey; // raw Ed25519 public key
    bool canWrite = false;

    bool operator==(const CloudShareParticipant &) const = default;
};

// The content of a share zone's share.json.
struct CloudShareInfo {
    std::string title;
    std::string ownerPublicKey; // raw Ed25519 public key
    std::vector<CloudShareParticipant> participants;

    bool operator==(const CloudShareInfo &) const = default;
};

// A zone as the store holds it. The incarnation changes when a zone is deleted and made again,
// which ends every token of the old one.
struct CloudZone {
    CloudZoneID id;
    std::string incarnation;
    std::optional<CloudShareInfo> share;

    bool operator==(const CloudZone &) const = default;
};

struct CloudRecordDeletion {
    CloudRecordID id;
    std::string type;

    bool operator==(const CloudRecordDeletion &) const = default;
};

// An operation file that was not taken into the fold, with the Italian reason to show.
struct CloudSkippedFile {
    CloudZoneID zone;
    std::string path;
    std::string reason;

    bool operator==(const CloudSkippedFile &) const = default;
};

// Operation files of a device that wait in the fold behind a missing earlier file of the same
// device (a folder-sync tool may deliver files late and out of order). They are taken in only
// once the gap is filled: an operation may build on the one before it.
struct CloudWaitingOperations {
    CloudZoneID zone;
    std::string device;
    std::uint64_t missing = 0; // the first operation number not there
    std::string missingPath;   // where its file belongs in the store
    std::size_t waiting = 0;   // the later files already read
    std::chrono::steady_clock::time_point since;
    // Empty while the file is missing; else why the file that is there does not read yet (the
    // first part of a copy in progress, a later format): it is read again at every look.
    std::string reason;
    // The file is of a later format: it waits for a newer version of this program, and is named
    // at once rather than after `waitingReportAfter`.
    bool laterFormat = false;

    bool operator==(const CloudWaitingOperations &) const = default;
};

// The outcome of one modify call, change by change. Saved records carry their new change tag;
// a failed save keeps the record as it was given.
struct CloudModifyResult {
    std::vector<CloudRecord> saved;
    std::vector<std::pair<CloudRecord, CloudError>> failedSaves;
    std::vector<CloudRecordID> deleted;
    std::vector<std::pair<CloudRecordID, CloudError>> failedDeletes;
    // The operation number written per zone (absent for a zone where nothing was written).
    std::map<CloudZoneID, std::uint64_t> written;
};

// One page of a zone's changes since a token: the records whose winning operation the token had
// not read, and the deletions likewise. Fetch again with `token` while `moreComing`.
struct CloudZoneChanges {
    std::vector<CloudRecord> modified;
    std::vector<CloudRecordDeletion> deleted;
    CloudChangeToken token;
    bool moreComing = false;
};

struct CloudStoreOptions {
    // This computer's device identity: 32 lower-case hexadecimal digits (see cloudDeviceID).
    std::string deviceID;
    // This computer's clock (none: the system's).
    std::function<Timestamp()> clock;
    // How far ahead of that clock another device's operations may move the zone's clock.
    std::chrono::milliseconds clockLeadLimit{std::chrono::minutes(5)};
    // Where fetched assets are placed (0700); files are named by their digest.
    std::filesystem::path assetCache;
    std::size_t operationFileLimit = std::size_t{32} << 20;
    std::size_t assetLimit = std::size_t{16} << 20;
    std::size_t metadataFileLimit = std::size_t{1} << 20;
    // A device folds its own operations into a snapshot once it has this many operation files.
    std::size_t snapshotAfter = 500;
    // A deletion older than this leaves its device's snapshot once every other device that has
    // written says in its own newest snapshot that it had read it (and so dropped its older
    // saves of the record, which would otherwise bring it back); a token that had not read it is
    // then "change token expired". None: deletions are kept for ever.
    std::optional<std::chrono::hours> tombstoneLifetime = std::chrono::hours(24 * 30);
    // How long a device's later files may wait behind a missing one before waitingOperations()
    // names them: delivery out of order is common and over in seconds; a file lost for good is not.
    std::chrono::milliseconds waitingReportAfter{std::chrono::minutes(10)};
};

class CloudStore {
public:
    CloudStore(std::shared_ptr<CloudTransport> transport, CloudStoreOptions options);
    ~CloudStore();
    CloudStore(const CloudStore &) = delete;
    CloudStore &operator=(const CloudStore &) = delete;

    const std::string &deviceID() const;
    CloudTransport &transport() const;

    // The user record name of account.json; a root without any store files gets a new account.
    Result<std::string, CloudError> userRecordName();
    // available; temporarilyUnavailable when the root cannot be reached (or refuses the login);
    // couldNotDetermine when its account.json is not one this system can read. With no store
    // configured there is no CloudStore: that is noAccount.
    CloudAccountStatus accountStatus();

    Result<std::vector<CloudZone>, CloudError> zones();
    // Creates the zone when missing; an existing zone is returned unchanged.
    Result<CloudZone, CloudError> saveZone(const CloudZoneID &zone);
    // Creates a share zone whose share.json names the owner's public key; this device then signs
    // its operations in it with `ownerPrivateKey`.
    Result<CloudZone, CloudError> saveShareZone(const CloudZoneID &zone, const CloudShareInfo &share,
                                                const std::string &ownerPrivateKey);
    // The key this device signs its operations in a share zone with (a participant's own key).
    void setSigningKey(const CloudZoneID &zone, std::string privateKey);
    // Removes the zone with every record in it; a missing zone is not an error.
    Result<void, CloudError> deleteZone(const CloudZoneID &zone);

    // Saves records (each against its own change tag; empty for a new record) and deletes
    // records, in one operation file per zone; deletions come after the saves, so a record both
    // saved and deleted in one call ends deleted. A failure of the whole request (network, quota)
    // is the error; conflicts and missing zones are per change in the result.
    Result<CloudModifyResult, CloudError> modify(const std::vector<CloudRecord> &saves,
                                                 const std::vector<CloudRecordID> &deletions);
    // The record as the store shows it now; no value when it does not exist.
    Result<std::optional<CloudRecord>, CloudError> fetchRecord(const CloudRecordID &id);
    // Changes of a zone since `token` (none: from the beginning), at most `limit` per page.
    // zoneNotFound for a missing zone, changeTokenExpired for a token of another incarnation or
    // one that had not read deletions a snapshot has since dropped.
    Result<CloudZoneChanges, CloudError> fetchChanges(const CloudZoneID &zone, const std::optional<CloudChangeToken> &token,
                                                      std::size_t limit = 400);
    // Whether a zone has operation files that `token` has not read (the watcher's cheap check:
    // listings only, no file read).
    Result<bool, CloudError> hasUnreadOperations(const CloudZoneID &zone, const CloudChangeToken &token);
    // Whether a zone that is not among `known` has appeared (its zone.json is there): listings only.
    Result<bool, CloudError> hasNewZone(const std::set<CloudZoneID> &known);
    // Folds this device's operation files of the zone into a snapshot and removes them, when
    // there are at least `snapshotAfter` of them, when another device's old deletion waits for
    // this device's snapshot to say it was read, or always with `force`. The snapshot leaves out
    // this device's operations that another device's outrank, and its deletions that every
    // other device has read.
    Result<void, CloudError> compact(const CloudZoneID &zone, bool force = false);

    // The files skipped so far, with their reasons (each file once).
    std::vector<CloudSkippedFile> skippedFiles() const;
    // The devices whose later files have waited behind a missing one for longer than
    // `waitingReportAfter`, as the last reads found them.
    std::vector<CloudWaitingOperations> waitingOperations() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// This computer's device identity kept in `file` (0600): read when it holds one and the data
// folder is the one it was made in (its mark in `file` + ".home"), else made from random bytes
// and written.
Result<std::string, Error> cloudDeviceID(const std::filesystem::path &file);

} // namespace pelmar
