// SyncLedger: what this computer knows of every record in the cloud store (fingerprint of the
// payload, modification time, the record's system fields), the engine's saved state, the store it
// belongs to, and the fetched records it could not take with their reasons. Its file form is
// compact JSON, dates as seconds since 2001-01-01, bytes as Base64.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/timestamp.h"

namespace pelmar {

struct SyncLedger {
    struct Entry {
        std::string fingerprint; // 64 lower-case hex digits of the SHA-256 of the payload
        Timestamp modifiedAt;
        std::optional<std::string> systemFields; // the last known server copy's system fields
        // The payload last exchanged with the store (taken from it, or landed there from here):
        // what an edit made here since starts from, on every road (an edit in the program, a
        // library file read again, a start after an edit made while stopped).
        std::optional<std::string> synced = {};
        // When `synced` is this computer's own landed version: the payload that version was made
        // from. A fetched version made from it too was made beside this one, not after it.
        std::optional<std::string> syncedFrom = {};

        bool operator==(const Entry &) const = default;
    };

    // A fetched record that could not be applied: kept, with its reason, until a version that can
    // be applied arrives or the record is deleted, so that nothing received goes unseen.
    struct Refusal {
        std::string reason;
        Timestamp modifiedAt;

        bool operator==(const Refusal &) const = default;
    };

    // A store file passed over for good (a bad signature, a size refused), with its reason.
    struct Skip {
        std::string path;
        std::string reason;

        bool operator==(const Skip &) const = default;
    };

    // The names whose entries the methods below set or removed since the ledger's file last took
    // the ledger, and which state of that file they go on from (`lineage`, the file's own word):
    // the file then writes only those. Not part of the ledger's value, and never copied: a copy
    // or a new ledger starts without a lineage and is written whole.
    struct EntryChanges {
        std::string lineage;
        std::set<std::string> names;

        EntryChanges() = default;
        EntryChanges(const EntryChanges &) {}
        EntryChanges(EntryChanges &&) = default;
        EntryChanges &operator=(const EntryChanges &)
        {
            lineage.clear();
            names.clear();
            return *this;
        }
        EntryChanges &operator=(EntryChanges &&) = default;
        bool operator==(const EntryChanges &) const { return true; }
        void note(const std::string &name)
        {
            if (!lineage.empty())
                names.insert(name);
        }
    };

    // takeRemote: the fetched version replaces this computer's; keepLocal: an edit pending here
    // goes on top of it (the fields it did not change are taken); mergeBeside: the fetched
    // version was made beside this computer's landed one, from the same version: the fields each
    // changed are kept, the fetched side's where both did (it won the store's order).
    enum class Resolution { same, takeRemote, keepLocal, mergeBeside };

    struct Changes {
        std::vector<std::string> saves;
        std::vector<std::string> deletes;
        // Of the changed items, the payload each had before, where the cache still held the one
        // the entry was made from: what an edit made here started from.
        std::map<std::string, std::string> before;
    };

    // Fingerprints of the payloads last seen by name: a payload equal to the last one reuses its
    // digest, so that an unchanged item costs a comparison.
    struct FingerprintCache {
        std::unordered_map<std::string, std::pair<std::string, std::string>> byName;
    };

    // Read here; changed only through the methods below, which note every name they change for
    // the journal: an entry changed any other way would be lost with a crash.
    const std::map<std::string, Entry> &entries() const { return m_entries; }
    std::optional<std::string> engineState;
    std::optional<std::string> environment;
    std::map<std::string, Refusal> refused;
    // The record changes queued and not yet confirmed by the store, as the ledger was written: the
    // fingerprints above already count them as done, so they must outlive a crash with them.
    std::set<std::string> pendingSaves;
    std::set<std::string> pendingDeletions;
    // The items edited here and not yet confirmed by the store, with when the edit was seen (for
    // the record only: no date decides): only these keep this computer's version against a
    // fetched one or a deletion from elsewhere.
    std::map<std::string, Timestamp> localEdits;
    // Of those, the payload each edit started from where it is known: a fetched version is then
    // merged field by field, the fields changed on one side only taken from that side.
    std::map<std::string, std::string> editBases;
    std::vector<Skip> skipped;
    // The connections and servers (by id) whose saved secrets a received record held back, so
    // that the notice outlives a restart until the user lets them be used again.
    std::set<std::string> heldBack;
    // Records of the library that a library file which did not decode whole left unread: their
    // entries stay, no deletion goes out for them and a fetched version fills them back, until the
    // user decides; with the reason shown meanwhile.
    std::set<std::string> unread;
    std::optional<std::string> unreadReason;
    // Operation files of another device that wait for a newer version of this program, with
    // their reasons: what they hold is not applied, and later files of that device wait too.
    std::vector<Skip> waitingForNewer;
    mutable EntryChanges entryChanges;

    static std::string fingerprint(std::string_view payload);

    // New and changed items are to be saved (new ones dated the epoch when `all`, else `now`);
    // entries without an item are removed and to be deleted. Both lists sorted by name.
    // Entries named in `unread` are never taken for gone.
    Changes update(const std::map<std::string, std::string> &items, Timestamp now, bool all,
                   FingerprintCache *cache = nullptr);
    // The same for `names` alone (the items changed since the entries were last compared with
    // them, and the entries changed since by other means), new items dated `now`.
    Changes update(const std::map<std::string, std::string> &items, std::vector<std::string> names, Timestamp now,
                   FingerprintCache *cache = nullptr);
    // No entry: take the remote item; same fingerprint: same. Without an edit pending here the
    // fetched version is the journal's later one and is taken, whatever the dates; with one, the
    // edit stays: it goes into the journal after the fetched version, on top of it. Dates never
    // decide, as computers' clocks differ.
    // A record this computer did not read from its library file is taken whatever it holds. With
    // `base` (the fingerprint of what the fetched version was made from) equal to what this
    // computer's own landed version was made from, the two were made beside each other.
    // A pending deletion here does not count as an edit: an edit made elsewhere outlives it, as an
    // edit made here outlives a deletion made elsewhere (the caller withdraws the deletion).
    Resolution resolve(const std::string &recordName, std::string_view payload,
                       const std::optional<std::string> &base = std::nullopt) const;
    // The payload a fetched version and the edit here both go on from, where it is known.
    std::optional<std::string> mergeBase(const std::string &recordName, Resolution resolution) const;
    // The edit of `recordName` here is done (landed, or given up for the fetched version).
    void settleEdit(const std::string &recordName)
    {
        localEdits.erase(recordName);
        editBases.erase(recordName);
    }
    // Sets the entry from a payload, or removes it when there is none.
    // `synced` is what the store holds for it (absent: the payload itself).
    void store(const std::string &recordName, const std::optional<std::string> &payload, Timestamp modifiedAt,
               std::optional<std::string> systemFields, std::optional<std::string> synced = std::nullopt);
    // This computer's version `payload` landed in the store.
    void landed(const std::string &recordName, const std::string &payload);
    // The store holds `payload` for the record, as fetched from it.
    void markSynced(const std::string &recordName, const std::string &payload);
    // Sets the entry as it stands (its fingerprint already known).
    void setEntry(const std::string &recordName, Entry entry);
    // Changes an existing entry only.
    void setSystemFields(std::optional<std::string> systemFields, const std::string &recordName);
    void remove(const std::set<std::string> &recordNames);
    // Drops the engine state and every entry's system fields.
    void reset();

    Json toJson() const;
    // toJson() without "entries": every other part of the ledger, as its file form writes it.
    Json partsJson() const;
    static Json entryJson(const Entry &entry);
    // The file form: the compact JSON text of toJson(), written straight from the ledger without
    // building the document (the ledger is written after every batch a send lands).
    std::string fileText() const;
    // "entries" is required; unknown keys are ignored.
    static Result<SyncLedger, JsonError> fromJson(const Json &object);

    bool operator==(const SyncLedger &) const = default;

private:
    std::map<std::string, Entry> m_entries;

    // Compares an item with `entry`, its entry or where it would go; the entry after it.
    void dropGone(std::map<std::string, Entry>::iterator &entry, const std::string *upTo, Changes &changes);
    std::map<std::string, Entry>::iterator compareItem(std::map<std::string, Entry>::iterator entry,
                                                       const std::string &name, const std::string &payload,
                                                       Timestamp dated, Timestamp now, FingerprintCache *cache,
                                                       Changes &changes);
};

// Dates of the ledger and of the records keep whole milliseconds: what both forms carry exactly.
Timestamp syncTime(Timestamp time);

} // namespace pelmar
