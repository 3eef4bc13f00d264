// The merge's sides and its journaled apply.
#include "sync/merge/merge_apply.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "core/library/library_store.h"
#include "core/paths/app_paths.h"
#include "core/query_library/query_library.h"
#include "core/safety/outside_value.h"
#include "sync/catalog/saved_query_json.h"
#include "sync/catalog/sync_catalog.h"
#include "sync/ledger/sync_kind.h"

namespace pelmar {

namespace fs = std::filesystem;

// Everything the apply does, decided before the first change.
struct MergeApplier::Journal {
    LibrarySnapshot library; // the outcome with this computer's local-only connections
    std::vector<SavedQueryFolder> folders;
    std::vector<SavedQuery> savedQueries;
    // Ids stored here when the apply began but absent from the outcome. They are worked out before
    // the first change, because after a partial run the store no longer shows what it held at the
    // start.
    std::vector<Uuid> dropQueries;
    std::vector<Uuid> dropFolders;
    // Old id to kept id. carryOut moves passwords and history along these pairs, and recover()
    // hands them back so that other references can follow.
    std::map<Uuid, Uuid> connectionIDs;
    std::map<Uuid, Uuid> hostIDs;
    // Holds old ids, not kept ones, and serves connections and hosts alike: carryOut looks up the
    // key of either map in it.
    std::set<Uuid> secretsDropped;
    std::vector<std::string> iconsToDelete;
    std::map<std::string, std::string> iconsToCopy; // icon file name -> copy in the asset folder
    // The payload as raw text, not decoded here. Absent means the preferences on this computer are
    // left alone.
    std::optional<std::string> preferences;
    // Carried along but not applied by carryOut: recover() returns it so that the caller can
    // rebuild the ledger.
    SyncLedger records;
};

namespace {

// Takes a vector or a set. An empty one still gives an empty array, which matters because the
// reader takes a missing member for a broken journal.
Json idList(const auto &ids)
{
    Json list = Json::array();
    for (const Uuid &id : ids)
        list.push_back(id.text());
    return list;
}

// The old id becomes the member name and the kept id its string value; JournalReader::map reads
// the same shape back.
Json idMap(const std::map<Uuid, Uuid> &map)
{
    Json object = Json::object();
    for (const auto &[from, to] : map)
        object[from.text()] = to.text();
    return object;
}

// Our own file, but read as strictly as any: one wrong member and the journal counts as never
// begun.
struct JournalReader {
    // Sticky: the readers clear it and none sets it again, so recover() can read every member and
    // check once at the end.
    bool ok = true;

    // A missing list is an error, an empty one is not. Good ids are still collected after a bad
    // one, but with ok cleared the result is not used.
    std::vector<Uuid> ids(const Json &object, const char *key)
    {
        std::vector<Uuid> out;
        const auto found = object.find(key);
        if (found == object.end() || !found->is_array()) {
            ok = false;
            return out;
        }
        for (const Json &item : *found) {
            const auto id = item.is_string() ? Uuid::parse(item.get<std::string>()) : std::nullopt;
            if (!id)
                ok = false;
            else
                out.push_back(*id);
        }
        return out;
    }

    std::map<Uuid, Uuid> map(const Json &object, const char *key)
    {
        std::map<Uuid, Uuid> out;
        const auto found = object.find(key);
        if (found == object.end() || !found->is_object()) {
            ok = false;
            return out;
        }
        for (const auto &[from, to] : found->items()) {
            const auto fromID = Uuid::parse(from);
            const auto toID = to.is_string() ? Uuid::parse(to.get<std::string>()) : std::nullopt;
            if (!fromID || !toID)
                ok = false;
            else
                out.emplace(*fromID, *toID);
        }
        return out;
    }

    // These names get joined to the icon directory and the files removed, so anything that is not
    // a plain file name spoils the whole journal.
    std::vector<std::string> names(const Json &object, const char *key)
    {
        std::vector<std::string> out;
        const auto found = object.find(key);
        if (found == object.end() || !found->is_array()) {
            ok = false;
            return out;
        }
        for (const Json &item : *found) {
            if (!item.is_string() || !OutsideValue::isPlainFileName(item.get<std::string>()))
                ok = false;
            else
                out.push_back(item.get<std::string>());
        }
        return out;
    }
};

// Absent only when the file cannot be opened. An empty file gives an empty string, which then
// fails as JSON in recover().
std::optional<std::string> readFile(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A partly copied icon must never pass for a whole one on a second run: copy, then rename.
bool copyWhole(const fs::path &source, const fs::path &destination)
{
    std::error_code error;
    const fs::path part = destination.string() + ".part";
    // A copy cut short earlier may have left its part file, and copy_file without an overwrite
    // option fails when the target exists.
    fs::remove(part, error);
    fs::copy_file(source, part, error);
    if (error)
        return false;
    fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, error);
    // The part file sits in the same folder as the destination, so the rename stays on one file
    // system and the final name appears with the full content behind it.
    fs::rename(part, destination, error);
    return !error;
}

// Moves one secret from `old` to `kept` unless it is to be dropped; a kept item's own secret
// stays. Run twice, it does nothing the second time.
void moveSecret(const Keychain &keychain, const KeychainItem &old, const KeychainItem &kept, bool dropped)
{
    // No secret under the old id means there was none or an earlier run already moved it. This is
    // what makes a repeat harmless.
    const auto secret = keychain.read(old);
    if (!secret)
        return;
    // Dropping removes the old item and leaves whatever is stored under the kept id untouched.
    if (dropped) {
        (void)keychain.remove(old);
        return;
    }
    // The save is tried only when the kept item has no secret. With one already there the
    // condition is false at once, and the old item is removed below without being copied.
    if (!keychain.read(kept) && !keychain.save(*secret, kept))
        return; // the secret stays where it was rather than being lost
    (void)keychain.remove(old);
}

} // namespace

// The asset folder is built from the member, not from the parameter, which has been moved from by
// then. This relies on m_journalFile being declared before m_assetFolder. A journal "merge.json"
// gets the folder "merge.json.assets".
MergeApplier::MergeApplier(MergeStores stores, fs::path journalFile)
    : m_stores(std::move(stores)), m_journalFile(std::move(journalFile)),
      m_assetFolder(m_journalFile.string() + ".assets")
{
}

std::optional<MergeSide> MergeApplier::localSide() const
{
    if (m_stores.library.waitsForRescueConsent())
        return std::nullopt;
    auto folders = m_stores.queries->folders();
    auto queries = m_stores.queries->savedQueries();
    if (!folders || !queries)
        return std::nullopt;
    MergeSide side;
    // The connections left out here are put back by apply(), which uses the same connectionSyncs
    // test.
    for (const ConnectionProfile &connection : m_stores.library.connections())
        if (SyncCatalog::connectionSyncs(connection))
            side.connections.push_back(connection);
    // Hosts and groups go in whole, even those used only by a connection that stays local. That is
    // why apply() has to adjust the references of the local-only connections afterwards.
    side.hosts = m_stores.library.hosts();
    side.groups = m_stores.library.groups();
    side.folders = std::move(*folders);
    side.savedQueries = std::move(*queries);
    return side;
}

MergeSide MergeApplier::remoteSide(const std::vector<RemoteItem> &items)
{
    MergeSide side;
    for (const RemoteItem &item : items) {
        // Preferences are not merged item by item: apply() takes their payload straight from the
        // remote items.
        const auto parsed = SyncKinds::parse(item.recordName);
        if (!parsed || parsed->first == SyncKind::preferences)
            continue;
        // A bad payload costs that one item; the rest of the side is still built.
        const auto object = parseOutsideJSON(item.payload);
        if (!object)
            continue;
        switch (parsed->first) {
        case SyncKind::connection:
            if (auto connection = ConnectionProfile::fromJson(*object))
                side.connections.push_back(std::move(*connection));
            break;
        case SyncKind::host:
            if (auto host = SSHHostProfile::fromJson(*object))
                side.hosts.push_back(std::move(*host));
            break;
        case SyncKind::group:
            if (auto group = ConnectionGroup::fromJson(*object))
                side.groups.push_back(std::move(*group));
            break;
        case SyncKind::folder:
            if (auto folder = SavedQueryJson::folderFromJson(*object))
                side.folders.push_back(std::move(*folder));
            break;
        case SyncKind::savedQuery:
            if (auto query = SavedQueryJson::queryFromJson(*object))
                side.savedQueries.push_back(std::move(*query));
            break;
        // Already skipped above; listed so that the switch covers this kind too.
        case SyncKind::preferences: break;
        }
    }
    return side;
}

// Plans in memory, writes the journal, then carries it out. True means the journal was written,
// not that each step succeeded. The journal file stays in place until the caller has rebuilt the
// ledger and calls finish(), so a crash in between repeats the steps.
bool MergeApplier::apply(const SyncMerge::Outcome &outcome, const std::vector<RemoteItem> &remoteItems,
                         const SyncLedger &records)
{
    // Both lists are needed to work out what to delete, so a failed read ends the apply before
    // anything is touched.
    auto currentQueries = m_stores.queries->savedQueries();
    auto currentFolders = m_stores.queries->folders();
    if (!currentQueries || !currentFolders)
        return false;

    Journal journal;
    journal.folders = outcome.folders;
    journal.savedQueries = outcome.savedQueries;
    journal.connectionIDs = outcome.connectionIDs;
    journal.hostIDs = outcome.hostIDs;
    journal.secretsDropped = outcome.secretsDropped;
    journal.records = records;

    // Connections kept to this computer took no part in the merge and stay as they are, at the end.
    std::vector<ConnectionProfile> localOnly;
    std::set<Uuid> localOnlyIDs;
    // Their server and group follow the merge's ids like every other reference.
    for (ConnectionProfile connection : m_stores.library.connections())
        if (!SyncCatalog::connectionSyncs(connection)) {
            // If host A was merged into B, a local-only connection that used A now points to B. A
            // host missing from the map kept its id, and the reference stays.
            if (connection.sshHostID)
                if (auto moved = outcome.hostIDs.find(*connection.sshHostID); moved != outcome.hostIDs.end())
                    connection.sshHostID = moved->second;
            // There is no id map for groups, so a reference to a group that the outcome lacks is
            // cleared rather than left pointing at nothing.
            if (connection.groupID &&
                std::none_of(outcome.library.groups.begin(), outcome.library.groups.end(),
                             [&](const ConnectionGroup &group) { return group.id == connection.groupID; }))
                connection.groupID.reset();
            localOnlyIDs.insert(connection.id);
            localOnly.push_back(std::move(connection));
        }
    journal.library = outcome.library;
    // Should the outcome also hold a connection under a local-only id, this computer's copy wins
    // and the id appears once in the library.
    std::erase_if(journal.library.connections,
                  [&](const ConnectionProfile &connection) { return localOnlyIDs.contains(connection.id); });
    journal.library.connections.insert(journal.library.connections.end(), localOnly.begin(), localOnly.end());

    // Gathered from the final library, local-only connections included, so that an icon they still
    // use is not deleted.
    std::set<std::string> usedIcons;
    for (const ConnectionProfile &connection : journal.library.connections)
        if (connection.icon)
            usedIcons.insert(*connection.icon);
    // An icon goes when no connection of the final library names it. If two connections shared
    // "a.png" and one survives with it, the file stays.
    for (const ConnectionProfile &connection : m_stores.library.connections())
        if (connection.icon && !usedIcons.contains(*connection.icon) &&
            OutsideValue::isPlainFileName(*connection.icon))
            journal.iconsToDelete.push_back(*connection.icon);

    // Keyed by record name. With a repeated name emplace keeps the first path.
    std::map<std::string, fs::path> assets;
    for (const RemoteItem &item : remoteItems)
        if (item.assetPath)
            assets.emplace(item.recordName, *item.assetPath);
    std::error_code error;
    // Copies left by an earlier attempt must not mix with this one's.
    fs::remove_all(m_assetFolder, error);
    // Only icons missing from the icon directory are fetched; a file already there under that name
    // is kept as it is.
    for (const ConnectionProfile &connection : outcome.library.connections) {
        if (!connection.icon || !OutsideValue::isPlainFileName(*connection.icon) ||
            fs::exists(m_stores.iconDirectory / *connection.icon, error))
            continue;
        // The asset is looked up under the id that the connection has in the outcome.
        const auto asset = assets.find(SyncKinds::recordName(SyncKind::connection, connection.id.text()));
        if (asset == assets.end())
            continue;
        // The asset is copied beside the journal: the preview's copies go when the merge ends.
        const std::string copy = connection.id.text();
        // Keyed by the icon's file name, with the copy named after the connection id. An icon that
        // cannot be copied is simply left out and does not stop the merge.
        if (AppPaths::createFolder(m_assetFolder) && copyWhole(asset->second, m_assetFolder / copy))
            journal.iconsToCopy.emplace(*connection.icon, copy);
    }

    // The first preferences item is taken as it came, and the search ends there.
    for (const RemoteItem &item : remoteItems) {
        const auto parsed = SyncKinds::parse(item.recordName);
        if (parsed && parsed->first == SyncKind::preferences) {
            journal.preferences = item.payload;
            break;
        }
    }

    // Whatever is stored now but not in the outcome is dropped: with queries A and B stored and
    // only B kept, A lands in dropQueries.
    std::set<Uuid> keptQueries, keptFolders;
    for (const SavedQuery &query : outcome.savedQueries)
        keptQueries.insert(query.id);
    for (const SavedQueryFolder &folder : outcome.folders)
        keptFolders.insert(folder.id);
    for (const SavedQuery &query : *currentQueries)
        if (!keptQueries.contains(query.id))
            journal.dropQueries.push_back(query.id);
    for (const SavedQueryFolder &folder : *currentFolders)
        if (!keptFolders.contains(folder.id))
            journal.dropFolders.push_back(folder.id);

    // recover() looks these members up by the same names. A name changed on one side alone makes
    // it reject the journal and remove it.
    Json object = Json::object();
    object["library"] = journal.library.toJson();
    object["folders"] = Json::array();
    for (const SavedQueryFolder &folder : journal.folders)
        object["folders"].push_back(SavedQueryJson::toJson(folder));
    object["savedQueries"] = Json::array();
    for (const SavedQuery &query : journal.savedQueries)
        object["savedQueries"].push_back(SavedQueryJson::toJson(query));
    object["dropQueries"] = idList(journal.dropQueries);
    object["dropFolders"] = idList(journal.dropFolders);
    object["connectionIDs"] = idMap(journal.connectionIDs);
    object["hostIDs"] = idMap(journal.hostIDs);
    object["secretsDropped"] = idList(journal.secretsDropped);
    object["iconsToDelete"] = journal.iconsToDelete;
    object["iconsToCopy"] = journal.iconsToCopy;
    // The one member that may be missing; recover() accepts its absence but not a value that is
    // not a string.
    if (journal.preferences)
        object["preferences"] = *journal.preferences;
    object["records"] = journal.records.toJson();
    if (!AppPaths::writeJSON(object, m_journalFile, AppPaths::JsonStyle::compact, true)) {
        // Without a journal nothing refers to the icon copies any more.
        fs::remove_all(m_assetFolder, error);
        return false;
    }
    // From here on a crash is finished by recover(); before this point the stores were not
    // touched.
    step("journal");
    carryOut(journal);
    return true;
}

bool MergeApplier::hasJournal() const
{
    // The error_code form does not throw: a path that cannot be examined counts as no journal.
    std::error_code error;
    return fs::exists(m_journalFile, error);
}

// Decodes the whole journal before carrying out any of it, so a broken member found late cannot
// leave half a change behind.
std::optional<MergeApplier::Recovered> MergeApplier::recover()
{
    const auto bytes = readFile(m_journalFile);
    if (!bytes)
        return std::nullopt;
    Journal journal;
    JournalReader reader;
    const auto parsed = parseJSON(*bytes);
    if (parsed && parsed->is_object()) {
        const Json &object = *parsed;
        const auto member = [&](const char *key) -> const Json * {
            const auto found = object.find(key);
            return found == object.end() ? nullptr : &*found;
        };
        const Json *library = member("library");
        auto snapshot = library ? LibrarySnapshot::fromJson(*library) : Result<LibrarySnapshot, JsonError>(unexpected(JsonError{}));
        reader.ok = reader.ok && snapshot.hasValue();
        if (snapshot)
            journal.library = std::move(*snapshot);
        const Json *folders = member("folders");
        const Json *queries = member("savedQueries");
        reader.ok = reader.ok && folders && folders->is_array() && queries && queries->is_array();
        // Guards the loops below, since either pointer may be null when a member is missing.
        if (reader.ok) {
            for (const Json &item : *folders) {
                auto folder = SavedQueryJson::folderFromJson(item);
                reader.ok = reader.ok && folder.hasValue();
                if (folder)
                    journal.folders.push_back(std::move(*folder));
            }
            for (const Json &item : *queries) {
                auto query = SavedQueryJson::queryFromJson(item);
                reader.ok = reader.ok && query.hasValue();
                if (query)
                    journal.savedQueries.push_back(std::move(*query));
            }
        }
        journal.dropQueries = reader.ids(object, "dropQueries");
        journal.dropFolders = reader.ids(object, "dropFolders");
        journal.connectionIDs = reader.map(object, "connectionIDs");
        journal.hostIDs = reader.map(object, "hostIDs");
        for (const Uuid &id : reader.ids(object, "secretsDropped"))
            journal.secretsDropped.insert(id);
        journal.iconsToDelete = reader.names(object, "iconsToDelete");
        // Both parts become paths: the name under the icon directory, the copy under the asset
        // folder. So both must be plain file names.
        if (const Json *copies = member("iconsToCopy"); copies && copies->is_object()) {
            for (const auto &[name, copy] : copies->items()) {
                if (!OutsideValue::isPlainFileName(name) || !copy.is_string() ||
                    !OutsideValue::isPlainFileName(copy.get<std::string>()))
                    reader.ok = false;
                else
                    journal.iconsToCopy.emplace(name, copy.get<std::string>());
            }
        } else {
            reader.ok = false;
        }
        if (const Json *preferences = member("preferences")) {
            if (preferences->is_string())
                journal.preferences = preferences->get<std::string>();
            else
                reader.ok = false;
        }
        const Json *records = member("records");
        auto ledger = records ? SyncLedger::fromJson(*records) : Result<SyncLedger, JsonError>(unexpected(JsonError{}));
        reader.ok = reader.ok && ledger.hasValue();
        if (ledger)
            journal.records = std::move(*ledger);
    } else {
        reader.ok = false;
    }
    // The rejected journal is removed along with its icon copies, otherwise each start would find
    // it again.
    if (!reader.ok) {
        finish();
        return std::nullopt;
    }
    // The journal is not removed here: the caller still has to save the ledger and then calls
    // finish().
    carryOut(journal);
    return Recovered{journal.records, journal.connectionIDs, journal.hostIDs};
}

void MergeApplier::finish()
{
    std::error_code error;
    // The journal goes before the copies. A crash between the two leaves a stray folder, which the
    // next apply() clears; the other order could leave a journal whose icons are gone.
    fs::remove(m_journalFile, error);
    fs::remove_all(m_assetFolder, error);
}

void MergeApplier::step(std::string_view name)
{
    // An empty std::function throws when called, so the hook is optional only through this test.
    if (afterStep)
        afterStep(name);
}

// Every step can run again over its own result: a second run after a crash finishes the first.
void MergeApplier::carryOut(const Journal &journal)
{
    const Keychain &keychain = m_stores.keychain;
    // History follows the kept id even when the old connection's password is dropped.
    for (const auto &[old, kept] : journal.connectionIDs) {
        moveSecret(keychain, KeychainItem::connectionPassword(old), KeychainItem::connectionPassword(kept),
                   journal.secretsDropped.contains(old));
        (void)m_stores.queries->moveHistory(old, kept);
    }
    // A host has three separate secrets, and one dropped flag decides for all of them.
    for (const auto &[old, kept] : journal.hostIDs) {
        const bool dropped = journal.secretsDropped.contains(old);
        moveSecret(keychain, KeychainItem::sshPassword(old), KeychainItem::sshPassword(kept), dropped);
        moveSecret(keychain, KeychainItem::sshPassphrase(old), KeychainItem::sshPassphrase(kept), dropped);
        moveSecret(keychain, KeychainItem::sudoPassword(old), KeychainItem::sudoPassword(kept), dropped);
    }
    step("secrets");

    std::error_code error;
    // Removing a file that is already gone is not an error, so a repeat passes over it.
    for (const std::string &name : journal.iconsToDelete)
        fs::remove(m_stores.iconDirectory / name, error);
    // A file present under its final name was renamed there whole, so a second run can skip it.
    // Icons are copied rather than moved, which keeps the sources for a repeat until finish().
    for (const auto &[name, copy] : journal.iconsToCopy)
        if (!fs::exists(m_stores.iconDirectory / name, error) && AppPaths::createFolder(m_stores.iconDirectory))
            (void)copyWhole(m_assetFolder / copy, m_stores.iconDirectory / name);
    step("icons");

    // Replaces the library as a whole instead of editing it, so running it twice ends in the same
    // state.
    m_stores.library.replaceSnapshot(journal.library);
    step("library");

    // What is kept is saved before the rest is deleted. A crash between the two leaves extra
    // entries, which the next run removes, rather than missing ones.
    for (const SavedQueryFolder &folder : journal.folders)
        (void)m_stores.queries->saveFolder(folder);
    for (const SavedQuery &query : journal.savedQueries)
        (void)m_stores.queries->save(query);
    for (const Uuid &id : journal.dropQueries)
        (void)m_stores.queries->deleteSavedQuery(id);
    for (const Uuid &id : journal.dropFolders)
        (void)m_stores.queries->deleteFolder(id);
    step("queries");

    if (journal.preferences)
        m_stores.catalog.applyPreferences(*journal.preferences);
    step("preferences");
}

} // namespace pelmar
