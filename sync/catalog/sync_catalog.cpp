// The items side of sync.
#include "sync/catalog/sync_catalog.h"

#include <system_error>
#include <utility>

#include "core/library/library_store.h"
#include "core/paths/app_paths.h"
#include "core/query_library/query_library.h"
#include "core/safety/outside_value.h"
#include "core/settings/settings_store.h"
#include "sync/catalog/saved_query_json.h"
#include "sync/ledger/sync_kind.h"

namespace pelmar {

namespace {

// The encoded payload of a record, and whether it differs from the one of the last pass. A
// record equal to the one encoded last costs a comparison; one that differs only where the
// payload does not look (a last-connection date) is encoded again and counts as unchanged.
template <typename Cache, typename Record, typename Encode>
std::pair<const typename Cache::mapped_type &, bool> encodedPayload(Cache &cache, std::uint64_t pass, SyncKind kind,
                                                                    const Record &record, Encode encode)
{
    // `operator[]` makes a slot for an id not met before, and `seen == 0` marks it as new. Callers
    // increment their pass counter before using it, so 0 must stay reserved for that meaning.
    auto &slot = cache[record.id];
    bool changed = slot.seen == 0;
    if (changed) {
        slot.name = SyncKinds::recordName(kind, record.id.text());
    }
    // The whole record is compared before anything is encoded, so an untouched record skips the
    // JSON work.
    if (changed || !(slot.source == record)) {
        slot.source = record;
        std::string payload = compactJSON(encode(record));
        // For a known slot the text decides. A connection whose `lastConnectedAt` alone moved
        // differs from `source`, is encoded without that date, yields the same text and leaves
        // `changed` false. A new slot stays changed whatever its text.
        changed = changed || payload != slot.payload;
        slot.payload = std::move(payload);
    }
    slot.seen = pass;
    // The pair refers to the slot itself and copies nothing. `sharedItems` keeps pointers to these
    // payloads until its map is written, so slots must not move while further records are encoded.
    return {slot, changed};
}

// Forgets the records that were not seen in the last pass, adding their names to `gone`; whether
// there were any.
template <typename Cache> bool forgetUnseen(Cache &cache, std::uint64_t pass, std::vector<std::string> *gone = nullptr)
{
    // A slot is stale when its `seen` is not the current pass, which covers deleted records as
    // well as those the caller chose to skip. The name is saved before the entry goes, since the
    // slot is its only holder here.
    return std::erase_if(cache, [pass, gone](const auto &entry) {
               if (entry.second.seen == pass)
                   return false;
               if (gone)
                   gone->push_back(entry.second.name);
               return true;
           }) > 0;
}

// The names whose values differ between two maps sorted by name, or that only one holds.
void addDifferentNames(const std::map<std::string, std::string> &before, const std::map<std::string, std::string> &after,
                       std::vector<std::string> &names)
{
    // Both maps are walked side by side in one pass, which works only because they share the same
    // sort order. With before {a:1, b:2} and after {b:3, c:4}, `a` is added as left only, `b` as
    // different and `c` as right only.
    auto left = before.begin();
    auto right = after.begin();
    while (left != before.end() || right != after.end()) {
        if (right == after.end() || (left != before.end() && left->first < right->first)) {
            names.push_back((left++)->first);
        } else if (left == before.end() || right->first < left->first) {
            names.push_back((right++)->first);
        } else {
            if (left->second != right->second)
                names.push_back(left->first);
            ++left, ++right;
        }
    }
}

// Bounds of the change log: at most 256 versions and 100,000 names over all of them. A single
// version with more names than that empties the log, and `namesChangedSince` then answers nothing
// for older versions, so the caller has to compare everything.
constexpr std::size_t changeLogVersions = 256;
constexpr std::size_t changeLogNameLimit = 100'000;

} // namespace

SyncCatalog::SyncCatalog(LibraryStore &library, std::shared_ptr<QueryLibrary> queries, SettingsStore &defaults,
                         std::vector<std::string> preferenceKeys, std::filesystem::path iconDirectory)
    : m_library(library), m_queries(std::move(queries)), m_defaults(defaults),
      m_preferenceKeys(std::move(preferenceKeys)), m_iconDirectory(std::move(iconDirectory))
{
}

const std::optional<std::string> &SyncCatalog::libraryReadInPart() const
{
    return m_library.readInPart();
}

void SyncCatalog::settleLibraryReadInPart()
{
    m_library.settleReadInPart();
}

bool SyncCatalog::connectionSyncs(const ConnectionProfile &profile)
{
    return profile.effectiveSyncsWithICloud();
}

// Hands out a full copy of the map, or nothing when `sharedItems` has none to give. Holding the
// copy does not stop a later pass from editing the cached map in place.
std::optional<std::map<std::string, std::string>> SyncCatalog::items() const
{
    auto shared = sharedItems();
    if (!shared)
        return std::nullopt;
    return *shared;
}

// Gathers library records, saved queries and preferences into one map from record name to payload,
// redoing only what changed since the last pass. Null means the items cannot be told now, which is
// different from an empty map: a caller must not read it as everything deleted. Although const,
// the method rewrites `m_cache` and takes no lock of its own, so passes must not overlap.
std::shared_ptr<const SyncCatalog::Items> SyncCatalog::sharedItems() const
{
    if (m_library.waitsForRescueConsent())
        return nullptr;
    const auto *queryItems = this->queryItems();
    if (!queryItems)
        return nullptr;
    // The exchange stands to the left of `||` so that the flag is consumed on the first pass too.
    // If it were skipped there, the next pass would rebuild the map for a change already included.
    const bool queriesChanged = std::exchange(m_cache.queryItemsChanged, false) || !m_cache.items;
    bool changed = queriesChanged;
    // The library's records that changed since the last pass, and those gone.
    std::vector<std::pair<std::string, const std::string *>> edited;
    std::vector<std::string> gone;
    // The library's records are gone through only when it changed since the last pass.
    const bool libraryChanged = !m_cache.items || m_cache.libraryRevision != m_library.revision();
    if (libraryChanged) {
        const std::uint64_t pass = ++m_cache.pass;
        // Records a changed slot as a copied name and a pointer to its payload. The pointers are
        // read further down in this same call, after stale slots are dropped; they stay usable
        // because an edited slot was seen in this pass and is not among those.
        const auto take = [&](const auto &encoded) {
            changed |= encoded.second;
            if (encoded.second)
                edited.emplace_back(encoded.first.name, &encoded.first.payload);
        };
        const auto &heldGuards = m_library.heldGuards();
        for (const ConnectionProfile &stored : m_library.connections()) {
            // A skipped connection keeps its old `seen`, so `forgetUnseen` below reports it as
            // gone and its name leaves the map, just as for a deleted one. `excludedRecordNames`
            // is what tells the two apart.
            if (!connectionSyncs(stored))
                continue;
            // A guard held back here is what the other computers hold: sync sees that one, so that
            // the stricter guard in force here is not sent as an edit.
            const ConnectionProfile *source = &stored;
            ConnectionProfile withHeld;
            // For example, a connection that is read-only here while its held guard says it is not
            // goes out with `isReadOnly` false. The stored profile is left alone; only the copy is
            // altered.
            if (const auto held = heldGuards.find(stored.id); held != heldGuards.end()) {
                withHeld = stored;
                withHeld.isReadOnly = held->second.isReadOnly;
                withHeld.environment = held->second.environment;
                source = &withHeld;
            }
            const ConnectionProfile &profile = *source;
            take(encodedPayload(m_cache.connections, pass, SyncKind::connection, profile, [](const ConnectionProfile &r) {
                     ConnectionProfile copy = r; // this computer's own fields stay out
                     copy.lastConnectedAt.reset();
                     copy.isMonitored = false;
                     return copy.toJson();
                 }));
        }
        for (const SSHHostProfile &host : m_library.hosts()) {
            // The monitoring switch is cleared before encoding, so turning it on or off here
            // changes the record but not its payload.
            take(encodedPayload(m_cache.hosts, pass, SyncKind::host, host, [](const SSHHostProfile &r) {
                     SSHHostProfile copy = r;
                     copy.isMonitored = false;
                     return copy.toJson();
                 }));
        }
        for (const ConnectionGroup &group : m_library.groups()) {
            take(encodedPayload(m_cache.groups, pass, SyncKind::group, group, [](const auto &r) { return r.toJson(); }));
        }
        // `|=` rather than `||` matters in these three lines: a short circuit would skip the
        // cleanup once something had changed, leaving stale slots in the cache and their names out
        // of `gone`.
        changed |= forgetUnseen(m_cache.connections, pass, &gone);
        changed |= forgetUnseen(m_cache.hosts, pass, &gone);
        changed |= forgetUnseen(m_cache.groups, pass, &gone);
        m_cache.libraryRevision = m_library.revision();
    }
    // Preferences are encoded on every pass, outside the library check, because a settings change
    // does not go through the library's revision. The last map serves as the value to compare
    // with.
    auto preferences = preferencesPayload();
    const std::string preferencesName(SyncKinds::preferencesRecordName);
    bool preferencesChanged = !m_cache.items;
    if (m_cache.items) {
        const auto last = m_cache.items->find(preferencesName);
        preferencesChanged = preferences ? last == m_cache.items->end() || last->second != *preferences
                                         : last != m_cache.items->end();
    }
    changed |= preferencesChanged;
    // With no change the same map object is returned and `itemsVersion` stays put, so an equal
    // version means equal items.
    if (!changed)
        return m_cache.items;
    // What this version changed, for the scans that compare only that.
    std::vector<std::string> names = std::exchange(m_cache.queryNamesChanged, {});
    names.insert(names.end(), gone.begin(), gone.end());
    for (const auto &[name, payload] : edited)
        names.push_back(name);
    if (preferencesChanged)
        names.push_back(preferencesName);
    // On the first pass there is no earlier map to differ from, so the version rises but nothing
    // is logged. A scan that asks about an older version gets no list and has to look at all
    // items.
    const bool known = m_cache.items != nullptr;
    ++m_cache.itemsVersion;
    if (!known) {
        m_cache.changeLog.clear();
        m_cache.changeLogNames = 0;
    } else {
        m_cache.changeLogNames += names.size();
        m_cache.changeLog.emplace_back(m_cache.itemsVersion, std::move(names));
        // The oldest versions leave first until both limits hold. The log therefore stays an
        // unbroken run ending at the current version, which `namesChangedSince` relies on.
        while (!m_cache.changeLog.empty() && (m_cache.changeLog.size() > changeLogVersions ||
                                              m_cache.changeLogNames > changeLogNameLimit)) {
            m_cache.changeLogNames -= m_cache.changeLog.front().second.size();
            m_cache.changeLog.pop_front();
        }
    }
    // While the queries are as they were and nobody else holds the last map, it is changed where
    // the library changed instead of copied whole.
    if (!queriesChanged && m_cache.items.use_count() == 1) {
        // A use count of 1 means the cache is the only holder. Anyone still keeping an earlier
        // result forces the rebuild below instead, so a map that was handed out does not change
        // under its holder.
        Items &items = *m_cache.items;
        for (const std::string &name : gone)
            items.erase(name);
        for (const auto &[name, payload] : edited)
            items.insert_or_assign(name, *payload);
        if (preferences)
            items.insert_or_assign(preferencesName, std::move(*preferences));
        else
            items.erase(preferencesName);
        return m_cache.items;
    }
    // The rebuild starts from a copy of the query items and adds every library slot. That is right
    // only because `forgetUnseen` has already removed the slots of records that are gone or no
    // longer sync.
    auto items = std::make_shared<Items>(*queryItems);
    const auto add = [&](const auto &cache) {
        for (const auto &[id, slot] : cache)
            items->insert_or_assign(slot.name, slot.payload);
    };
    add(m_cache.connections);
    add(m_cache.hosts);
    add(m_cache.groups);
    if (preferences)
        (*items)[preferencesName] = std::move(*preferences);
    // The cache and the caller now share this map. If the caller still holds it at the next
    // change, the use count is above 1 and a new map is made.
    m_cache.items = items;
    return items;
}

// Answers from the log as the last `sharedItems` call left it and runs no pass itself. A name
// changed in several versions appears several times. No value means the log cannot tell, while an
// empty list means nothing changed.
std::optional<std::vector<std::string>> SyncCatalog::namesChangedSince(std::uint64_t version) const
{
    if (version == m_cache.itemsVersion)
        return std::vector<std::string>{};
    // The log must reach back to the version right after the caller's. If its oldest entry is 5, a
    // caller at 4 is served, but one at 3 is not, because the names of version 4 have been
    // dropped. A version above the current one is refused as well.
    if (version > m_cache.itemsVersion || m_cache.changeLog.empty() || m_cache.changeLog.front().first > version + 1)
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto &[at, changed] : m_cache.changeLog)
        if (at > version)
            names.insert(names.end(), changed.begin(), changed.end());
    return names;
}

// Returns the cached map of saved queries and folders, read again only when the stamp has moved.
// The pointer leads into the cache, so its contents are replaced by a later call that reads again.
// Null means that one of the two reads failed.
const std::map<std::string, std::string> *SyncCatalog::queryItems() const
{
    // The stamp comes first: a write during the read below leaves a newer stamp for next time.
    const auto stamp = m_queries->changeStamp();
    // A missing stamp does not count as a match, even when the stored one is missing too, so
    // without stamps the queries are read each time.
    if (stamp && m_cache.queryStamp == stamp)
        return &m_cache.queryItems;
    // Cleared before reading, so that a failed read leaves no matching stamp behind and the next
    // call tries again. `m_cache.queryItems` keeps the last good map, which the next successful
    // read is compared with.
    m_cache.queryStamp.reset();
    auto folders = m_queries->folders();
    auto queries = m_queries->savedQueries();
    if (!folders || !queries)
        return nullptr;
    const std::uint64_t pass = ++m_cache.queryPass;
    std::map<std::string, std::string> items;
    for (const SavedQueryFolder &folder : *folders) {
        const auto encoded = encodedPayload(m_cache.folders, pass, SyncKind::folder, folder,
                                            [](const auto &r) { return SavedQueryJson::toJson(r); });
        items[encoded.first.name] = encoded.first.payload;
    }
    for (const SavedQuery &query : *queries) {
        const auto encoded = encodedPayload(m_cache.queries, pass, SyncKind::savedQuery, query,
                                            [](const auto &r) { return SavedQueryJson::toJson(r); });
        items[encoded.first.name] = encoded.first.payload;
    }
    forgetUnseen(m_cache.folders, pass);
    forgetUnseen(m_cache.queries, pass);
    // Changed names pile up until `sharedItems` takes them, so growth of the list, not whether it
    // is empty, shows that this read found a difference. With `|=` a change found earlier is not
    // lost.
    const std::size_t known = m_cache.queryNamesChanged.size();
    addDifferentNames(m_cache.queryItems, items, m_cache.queryNamesChanged);
    m_cache.queryItemsChanged |= m_cache.queryNamesChanged.size() != known;
    m_cache.queryItems = std::move(items);
    m_cache.queryStamp = stamp;
    return &m_cache.queryItems;
}

// Each lookup goes through `items()` and so may run a pass and copies the whole map; for many
// names, fetch the map once. No value can mean either that the items are unavailable or that this
// record is absent.
std::optional<std::string> SyncCatalog::payload(const std::string &recordName) const
{
    auto all = items();
    if (!all)
        return std::nullopt;
    const auto found = all->find(recordName);
    if (found == all->end())
        return std::nullopt;
    return found->second;
}

// Names of the connections present here but kept out of `items()`. Their absence from the map must
// not be taken for a deletion.
std::set<std::string> SyncCatalog::excludedRecordNames() const
{
    std::set<std::string> names;
    for (const ConnectionProfile &profile : m_library.connections())
        if (!connectionSyncs(profile))
            names.insert(SyncKinds::recordName(SyncKind::connection, profile.id.text()));
    return names;
}

// An unknown connection counts as syncing. In `apply` this lets a deletion through for an id the
// library does not hold, while a connection kept out of sync is spared.
bool SyncCatalog::syncs(const Uuid &connectionID) const
{
    const auto profile = m_library.connection(connectionID);
    return !profile || connectionSyncs(*profile);
}

std::optional<std::filesystem::path> SyncCatalog::iconPath(const std::string &recordName) const
{
    const auto parsed = SyncKinds::parse(recordName);
    if (!parsed || parsed->first != SyncKind::connection)
        return std::nullopt;
    const auto id = Uuid::parse(parsed->second);
    if (!id)
        return std::nullopt;
    const auto profile = m_library.connection(*id);
    // The icon name comes from the profile and is joined to the icon folder below, so it has to be
    // a bare file name: one with folder parts could lead outside that folder.
    if (!profile || !profile->icon || !OutsideValue::isPlainFileName(*profile->icon))
        return std::nullopt;
    auto path = m_iconDirectory / *profile->icon;
    std::error_code error;
    // The overload with an error code returns false for a missing or unreadable path instead of
    // throwing, so both cases end as no icon.
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    return path;
}

// Only texts, numbers and booleans are written; a key with no stored value, or one of another
// type, is left out. `applyPreferences` reads a missing key as a removal, so leaving one out is
// itself a message to the receiver.
std::optional<std::string> SyncCatalog::preferencesPayload() const
{
    Json object = Json::object();
    for (const std::string &key : m_preferenceKeys) {
        const auto value = m_defaults.storedValue(key);
        if (value && (value->is_string() || value->is_number() || value->is_boolean()))
            object[key] = *value;
    }
    return compactJSON(object);
}

// Takes received records first and deletions second. Library records are collected and merged in
// one call, while preferences, folders and queries are written as they are met. A record that
// cannot be parsed is skipped without stopping the others. The result names the records to which a
// local value was added because the sender's format lacked it, so what is kept here holds more
// than what was received.
std::set<std::string> SyncCatalog::apply(const std::vector<RemoteItem> &items, const std::vector<std::string> &deletions)
{
    std::vector<ConnectionProfile> connections;
    std::vector<SSHHostProfile> hosts;
    std::vector<ConnectionGroup> groups;
    std::set<std::string> completed;
    for (const RemoteItem &item : items) {
        const auto parsed = SyncKinds::parse(item.recordName);
        if (!parsed)
            continue;
        const SyncKind kind = parsed->first;
        if (kind == SyncKind::preferences) {
            applyPreferences(item.payload);
            continue;
        }
        auto object = parseOutsideJSON(item.payload);
        if (!object)
            continue;
        switch (kind) {
        case SyncKind::connection: {
            auto profile = ConnectionProfile::fromJson(*object);
            if (!profile)
                break;
            const auto local = m_library.connection(profile->id);
            // A connection kept out of sync on this computer is not overwritten by a received
            // copy, just as its deletion is ignored further down.
            if (local && !connectionSyncs(*local))
                break;
            // A sender of an older format knows nothing of the SFTP access: this computer's stays.
            if (item.schema < 1 && !profile->fileAccessID && local && local->fileAccessID) {
                profile->fileAccessID = local->fileAccessID;
                completed.insert(item.recordName);
            }
            // The icon file is put in place before the merge, so it is already there when the
            // library takes the profile that names it.
            if (profile->icon && item.assetPath)
                copyIcon(*item.assetPath, *profile->icon);
            connections.push_back(std::move(*profile));
            break;
        }
        case SyncKind::host: {
            auto host = SSHHostProfile::fromJson(*object);
            if (!host)
                break;
            // Schema 0 with an empty list means the sender may not know the field, so the local
            // accesses are kept and the record is reported as completed. From schema 1 on, an
            // empty list is taken as meant and passed to the merge.
            if (item.schema < 1 && host->fileAccesses.empty())
                if (const auto local = m_library.host(host->id); local && !local->fileAccesses.empty()) {
                    host->fileAccesses = local->fileAccesses;
                    completed.insert(item.recordName);
                }
            hosts.push_back(std::move(*host));
            break;
        }
        case SyncKind::group:
            if (auto group = ConnectionGroup::fromJson(*object))
                groups.push_back(std::move(*group));
            break;
        case SyncKind::folder:
            // The result of saving is dropped on purpose of the loop: one folder that fails to
            // save does not keep the remaining records from being applied.
            if (auto folder = SavedQueryJson::folderFromJson(*object))
                (void)m_queries->saveFolder(*folder);
            break;
        case SyncKind::savedQuery:
            if (auto query = SavedQueryJson::queryFromJson(*object))
                (void)m_queries->save(*query);
            break;
        case SyncKind::preferences: break;
        }
    }
    if (!connections.empty() || !hosts.empty() || !groups.empty())
        for (const Uuid &id : m_library.merge(connections, hosts, groups))
            m_secretsHeldBack.insert(id);

    // Deletions are sorted by kind first, so that the library gets its three sets in one call.
    // Names that do not parse, or whose id is not a UUID, are passed over.
    std::map<SyncKind, std::set<Uuid>> deleted;
    for (const std::string &name : deletions) {
        const auto parsed = SyncKinds::parse(name);
        if (!parsed)
            continue;
        if (const auto id = Uuid::parse(parsed->second))
            deleted[parsed->first].insert(*id);
    }
    std::set<Uuid> connectionIDs;
    for (const Uuid &id : deleted[SyncKind::connection])
        if (syncs(id))
            connectionIDs.insert(id);
    if (!connectionIDs.empty() || !deleted[SyncKind::host].empty() || !deleted[SyncKind::group].empty())
        m_library.applyRemoteDeletions(connectionIDs, deleted[SyncKind::host], deleted[SyncKind::group]);
    // Queries go before folders, so a query deleted together with its folder is already gone when
    // `deleteFolder` runs.
    for (const Uuid &id : deleted[SyncKind::savedQuery])
        (void)m_queries->deleteSavedQuery(id);
    for (const Uuid &id : deleted[SyncKind::folder])
        (void)m_queries->deleteFolder(id);
    return completed;
}

// A text that is not a UUID gives false rather than an error.
bool SyncCatalog::holdsSecretsBack(const std::string &id) const
{
    const auto parsed = Uuid::parse(id);
    return parsed && m_library.holdsSecretsBack(*parsed);
}

// Describes, for each held guard whose connection still exists, which protection in force here is
// stricter than the held one. With read-only and production both stricter, the text reads "la sola
// lettura e la protezione di produzione"; if neither is, it stays empty and the entry is still
// listed.
std::vector<SyncCatalog::GuardHeld> SyncCatalog::guardsHeld() const
{
    std::vector<GuardHeld> out;
    for (const auto &[id, guard] : m_library.heldGuards())
        if (auto connection = m_library.connection(id)) {
            std::string what;
            if (connection->isReadOnly && !guard.isReadOnly)
                what = "la sola lettura";
            if (connection->environment == ConnectionEnvironment::production &&
                guard.environment != ConnectionEnvironment::production)
                what += std::string(what.empty() ? "" : " e ") + "la protezione di produzione";
            out.push_back({id, connection->displayName(), what});
        }
    return out;
}

// An id may belong to a connection, a host or a file access inside a host, tried in that order.
// Ids that do not parse, hold nothing back or match no record add no name, so the result cannot be
// paired with `ids` by position.
std::vector<std::string> SyncCatalog::namesWithSecretsHeldBack(const std::set<std::string> &ids) const
{
    std::vector<std::string> names;
    for (const std::string &text : ids) {
        const auto parsed = Uuid::parse(text);
        if (!parsed || !m_library.holdsSecretsBack(*parsed))
            continue;
        const Uuid &id = *parsed;
        if (auto connection = m_library.connection(id))
            names.push_back(connection->displayName());
        else if (auto host = m_library.host(id))
            names.push_back(host->displayName());
        else
            for (const SSHHostProfile &server : m_library.hosts())
                if (auto access = server.fileAccess(id))
                    names.push_back(server.forFileAccess(access).displayName());
    }
    return names;
}

// Only the keys in `m_preferenceKeys` are touched; others in the payload are ignored. A payload
// that is not a JSON object changes nothing, whereas an empty object removes each listed key that
// has a stored value.
void SyncCatalog::applyPreferences(const std::string &payload)
{
    auto object = parseOutsideJSON(payload);
    if (!object || !object->is_object())
        return;
    for (const std::string &key : m_preferenceKeys) {
        const auto local = m_defaults.storedValue(key);
        const auto received = object->find(key);
        if (received == object->end()) {
            if (local)
                (void)m_defaults.remove(key);
            continue;
        }
        // Only what a sender writes: texts, numbers and switches.
        if (!received->is_string() && !received->is_number() && !received->is_boolean())
            continue;
        // An equal value is not written again, so receiving the same preferences twice causes no
        // second write.
        if (local && *local == *received)
            continue;
        (void)m_defaults.set(key, *received);
    }
}

// Failures end the copy quietly, and `apply` still takes the profile that names the icon.
void SyncCatalog::copyIcon(const std::filesystem::path &source, const std::string &name)
{
    if (!OutsideValue::isPlainFileName(name))
        return;
    if (!AppPaths::createFolder(m_iconDirectory))
        return;
    const auto destination = m_iconDirectory / name;
    std::error_code error;
    // `copy_file` without options fails when the destination exists, so an earlier icon of that
    // name has to go first. Removing a file that is not there sets no error, so a first copy
    // passes the check below.
    std::filesystem::remove(destination, error);
    if (error)
        return;
    std::filesystem::copy_file(source, destination, error);
    // The copy may take over the source's permissions, so they are set to reading and writing by
    // the owner alone.
    if (!error)
        std::filesystem::permissions(destination, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     error);
}

} // namespace pelmar
