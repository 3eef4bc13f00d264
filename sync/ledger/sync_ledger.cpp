// The sync ledger and its file form.
#include "sync/ledger/sync_ledger.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "sync/store/store_encoding.h"

namespace pelmar {

namespace {

using StoreEncoding::base64;
using StoreEncoding::fromBase64;

// Compares the current items with the ledger's entries to list what to save and delete, decides
// how a fetched record meets this computer's version, and turns the ledger into JSON and back. The
// entries are the shared state: the methods that change single ones note the names in
// entryChanges. For a fetched record, resolve comes first and mergeBase takes its answer; both
// must run before store replaces the entry, since they read its synced payloads. The file form is
// written in two ways, by toJson and by fileText, which have to agree, and fromJson reads it.
Json dateJson(Timestamp time)
{
    return time.referenceSeconds();
}

// Integers pass as well as fractions. The date is rounded by syncTime, so a date read from the
// file has the same precision as one made through syncTime. `key` is used only to say in the error
// where the value stood.
Result<Timestamp, JsonError> readDate(const Json &value, const std::string &key)
{
    if (!value.is_number())
        return unexpected(JsonError{JsonError::Kind::wrongType, key, "number"});
    const double seconds = value.get<double>();
    if (!std::isfinite(seconds))
        return unexpected(JsonError{JsonError::Kind::invalidValue, key, {}});
    return syncTime(Timestamp::fromReferenceSeconds(seconds));
}

// A missing key and a null both succeed with an empty optional; only a value that is present and
// is not a Base64 string fails. Callers must therefore test the result first and the optional
// inside it second.
Result<std::optional<std::string>, JsonError> readBytes(const Json &object, const char *key, const std::string &path)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>{};
    if (!found->is_string())
        return unexpected(JsonError{JsonError::Kind::wrongType, path + "." + key, "string"});
    auto bytes = fromBase64(found->get_ref<const std::string &>());
    if (!bytes)
        return unexpected(JsonError{JsonError::Kind::invalidValue, path + "." + key, "Base64"});
    return std::optional<std::string>{std::move(*bytes)};
}

} // namespace

Timestamp syncTime(Timestamp time)
{
    using namespace std::chrono;
    const auto since = time.timePoint().time_since_epoch();
    // round goes to the nearest millisecond, and to the even one from exactly halfway: 1000.5 ms
    // becomes 1000 and 1001.5 ms becomes 1002. Dates before the epoch round the same way, where a
    // plain duration_cast would cut towards zero. Rounding a second time changes nothing.
    const auto rounded = round<milliseconds>(since);
    return Timestamp(Timestamp::TimePoint(duration_cast<Timestamp::Clock::duration>(rounded)));
}

std::string SyncLedger::fingerprint(std::string_view payload)
{
    return StoreEncoding::sha256Hex(payload);
}


// `entry` must be the first entry not less than `name`: either its own entry or the place where it
// belongs. An equal fingerprint leaves the entry and its date alone, a different one updates it
// with `now`, and a missing entry is created with `dated`. `print` points either at `computed` or
// into the cache slot, so the cache must not lose that slot before the end.
std::map<std::string, SyncLedger::Entry>::iterator
SyncLedger::compareItem(std::map<std::string, Entry>::iterator entry, const std::string &name,
                        const std::string &payload, Timestamp dated, Timestamp now, FingerprintCache *cache,
                        Changes &changes)
{
    std::string computed;
    // The payload the cache held before this one, with its digest.
    std::optional<std::pair<std::string, std::string>> last;
    const std::string *print = &computed;
    if (cache) {
        auto &slot = cache->byName[name];
        // An empty digest marks a slot that operator[] has just created. Without this test an item
        // with an empty payload would equal the fresh slot's empty text and be given an empty
        // fingerprint.
        if (slot.second.empty() || slot.first != payload) {
            // Moved out before the slot is overwritten, because the entry may have been made from
            // this payload.
            if (!slot.second.empty())
                last = std::move(slot);
            slot = {payload, fingerprint(payload)};
        }
        print = &slot.second;
    } else {
        computed = fingerprint(payload);
    }
    if (entry != m_entries.end() && entry->first == name) {
        if (entry->second.fingerprint != *print) {
            // The cache can hold a payload the entry was not made from, since store and setEntry
            // change entries without touching the cache. Only when the digests agree is the old
            // payload what the edit started from.
            if (last && last->second == entry->second.fingerprint)
                changes.before.emplace(name, std::move(last->first));
            // The system fields, `synced` and `syncedFrom` stay as they are: they describe the
            // store's copy, and mergeBase later needs them as the start of this edit.
            entry->second.fingerprint = *print;
            entry->second.modifiedAt = now;
            entryChanges.note(name);
            changes.saves.push_back(name);
        }
        return std::next(entry);
    }
    // The hint is the exact place, so no search is needed. The new node goes just before `entry`,
    // so the one after it is the old `entry` again and the caller's walk goes on unbroken.
    // `synced` stays empty, as nothing has been exchanged for this name yet.
    entry = std::next(m_entries.emplace_hint(entry, name, Entry{*print, dated, std::nullopt}));
    entryChanges.note(name);
    changes.saves.push_back(name);
    return entry;
}

SyncLedger::Changes SyncLedger::update(const std::map<std::string, std::string> &items, Timestamp now, bool all,
                                       FingerprintCache *cache)
{
    Changes changes;
    // Names of vanished items may pile up to 1024 beyond the number of items before they are
    // cleared, so most runs skip this pass: with 100 items it first runs at 1125 cached names.
    if (cache && cache->byName.size() > items.size() + 1024)
        std::erase_if(cache->byName, [&](const auto &entry) { return !items.contains(entry.first); });
    // Both maps are sorted by name: one walk over the two finds the new, changed and gone names,
    // and gives both lists in ascending byte order.
    auto entry = m_entries.begin();
    // With entries a, b, d and items b, c, d: a is dropped, b compared, c inserted before d, and d
    // compared. Entries after the last item are left to the final dropGone call.
    for (const auto &[name, payload] : items) {
        // Must come before compareItem: it leaves `entry` at the first name not less than this
        // one, which compareItem relies on.
        dropGone(entry, &name, changes);
        entry = compareItem(entry, name, payload, all ? Timestamp() : now, now, cache, changes);
    }
    dropGone(entry, nullptr, changes);
    return changes;
}

// Moves `entry` forward past each name below `upTo`, or to the end when `upTo` is null, and
// removes those entries unless they are unread. The iterator is passed by reference because
// erasing makes the caller's old one invalid.
void SyncLedger::dropGone(std::map<std::string, Entry>::iterator &entry, const std::string *upTo, Changes &changes)
{
    while (entry != m_entries.end() && (!upTo || entry->first < *upTo)) {
        if (unread.contains(entry->first)) { // not read here: no deletion of the user's
            ++entry;
            continue;
        }
        // The name belongs to the node being erased, so it is noted and copied into the list
        // first.
        entryChanges.note(entry->first);
        changes.deletes.push_back(entry->first);
        entry = m_entries.erase(entry);
    }
}

SyncLedger::Changes SyncLedger::update(const std::map<std::string, std::string> &items, std::vector<std::string> names,
                                       Timestamp now, FingerprintCache *cache)
{
    Changes changes;
    // Sorting gives both result lists the same ascending order as the full comparison; removing
    // repeats saves comparing an item twice.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string &name : names) {
        const auto item = items.find(name);
        // Either the entry itself or the place to insert it, as compareItem expects. It is looked
        // up anew for each name, so the iterator compareItem returns is not needed here.
        auto entry = m_entries.lower_bound(name);
        if (item != items.end()) {
            compareItem(entry, name, item->second, now, now, cache, changes);
            continue;
        }
        // Done even when the name is unread or has no entry, so an item that comes back later is
        // hashed afresh.
        if (cache)
            cache->byName.erase(name);
        if (entry != m_entries.end() && entry->first == name && !unread.contains(name)) {
            entryChanges.note(name);
            changes.deletes.push_back(name);
            m_entries.erase(entry);
        }
    }
    return changes;
}

SyncLedger::Resolution SyncLedger::resolve(const std::string &recordName, std::string_view payload,
                                           const std::optional<std::string> &base) const
{
    // Tested before the fingerprint: the entry of an unread record stays although its item was not
    // read here, so an answer of `same` would leave the item unfilled.
    if (unread.contains(recordName))
        return Resolution::takeRemote;
    const auto found = m_entries.find(recordName);
    if (found == m_entries.end())
        return Resolution::takeRemote;
    // Comes before the pending edit, as equal contents leave nothing to merge even if both sides
    // were edited.
    if (found->second.fingerprint == fingerprint(payload))
        return Resolution::same;
    if (localEdits.contains(recordName))
        return Resolution::keepLocal;
    const Entry &entry = found->second;
    // Say both computers start from P0 and this one lands P1, so `synced` is P1 and `syncedFrom`
    // is P0. A fetched version based on P0 was made beside P1 and is merged; one based on P1
    // already builds on it and is taken. The last test covers an entry whose two payloads are
    // equal: there the fetched version follows the current one.
    if (base && entry.syncedFrom && entry.synced && *base == fingerprint(*entry.syncedFrom) &&
        *base != fingerprint(*entry.synced))
        return Resolution::mergeBeside;
    return Resolution::takeRemote;
}

// The base depends on the case: for mergeBeside it is what the landed version was made from, for
// keepLocal it is the payload last exchanged, which the pending edit started from. The other two
// resolutions merge nothing and get no base, and a caller must also expect none where it is simply
// not known.
std::optional<std::string> SyncLedger::mergeBase(const std::string &recordName, Resolution resolution) const
{
    const auto found = m_entries.find(recordName);
    if (resolution == Resolution::mergeBeside)
        return found == m_entries.end() ? std::nullopt : found->second.syncedFrom;
    if (resolution != Resolution::keepLocal)
        return std::nullopt;
    if (found != m_entries.end() && found->second.synced)
        return found->second.synced;
    // A ledger of an earlier version kept the base of a pending edit apart.
    if (const auto base = editBases.find(recordName); base != editBases.end())
        return base->second;
    return std::nullopt;
}

void SyncLedger::store(const std::string &recordName, const std::optional<std::string> &payload, Timestamp modifiedAt,
                       std::optional<std::string> systemFields, std::optional<std::string> synced)
{
    entryChanges.note(recordName);
    if (!payload) {
        m_entries.erase(recordName);
        return;
    }
    // The whole entry is replaced, so `syncedFrom` becomes empty and mergeBeside cannot arise
    // again until a later version lands. The fingerprint is of the payload held here, while
    // `synced` may differ from it, as after a merge the store has not received yet.
    m_entries[recordName] =
        Entry{fingerprint(*payload), modifiedAt, std::move(systemFields), synced ? std::move(synced) : payload, {}};
}

void SyncLedger::markSynced(const std::string &recordName, const std::string &payload)
{
    const auto found = m_entries.find(recordName);
    // Returning when nothing would change keeps the name out of the next partial write.
    if (found == m_entries.end() || (found->second.synced == payload && !found->second.syncedFrom))
        return;
    found->second.synced = payload;
    // The payload came from the store and is not a version landed from here, so an older
    // `syncedFrom` would make resolve see a version made beside it where there is none.
    found->second.syncedFrom.reset();
    entryChanges.note(recordName);
}

void SyncLedger::landed(const std::string &recordName, const std::string &payload)
{
    const auto found = m_entries.find(recordName);
    // A second confirmation of the same payload must stop here: the exchange below would make
    // `syncedFrom` equal to `synced` and lose the real starting point.
    if (found == m_entries.end() || found->second.synced == payload)
        return;
    // With `synced` at P0, landing P1 leaves `synced` at P1 and `syncedFrom` at P0. On an item's
    // first landing there was no earlier payload, so `syncedFrom` stays empty.
    found->second.syncedFrom = std::exchange(found->second.synced, payload);
    entryChanges.note(recordName);
}

void SyncLedger::setEntry(const std::string &recordName, Entry entry)
{
    entryChanges.note(recordName);
    m_entries.insert_or_assign(recordName, std::move(entry));
}

void SyncLedger::setSystemFields(std::optional<std::string> systemFields, const std::string &recordName)
{
    const auto found = m_entries.find(recordName);
    // An unknown name is ignored and not created, and equal fields are not noted as a change.
    if (found != m_entries.end() && found->second.systemFields != systemFields) {
        found->second.systemFields = std::move(systemFields);
        entryChanges.note(recordName);
    }
}

void SyncLedger::remove(const std::set<std::string> &recordNames)
{
    for (const std::string &name : recordNames)
        if (m_entries.erase(name) > 0)
            entryChanges.note(name);
}

// Fingerprints, dates and synced payloads are kept, so the next update does not take unchanged
// items for new ones. The fresh EntryChanges has no lineage, and note() records nothing until it
// is given one.
void SyncLedger::reset()
{
    engineState.reset();
    for (auto &[name, entry] : m_entries)
        entry.systemFields.reset();
    entryChanges = EntryChanges(); // every entry changed: the next write is whole
}

// Optional parts are left out and not written as null. fileText writes these same members by hand,
// so a new field has to be added there, in its sorted place, and in fromJson as well.
Json SyncLedger::entryJson(const Entry &entry)
{
    Json item = {{"fingerprint", entry.fingerprint}, {"modifiedAt", dateJson(entry.modifiedAt)}};
    if (entry.systemFields)
        item["systemFields"] = base64(*entry.systemFields);
    if (entry.synced)
        item["synced"] = *entry.synced;
    if (entry.syncedFrom)
        item["syncedFrom"] = *entry.syncedFrom;
    return item;
}

Json SyncLedger::toJson() const
{
    Json object = partsJson();
    Json list = Json::object();
    for (const auto &[name, entry] : m_entries)
        list[name] = entryJson(entry);
    object["entries"] = std::move(list);
    return object;
}

// Empty parts are omitted; fromJson leaves a part without its key empty, so nothing is lost by
// that.
Json SyncLedger::partsJson() const
{
    Json object = Json::object();
    if (engineState)
        object["engineState"] = base64(*engineState);
    if (environment)
        object["environment"] = *environment;
    for (const auto &[key, names] : {std::pair{"pendingSaves", &pendingSaves}, std::pair{"pendingDeletions", &pendingDeletions},
                                     std::pair{"heldBack", &heldBack}})
        if (!names->empty())
            object[key] = Json(*names);
    if (!editBases.empty())
        object["editBases"] = Json(editBases);
    if (!unread.empty())
        object["unread"] = Json(unread);
    if (unreadReason)
        object["unreadReason"] = *unreadReason;
    if (!waitingForNewer.empty()) {
        Json files = Json::array();
        for (const Skip &file : waitingForNewer)
            files.push_back({{"path", file.path}, {"reason", file.reason}});
        object["waitingForNewer"] = std::move(files);
    }
    if (!localEdits.empty()) {
        Json edits = Json::object();
        for (const auto &[name, at] : localEdits)
            edits[name] = dateJson(at);
        object["localEdits"] = std::move(edits);
    }
    if (!skipped.empty()) {
        Json files = Json::array();
        for (const Skip &skip : skipped)
            files.push_back({{"path", skip.path}, {"reason", skip.reason}});
        object["skipped"] = std::move(files);
    }
    if (!refused.empty()) {
        Json refusals = Json::object();
        for (const auto &[name, refusal] : refused)
            refusals[name] = {{"reason", refusal.reason}, {"modifiedAt", dateJson(refusal.modifiedAt)}};
        object["refused"] = std::move(refusals);
    }
    return object;
}

namespace {

// `text` as a JSON string, as the document's compact form writes it: plain ASCII as it stands,
// anything that needs an escape or a check of its encoding through the JSON library.
void appendJSONString(std::string &out, std::string_view text)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative there. They go
    // through the library along with control characters, quotes and backslashes.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
        out += compactJSON(Json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// The members of a compact JSON object's text, without its braces.
void appendMembers(std::string &out, const Json &object)
{
    if (object.empty())
        return;
    const std::string text = compactJSON(object);
    // Cuts the first and last character: {"a":1} has 7 characters, and the 5 from position 1 are
    // "a":1.
    out.append(text, 1, text.size() - 2);
}

} // namespace

std::string SyncLedger::fileText() const
{
    // The entries are most of the file and written here; every other part as the document writes
    // it, before and after "entries" as the document's sorted keys place them.
    Json parts = partsJson(), before = Json::object(), after = Json::object();
    // "editBases" and "engineState" sort before "entries"; "environment", "localEdits" and the
    // remaining parts sort after it. A new part finds its side through this comparison.
    for (auto &[key, value] : parts.items())
        (key < "entries" ? before : after)[key] = std::move(value);
    std::string out;
    // Only an estimate to avoid repeated growth, 160,064 bytes for 1000 entries; longer payloads
    // still make the string grow.
    out.reserve(m_entries.size() * 160 + 64);
    out += '{';
    appendMembers(out, before);
    // "entries" is written even when it is empty, so a comma here always has a member after it.
    if (!before.empty())
        out += ',';
    out += "\"entries\":{";
    bool first = true;
    for (const auto &[name, entry] : m_entries) {
        if (!std::exchange(first, false))
            out += ',';
        appendJSONString(out, name);
        out += ":{\"fingerprint\":";
        appendJSONString(out, entry.fingerprint);
        out += ",\"modifiedAt\":";
        // Goes through the JSON library so that the number gets the same digits as in toJson.
        out += compactJSON(dateJson(entry.modifiedAt));
        // In the sorted order of the keys: "synced" < "syncedFrom" < "systemFields".
        if (entry.synced) {
            out += ",\"synced\":";
            appendJSONString(out, *entry.synced);
        }
        if (entry.syncedFrom) {
            out += ",\"syncedFrom\":";
            appendJSONString(out, *entry.syncedFrom);
        }
        if (entry.systemFields) {
            out += ",\"systemFields\":\"";
            StoreEncoding::appendBase64(out, *entry.systemFields); // Base64 needs no escape
            out += '"';
        }
        out += '}';
    }
    out += '}';
    if (!after.empty())
        out += ',';
    appendMembers(out, after);
    out += '}';
    return out;
}

// Strict about what the ledger cannot do without: a fault in an entry's fingerprint, date or
// system fields, or in the engine state, fails the whole read. In the other parts a value of the
// wrong type is skipped and the rest is still read.
Result<SyncLedger, JsonError> SyncLedger::fromJson(const Json &object)
{
    if (!object.is_object())
        return unexpected(JsonError{JsonError::Kind::notAnObject, {}, {}});
    // A missing or null "entries" is an error, while an empty object is a valid ledger without
    // entries.
    const auto list = object.find("entries");
    if (list == object.end() || list->is_null())
        return unexpected(JsonError{JsonError::Kind::missingKey, "entries", {}});
    if (!list->is_object())
        return unexpected(JsonError{JsonError::Kind::wrongType, "entries", "object"});
    SyncLedger ledger;
    for (const auto &[name, item] : list->items()) {
        const std::string path = "entries." + name;
        if (!item.is_object())
            return unexpected(JsonError{JsonError::Kind::notAnObject, path, {}});
        const auto print = item.find("fingerprint");
        if (print == item.end() || !print->is_string())
            return unexpected(JsonError{JsonError::Kind::missingKey, path + ".fingerprint", {}});
        const auto date = item.find("modifiedAt");
        if (date == item.end())
            return unexpected(JsonError{JsonError::Kind::missingKey, path + ".modifiedAt", {}});
        auto modifiedAt = readDate(*date, path + ".modifiedAt");
        if (!modifiedAt)
            return unexpected(modifiedAt.error());
        auto fields = readBytes(item, "systemFields", path);
        if (!fields)
            return unexpected(fields.error());
        // The synced payloads are this program's own addition: one of another type is dropped.
        const auto text = [&item](const char *key) -> std::optional<std::string> {
            const auto found = item.find(key);
            return found != item.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
        };
        // Put straight into the map without a note: a ledger just read has no lineage yet.
        ledger.m_entries.emplace(name, Entry{print->get<std::string>(), *modifiedAt, std::move(*fields), text("synced"),
                                             text("syncedFrom")});
    }
    auto state = readBytes(object, "engineState", "");
    if (!state)
        return unexpected(state.error());
    ledger.engineState = std::move(*state);
    if (const auto env = object.find("environment"); env != object.end() && env->is_string())
        ledger.environment = env->get<std::string>();
    if (const auto reason = object.find("unreadReason"); reason != object.end() && reason->is_string())
        ledger.unreadReason = reason->get<std::string>();
    for (const auto &[key, names] :
         {std::pair{"pendingSaves", &ledger.pendingSaves}, std::pair{"pendingDeletions", &ledger.pendingDeletions},
          std::pair{"heldBack", &ledger.heldBack}, std::pair{"unread", &ledger.unread}})
        if (const auto list = object.find(key); list != object.end() && list->is_array())
            for (const auto &name : *list)
                if (name.is_string())
                    names->insert(name.get<std::string>());
    // The refusals are this program's own addition: a damaged list is dropped, never the ledger.
    if (const auto refusals = object.find("refused"); refusals != object.end() && refusals->is_object())
        for (const auto &[name, item] : refusals->items()) {
            if (!item.is_object() || !item.contains("reason") || !item["reason"].is_string())
                continue;
            // A missing or unreadable date falls back to a default Timestamp, so the refusal and
            // its reason are still kept.
            auto date = item.contains("modifiedAt") ? readDate(item["modifiedAt"], name) : Timestamp();
            ledger.refused[name] = Refusal{item["reason"].get<std::string>(), date ? *date : Timestamp()};
        }
    // Has to be read before "editBases", which are accepted only for names found in `localEdits`.
    // An edit whose date cannot be read is left out, and its base with it.
    if (const auto edits = object.find("localEdits"); edits != object.end() && edits->is_object())
        for (const auto &[name, at] : edits->items())
            if (auto date = readDate(at, name))
                ledger.localEdits[name] = *date;
    if (const auto bases = object.find("editBases"); bases != object.end() && bases->is_object())
        for (const auto &[name, base] : bases->items())
            if (base.is_string() && ledger.localEdits.contains(name))
                ledger.editBases[name] = base.get<std::string>();
    // Both lists have the same form and keep the order of the file; an element without a text for
    // both path and reason is passed over.
    for (const auto &[key, list] :
         {std::pair{"skipped", &ledger.skipped}, std::pair{"waitingForNewer", &ledger.waitingForNewer}})
        if (const auto files = object.find(key); files != object.end() && files->is_array())
            for (const auto &file : *files)
                if (file.is_object() && file.contains("path") && file["path"].is_string() && file.contains("reason") &&
                    file["reason"].is_string())
                    list->push_back({file["path"].get<std::string>(), file["reason"].get<std::string>()});
    return ledger;
}

} // namespace pelmar
