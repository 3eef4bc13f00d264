// MergeApplier: where a first merge meets this computer's stores. It reads this computer's side of
// the merge, turns the store's items into the other side, and writes a merged outcome into the
// library, the saved queries, the keyring, the icons and the preferences through a journal: the
// whole change is written down first and then carried out, so that a crash half way is finished
// from the journal on the next start, and a crash before it was written changes nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secrets/keychain.h"
#include "sync/catalog/remote_item.h"
#include "sync/ledger/sync_ledger.h"
#include "sync/merge/sync_merge.h"

namespace pelmar {

class LibraryStore;
class QueryLibrary;
class SyncCatalog;

struct MergeStores {
    LibraryStore &library;
    std::shared_ptr<QueryLibrary> queries;
    Keychain keychain;
    SyncCatalog &catalog;
    std::filesystem::path iconDirectory;
};

class MergeApplier {
public:
    // `journalFile` lives beside the ledger; its icon copies in the folder of the same name plus
    // ".assets".
    MergeApplier(MergeStores stores, std::filesystem::path journalFile);

    // Absent when the library or the saved queries cannot be read now. Connections kept to this
    // computer take no part.
    std::optional<MergeSide> localSide() const;
    // Items that do not decode or are not of a merged kind are left out.
    static MergeSide remoteSide(const std::vector<RemoteItem> &items);

    // Writes the journal, then carries it out. `records` is what the ledger is rebuilt from (the
    // zone's records as fetched, by name) and goes into the journal with the change. False, with
    // nothing changed, when the journal cannot be written.
    bool apply(const SyncMerge::Outcome &outcome, const std::vector<RemoteItem> &remoteItems,
               const SyncLedger &records);
    // What a journal left by an apply that did not finish holds besides the library: the
    // zone's records the ledger is rebuilt from, and the ids that the merge moved.
    struct Recovered {
        SyncLedger records;
        std::map<Uuid, Uuid> connectionIDs;
        std::map<Uuid, Uuid> hostIDs;
    };
    // A journal left by an apply that did not finish: carried out again, and what it holds
    // returned. Absent when there is none (an unreadable one is removed: it was never begun).
    std::optional<Recovered> recover();
    bool hasJournal() const;
    // The ledger was rebuilt: the journal and its icon copies go.
    void finish();

    // Tests: called after each step of carrying out a journal, with the step's name.
    std::function<void(std::string_view step)> afterStep;

private:
    struct Journal;
    void carryOut(const Journal &journal);
    void step(std::string_view name);

    MergeStores m_stores;
    std::filesystem::path m_journalFile;
    std::filesystem::path m_assetFolder;
};

} // namespace pelmar
