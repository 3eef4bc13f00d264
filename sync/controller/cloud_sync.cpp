// The sync controller: start and stop, the scan and the batches, the engine's events and the
// applying of fetched records.
#include "sync/controller/cloud_sync.h"

#include <algorithm>
#include <thread>

#include "core/base/openssl_library.h"
#include "core/paths/app_paths.h"
#include "sync/catalog/sync_catalog.h"
#include "sync/ledger/sync_kind.h"
#include "sync/records/field_merge.h"
#include "sync/records/record_check.h"
#include "sync/records/record_codec.h"

namespace pelmar {

// What the engine's delegate and the start's worker reach the controller through: it goes with
// the controller, so late calls find nothing.
struct CloudSync::Alive {
    CloudSync *self;
};

namespace {

using Change = PendingRecordZoneChange;

const std::string noStoreText = "Scegli nelle impostazioni dove tenere i dati sincronizzati.";
const std::string unreachableText = "Il luogo dei dati sincronizzati non è raggiungibile ora.";
const std::string signedOutText = "Il luogo dei dati sincronizzati non contiene più i dati di Pelmar.";
const std::string zoneDeletedText =
    "I dati di Pelmar nel luogo della sincronizzazione sono stati eliminati: sincronizzazione disattivata. "
    "I dati su questo computer restano.";
const std::string otherAccountText =
    "Il luogo della sincronizzazione contiene ora i dati di un altro account: sincronizzazione disattivata, "
    "nulla di questo computer vi è stato scritto. Riattivandola, si sceglie che cosa unire.";
const std::string quotaText = "Spazio esaurito nel luogo della sincronizzazione: le modifiche restano su questo "
                              "computer.";
const std::string unreadableRecordText = "Il record non è nel formato di Pelmar.";
constexpr std::size_t skippedFilesLimit = 1000;
const std::string heldBackText = "un altro computer ne ha cambiato l'indirizzo o la protezione TLS: la password "
                                 "salvata è trattenuta e sarà chiesta alla prossima connessione.";

Change save(const std::string &name)
{
    return {Change::Kind::saveRecord, RecordCodec::recordID(name)};
}

Change deletion(const std::string &name)
{
    return {Change::Kind::deleteRecord, RecordCodec::recordID(name)};
}

std::optional<std::string> accountReason(CloudAccountStatus status)
{
    switch (status) {
    case CloudAccountStatus::available: return std::nullopt;
    case CloudAccountStatus::noAccount: return noStoreText;
    case CloudAccountStatus::temporarilyUnavailable:
    case CloudAccountStatus::couldNotDetermine:
    case CloudAccountStatus::restricted: return unreachableText;
    }
    return unreachableText;
}

std::string errorText(const CloudError &error)
{
    return errorMessage(error.text());
}

// The engine's partner: every call goes to the owner's thread, in the order the engine made it.
class EngineBridge : public SyncEngineDelegate {
public:
    EngineBridge(std::weak_ptr<CloudSync::Alive> owner, CloudSync::Post post)
        : m_owner(std::move(owner)), m_post(std::move(post))
    {
    }

    void handleEvent(const SyncEngineEvent &event, SyncEngine &engine) override
    {
        m_post(std::chrono::milliseconds(0), [owner = m_owner, event, id = engine.id()] {
            if (auto alive = owner.lock())
                alive->self->handle(event, id);
        });
    }

    void nextRecordZoneChangeBatch(const SendChangesContext &context, SyncEngine &engine, BatchReply reply) override
    {
        m_post(std::chrono::milliseconds(0), [owner = m_owner, context, id = engine.id(), reply] {
            auto alive = owner.lock();
            reply(alive ? alive->self->nextRecordZoneChangeBatch(context, id) : std::nullopt);
        });
    }

private:
    std::weak_ptr<CloudSync::Alive> m_owner;
    CloudSync::Post m_post;
};

} // namespace

CloudSync::CloudSync(SyncCatalog &catalog, std::filesystem::path ledgerFile, StoreSource source, Post post,
                     SyncEngineTiming timing)
    : m_catalog(catalog), m_ledgerFile(std::move(ledgerFile)), m_source(std::move(source)), m_post(std::move(post)),
      m_timing(timing), m_alive(std::make_shared<Alive>(Alive{this}))
{
    if (auto loaded = m_ledgerFile.read(); loaded && loaded->environment)
        m_ledger = std::move(*loaded);
    m_identity = m_ledger.environment.value_or("");
    if (const std::set<std::string> gone = excludedEntries(); !gone.empty()) {
        m_ledger.remove(gone);
        saveLedger();
    }
    holdUnreadLibrary();
}

void CloudSync::holdUnreadLibrary()
{
    const std::optional<std::string> &reason = m_catalog.libraryReadInPart();
    if (!reason)
        return;
    if (!m_ledger.environment) { // nothing synced yet: nothing of elsewhere to keep
        m_catalog.settleLibraryReadInPart();
        return;
    }
    const auto items = m_catalog.sharedItems();
    if (!items)
        return; // asked again at the next scan
    std::size_t held = 0;
    for (const auto &[name, entry] : m_ledger.entries()) {
        const auto kind = SyncKinds::parse(name);
        if (!kind || items->contains(name) ||
            (kind->first != SyncKind::connection && kind->first != SyncKind::host && kind->first != SyncKind::group))
            continue;
        held += m_ledger.unread.insert(name).second ? 1 : 0;
    }
    if (!m_ledger.unread.empty())
        m_ledger.unreadReason =
            *reason + " " +
            (m_ledger.unread.size() == 1
                 ? std::string("Un elemento sincronizzato non è nella libreria")
                 : std::to_string(m_ledger.unread.size()) + " elementi sincronizzati non sono nella libreria") +
            ": la sincronizzazione non li elimina dagli altri computer finché non scegli se riprenderli o "
            "eliminarli.";
    m_catalog.settleLibraryReadInPart();
    if (held > 0) {
        saveLedger();
        changed();
    }
}

void CloudSync::forgetUnread()
{
    if (m_ledger.unread.empty() && !m_ledger.unreadReason)
        return;
    // The next scan compares them again: their deletions go out.
    m_appliedNames.insert(m_ledger.unread.begin(), m_ledger.unread.end());
    m_ledger.unread.clear();
    m_ledger.unreadReason.reset();
    saveLedger();
    changed();
    scan(false);
}

void CloudSync::restoreUnread(std::function<void()> done)
{
    if (!m_engine || !m_store || m_ledger.unread.empty()) {
        if (done)
            done();
        return;
    }
    std::vector<CloudRecordID> ids;
    for (const std::string &name : m_ledger.unread)
        ids.push_back(RecordCodec::recordID(name));
    // The store may be a server: read off the owner's thread, each record once, with the engine's
    // own bound on every request.
    std::thread([store = m_store, ids = std::move(ids), owner = std::weak_ptr<Alive>(m_alive), post = m_post,
                 done = std::move(done)] {
        std::vector<CloudRecord> records;
        std::vector<CloudRecordID> gone;
        std::optional<std::string> problem;
        for (const CloudRecordID &id : ids) {
            auto read = store->fetchRecord(id);
            if (!read) {
                problem = errorText(read.error());
                break;
            }
            if (*read)
                records.push_back(std::move(**read));
            else
                gone.push_back(id);
        }
        post(std::chrono::milliseconds(0),
             [owner, records = std::move(records), gone = std::move(gone), problem, done] {
                 if (auto alive = owner.lock())
                     alive->self->finishRestore(records, gone, problem);
                 if (done)
                     done();
             });
    }).detach();
}

void CloudSync::finishRestore(std::vector<CloudRecord> records, std::vector<CloudRecordID> gone,
                              std::optional<std::string> problem)
{
    if (problem)
        assign(m_lastError, problem);
    apply(records, gone);
    if (m_ledger.unread.empty() && m_ledger.unreadReason) {
        m_ledger.unreadReason.reset();
        saveLedger();
    }
    changed();
}

CloudSync::~CloudSync()
{
    onStateChanged = nullptr;
    forgetMerge();
    m_alive.reset();
    m_engine.reset();
}

std::set<std::string> CloudSync::excludedEntries() const
{
    std::set<std::string> names;
    for (const std::string &name : m_catalog.excludedRecordNames())
        if (m_ledger.entries().contains(name))
            names.insert(name);
    return names;
}

void CloudSync::forgetLedger()
{
    std::set<std::string> heldBack = std::move(m_ledger.heldBack);
    m_ledger = SyncLedger();
    m_ledger.heldBack = std::move(heldBack);
}

void CloudSync::startFirstSync(const CloudSyncStore &store)
{
    startEngine(store, std::nullopt);
    scan(true);
    queueAll();
}

void CloudSync::closeLedger()
{
    m_ledgerFile.fold(m_ledger);
}

std::vector<CloudSync::Problem> CloudSync::problems() const
{
    std::vector<Problem> list;
    if (m_ledger.unreadReason)
        list.push_back({"library.json", *m_ledger.unreadReason});
    for (const auto &[name, refusal] : m_ledger.refused)
        list.push_back({name, refusal.reason});
    for (const SyncLedger::Skip &file : m_ledger.skipped)
        list.push_back({file.path, file.reason});
    for (const std::string &name : m_catalog.namesWithSecretsHeldBack(m_ledger.heldBack))
        list.push_back({name, heldBackText});
    for (const SyncCatalog::GuardHeld &held : m_catalog.guardsHeld())
        list.push_back({held.name, "un altro computer ne ha tolto " + held.taken +
                                       ": resta in vigore qui finché non accetti il cambiamento."});
    const auto newerText = [](const std::string &reason, const std::string &later) {
        return "è in un formato di una versione più recente di Pelmar (" + reason +
               "): ciò che contiene non è applicato e " + later + ". Aggiorna Pelmar su questo computer.";
    };
    const std::string laterFiles = "i file successivi dello stesso computer aspettano";
    // Noted at an earlier run, before this run's first look at the store.
    for (const SyncLedger::Skip &file : m_ledger.waitingForNewer)
        if (std::none_of(m_waiting.begin(), m_waiting.end(),
                         [&](const CloudWaitingOperations &device) { return device.missingPath == file.path; }))
            list.push_back({file.path, newerText(file.reason, laterFiles)});
    for (const CloudWaitingOperations &device : m_waiting) {
        const std::string later =
            device.waiting == 0   ? laterFiles
            : device.waiting == 1 ? std::string("1 file successivo dello stesso computer aspetta")
                                  : std::to_string(device.waiting) + " file successivi dello stesso computer aspettano";
        if (device.laterFormat)
            list.push_back({device.missingPath, newerText(device.reason, later)});
        else if (device.reason.empty())
            list.push_back({device.missingPath, "non è arrivato: " + later +
                                                    " che arrivi. Controlla il programma che sincronizza la cartella."});
        else
            list.push_back({device.missingPath, "non si legge ancora (" + device.reason +
                                                    "): viene riletto a ogni sincronizzazione e " + later + "."});
    }
    return list;
}

template <typename T> void CloudSync::assign(T &member, T value)
{
    if (member == value)
        return;
    member = std::move(value);
    changed();
}

void CloudSync::changed()
{
    if (onStateChanged)
        onStateChanged();
}

void CloudSync::start()
{
    if (isRunning() || m_starting || m_pendingMerge)
        return;
    auto source = m_source ? m_source() : Result<CloudSyncStore, std::string>(CloudSyncStore{});
    if (!source) {
        assign(m_unavailableReason, std::optional<std::string>(source.error()));
        return;
    }
    if (!source->store) {
        assign(m_unavailableReason, std::optional<std::string>(noStoreText));
        return;
    }
    // The ledger's fingerprints and the store's digests and identities are OpenSSL's.
    if (auto openssl = openSsl(); !openssl) {
        assign(m_unavailableReason, std::optional<std::string>(openssl.error()));
        return;
    }
    m_scannedVersion.reset();
    const bool firstUse = m_ledger.environment != source->identity;
    // A ledger kept for another place knows nothing of this one.
    if (m_ledger.environment && *m_ledger.environment != source->identity)
        forgetLedger();
    m_identity = source->identity;
    resumeMerge();
    m_starting = true;
    const std::uint64_t generation = ++m_startGeneration;
    changed();
    // The account check reads the store, which may be a server: never on the owner's thread.
    std::thread([store = *source, owner = std::weak_ptr<Alive>(m_alive), post = m_post, generation, firstUse] {
        const std::optional<std::string> problem = store.prepare ? store.prepare(firstUse) : std::nullopt;
        const CloudAccountStatus status =
            problem ? CloudAccountStatus::temporarilyUnavailable : store.store->accountStatus();
        post(std::chrono::milliseconds(0), [owner, store, status, problem, generation] {
            if (auto alive = owner.lock())
                alive->self->finishStart(generation, status, problem, store);
        });
    }).detach();
}

void CloudSync::finishStart(std::uint64_t generation, CloudAccountStatus status, std::optional<std::string> problem,
                            CloudSyncStore store)
{
    if (!m_starting || generation != m_startGeneration)
        return;
    assign(m_unavailableReason, problem ? problem : accountReason(status));
    std::optional<SyncEngineStateSerialization> state;
    if (m_ledger.engineState)
        if (auto json = parseJSON(*m_ledger.engineState); json && json->is_object())
            state = SyncEngineStateSerialization{*m_ledger.engineState};
    if (state) {
        startEngine(store, state);
        requeueSaved();
        scan(false);
    } else if (!m_ledger.entries().empty()) {
        // Entries without the engine's state (the ledger a first merge left, one cut short and
        // finished at this start included): what the store already holds as it is here is not
        // sent again.
        startEngine(store, std::nullopt);
        requeueSaved();
        scan(false);
        queueAll(false);
    } else {
        const auto items = m_catalog.sharedItems();
        const bool hasData = items && items->size() > 1;
        if (hasData && !m_unavailableReason && merging) {
            readZoneForMerge(generation, std::move(store));
            return;
        }
        // A computer with data waits for a usable store before anything is written into it.
        if (!(hasData && m_unavailableReason))
            startFirstSync(store);
    }
    m_starting = false;
    changed();
}

void CloudSync::requeueSaved()
{
    std::vector<Change> queued;
    for (const std::string &name : m_ledger.pendingSaves)
        if (m_ledger.entries().contains(name))
            queued.push_back(save(name));
    for (const std::string &name : m_ledger.pendingDeletions)
        if (!m_ledger.entries().contains(name))
            queued.push_back(deletion(name));
    m_engine->state().add(queued);
}

void CloudSync::startEngine(const CloudSyncStore &store, std::optional<SyncEngineStateSerialization> state)
{
    SyncEngineConfiguration configuration;
    configuration.store = store.store;
    configuration.state = std::move(state);
    configuration.delegate = std::make_shared<EngineBridge>(m_alive, m_post);
    configuration.automaticallySync = true;
    configuration.timing = m_timing;
    m_engine = std::make_unique<SyncEngine>(std::move(configuration));
    m_store = store.store;
    forgetFetch();
    m_lastError.reset();
    changed();
}

void CloudSync::stop()
{
    if (m_zoneReadStop)
        *m_zoneReadStop = true;
    forgetMerge();
    m_starting = false;
    ++m_startGeneration;
    ++m_scanGeneration;
    m_engine.reset();
    m_store.reset();
    forgetFetch();
    m_waiting.clear();
    m_syncing = false;
    closeLedger();
    changed();
}

void CloudSync::localChanged()
{
    if (!isRunning())
        return;
    const std::uint64_t generation = ++m_scanGeneration;
    m_post(std::chrono::seconds(1), [owner = std::weak_ptr<Alive>(m_alive), generation] {
        if (auto alive = owner.lock(); alive && alive->self->m_scanGeneration == generation)
            alive->self->scan(false);
    });
}

void CloudSync::syncIfStale(std::chrono::seconds after)
{
    if (!isRunning() || m_syncing)
        return;
    if (m_lastSync && Timestamp::now().timePoint() - m_lastSync->timePoint() <= after)
        return;
    syncNow();
}

void CloudSync::syncNow(std::function<void()> done)
{
    if (!m_engine) {
        if (done)
            done();
        return;
    }
    scan(false);
    const std::uint64_t id = m_engine->id();
    const auto owner = std::weak_ptr<Alive>(m_alive);
    const Post post = m_post;
    // Each step continues on the owner's thread, and only while the same engine runs.
    const auto current = [owner, id]() -> CloudSync * {
        auto alive = owner.lock();
        if (!alive || !alive->self->m_engine || alive->self->m_engine->id() != id)
            return nullptr;
        return alive->self;
    };
    m_engine->fetchChanges({}, [current, post, done](std::optional<CloudError> error) {
        post(std::chrono::milliseconds(0), [current, post, done, error] {
            CloudSync *self = current();
            if (!self || error) {
                if (self)
                    self->report(*error);
                if (done)
                    done();
                return;
            }
            self->m_engine->sendChanges({}, [current, post, done](std::optional<CloudError> sent) {
                post(std::chrono::milliseconds(0), [current, done, sent] {
                    if (CloudSync *self = current()) {
                        if (sent)
                            self->report(*sent);
                        else
                            self->assign(self->m_lastSync, std::optional<Timestamp>(Timestamp::now()));
                    }
                    if (done)
                        done();
                });
            });
        });
    });
}

void CloudSync::report(const CloudError &error)
{
    using Code = CloudError::Code;
    if (error.code == Code::networkUnavailable || error.code == Code::networkFailure ||
        error.code == Code::operationCancelled)
        return;
    assign(m_lastError, std::optional<std::string>(errorText(error)));
}

namespace {

// Makes `names` hold exactly `wanted`, touching only what differs: a send that lands a batch
// takes a few hundred names out of many thousands.
void keepExactly(std::set<std::string> &names, std::vector<std::string> wanted)
{
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    auto kept = names.begin();
    for (std::string &name : wanted) {
        while (kept != names.end() && *kept < name)
            kept = names.erase(kept);
        if (kept != names.end() && *kept == name)
            ++kept;
        else
            names.insert(kept, std::move(name));
    }
    names.erase(kept, names.end());
}

} // namespace

void CloudSync::saveLedger()
{
    if (!m_identity.empty())
        m_ledger.environment = m_identity;
    // The engine's saved state reaches the ledger later, by its event: the changes queued since
    // go in by name, so that a crash before that event does not leave them counted as sent.
    if (m_engine) {
        std::vector<std::string> saves, deletions;
        for (Change &change : m_engine->state().pendingRecordZoneChanges())
            (change.kind == Change::Kind::saveRecord ? saves : deletions).push_back(std::move(change.id.name));
        keepExactly(m_ledger.pendingSaves, std::move(saves));
        keepExactly(m_ledger.pendingDeletions, std::move(deletions));
    }
    // The ledger holds the store's change tags: it stays the owner's, like the store's files.
    m_ledgerFile.save(m_ledger);
}

void CloudSync::scan(bool all)
{
    if (!m_engine)
        return;
    holdUnreadLibrary();
    SyncEngineState &state = m_engine->state();
    if (const std::set<std::string> excluded = excludedEntries(); !excluded.empty()) {
        m_ledger.remove(excluded);
        std::vector<Change> dropped;
        for (const std::string &name : excluded) {
            dropped.push_back(save(name));
            dropped.push_back(deletion(name));
            m_ledger.settleEdit(name);
        }
        state.remove(dropped);
    }
    const auto items = m_catalog.sharedItems();
    if (!items)
        return;
    // The items the last scan compared, against the entries it left: nothing to find.
    const std::uint64_t version = m_catalog.itemsVersion();
    if (!all && m_scannedVersion == version && m_appliedNames.empty())
        return;
    const Timestamp now = syncTime(clock ? clock() : Timestamp::now());
    // Only the items changed since the last scan, while the catalog still knows which, and the
    // entries an apply set since.
    std::optional<std::vector<std::string>> names;
    if (!all && m_scannedVersion)
        names = m_catalog.namesChangedSince(*m_scannedVersion);
    if (names)
        names->insert(names->end(), m_appliedNames.begin(), m_appliedNames.end());
    const auto changes = names ? m_ledger.update(*items, std::move(*names), now, &m_prints)
                               : m_ledger.update(*items, now, all, &m_prints);
    m_scannedVersion = version;
    m_appliedNames.clear();
    if (changes.saves.empty() && changes.deletes.empty())
        return;
    std::vector<Change> stale, queued;
    for (const std::string &name : changes.saves)
        stale.push_back(deletion(name));
    for (const std::string &name : changes.deletes)
        stale.push_back(save(name));
    for (const std::string &name : changes.saves) {
        queued.push_back(save(name));
        if (all)
            continue;
        // An edit goes on from the version the last one started from; a first one from the
        // version this computer had, where it is known.
        if (!m_ledger.localEdits.contains(name)) {
            if (const auto before = changes.before.find(name); before != changes.before.end())
                m_ledger.editBases.insert_or_assign(name, before->second);
            else
                m_ledger.editBases.erase(name);
        }
        m_ledger.localEdits.insert_or_assign(name, now);
    }
    for (const std::string &name : changes.deletes) {
        queued.push_back(deletion(name));
        m_ledger.settleEdit(name);
    }
    state.remove(stale);
    state.add(queued);
    saveLedger();
}

void CloudSync::queueAll(bool landedToo)
{
    if (!m_engine)
        return;
    m_engine->state().add(std::vector<PendingDatabaseChange>{{PendingDatabaseChange::Kind::saveZone, RecordCodec::zoneID()}});
    std::vector<Change> saves;
    for (const auto &[name, entry] : m_ledger.entries())
        if (landedToo || !entry.systemFields || m_ledger.localEdits.contains(name))
            saves.push_back(save(name));
    m_engine->state().add(saves);
}

std::optional<RecordZoneChangeBatch> CloudSync::nextRecordZoneChangeBatch(const SendChangesContext &context,
                                                                         std::uint64_t engineID)
{
    if (!m_engine || m_engine->id() != engineID)
        return std::nullopt;
    SyncEngineState &state = m_engine->state();
    std::vector<Change> pending;
    for (const Change &change : state.pendingRecordZoneChanges())
        if (context.scope.contains(change))
            pending.push_back(change);
    if (pending.empty())
        return std::nullopt;
    const auto items = m_catalog.sharedItems();
    if (!items)
        return std::nullopt;
    RecordZoneChangeBatch batch;
    std::vector<Change> dropped;
    for (const Change &change : pending) {
        if (batch.recordsToSave.size() + batch.recordIDsToDelete.size() >= maxBatchSize)
            break;
        if (change.kind == Change::Kind::deleteRecord) {
            batch.recordIDsToDelete.push_back(change.id);
            continue;
        }
        const std::string &name = change.id.name;
        const auto item = items->find(name);
        const auto entry = m_ledger.entries().find(name);
        std::optional<CloudRecord> record;
        if (item != items->end() && entry != m_ledger.entries().end())
            record = RecordCodec::record(
                name, item->second, entry->second.modifiedAt, m_catalog.iconPath(name), entry->second.systemFields,
                entry->second.synced ? std::optional(SyncLedger::fingerprint(*entry->second.synced)) : std::nullopt);
        if (record)
            batch.recordsToSave.push_back(std::move(*record));
        else
            dropped.push_back(change);
    }
    state.remove(dropped);
    if (batch.recordsToSave.empty() && batch.recordIDsToDelete.empty())
        return std::nullopt;
    return batch;
}

void CloudSync::handle(const SyncEngineEvent &event, std::uint64_t engineID)
{
    if (!m_engine || m_engine->id() != engineID)
        return;
    if (const auto *update = std::get_if<SyncEvent::StateUpdate>(&event)) {
        if (m_fetching) {
            m_fetchedState = update->state.data;
            return;
        }
        m_ledger.engineState = update->state.data;
        saveLedger();
    } else if (const auto *account = std::get_if<SyncEvent::AccountChange>(&event)) {
        if (account->type == SyncEvent::AccountChange::Type::switchAccounts) {
            // The place now holds another account's data: nothing of this library goes into it
            // unasked. Sync stops, and its next start is a first one, with the merge window.
            stop();
            forgetLedger();
            m_scannedVersion.reset();
            saveLedger();
            assign(m_lastError, std::optional<std::string>(otherAccountText));
            if (onTurnedOffRemotely)
                onTurnedOffRemotely();
            return;
        }
        m_ledger.reset();
        if (account->type == SyncEvent::AccountChange::Type::signOut) {
            assign(m_unavailableReason, std::optional<std::string>(signedOutText));
        } else {
            assign(m_unavailableReason, std::optional<std::string>());
            queueAll();
        }
        saveLedger();
    } else if (const auto *database = std::get_if<SyncEvent::FetchedDatabaseChanges>(&event)) {
        for (const SyncEvent::ZoneDeletion &deleted : database->deletions) {
            if (deleted.zone != RecordCodec::zoneID())
                continue;
            m_ledger.reset();
            if (deleted.reason == SyncEvent::ZoneDeletion::Reason::encryptedDataReset) {
                queueAll();
            } else {
                stop();
                assign(m_lastError, std::optional<std::string>(zoneDeletedText));
                if (onTurnedOffRemotely)
                    onTurnedOffRemotely();
            }
            saveLedger();
            if (!m_engine)
                return;
        }
    } else if (const auto *fetched = std::get_if<SyncEvent::FetchedRecordZoneChanges>(&event)) {
        if (m_fetching) {
            keepFetched(*fetched);
            return;
        }
        std::vector<CloudRecordID> deletions;
        for (const CloudRecordDeletion &deleted : fetched->deletions)
            deletions.push_back(deleted.id);
        apply(fetched->modifications, deletions);
    } else if (const auto *whole = std::get_if<SyncEvent::ZoneReadWhole>(&event)) {
        if (whole->zone != RecordCodec::zoneID())
            return;
        std::set<std::string> present;
        for (const CloudRecordID &id : whole->present)
            present.insert(id.name);
        if (m_fetching)
            m_fetchedWhole = std::move(present);
        else
            apply({}, goneFromWholeRead(present));
    } else if (const auto *sentZones = std::get_if<SyncEvent::SentDatabaseChanges>(&event)) {
        if (!sentZones->failedZoneSaves.empty())
            assign(m_lastError, std::optional<std::string>(errorText(sentZones->failedZoneSaves.front().second)));
    } else if (const auto *sent = std::get_if<SyncEvent::SentRecordZoneChanges>(&event)) {
        handleSent(*sent);
    } else if (std::holds_alternative<SyncEvent::WillFetchChanges>(event) ||
               std::holds_alternative<SyncEvent::WillSendChanges>(event)) {
        if (std::holds_alternative<SyncEvent::WillFetchChanges>(event)) {
            forgetFetch();
            m_fetching = true;
        }
        assign(m_syncing, true);
    } else if (std::holds_alternative<SyncEvent::DidFetchChanges>(event) ||
               std::holds_alternative<SyncEvent::DidSendChanges>(event)) {
        if (std::holds_alternative<SyncEvent::DidFetchChanges>(event)) {
            finishFetch();
            if (!m_engine)
                return;
        }
        m_syncing = false;
        m_lastSync = Timestamp::now();
        changed();
    } else if (const auto *waiting = std::get_if<SyncEvent::WaitingOperations>(&event)) {
        assign(m_waiting, waiting->devices);
        // A file that waits for a newer version of this program is noted in the ledger: the notice
        // outlives a restart, and the records it holds are known not to be here yet.
        std::vector<SyncLedger::Skip> newer;
        for (const CloudWaitingOperations &device : waiting->devices)
            if (device.laterFormat)
                newer.push_back({device.missingPath, device.reason});
        if (newer != m_ledger.waitingForNewer) {
            m_ledger.waitingForNewer = std::move(newer);
            saveLedger();
            changed();
        }
    } else if (const auto *skipped = std::get_if<SyncEvent::SkippedFiles>(&event)) {
        // Kept in the ledger, so that they are still shown after a restart (the store reads
        // each file once and tells of it once); the list is bounded, the first ones kept.
        bool added = false;
        for (const CloudSkippedFile &file : skipped->files) {
            const SyncLedger::Skip skip{file.path, file.reason};
            if (m_ledger.skipped.size() < skippedFilesLimit &&
                std::find(m_ledger.skipped.begin(), m_ledger.skipped.end(), skip) == m_ledger.skipped.end()) {
                m_ledger.skipped.push_back(skip);
                added = true;
            }
        }
        if (added) {
            saveLedger();
            changed();
        }
    }
}

void CloudSync::keepFetched(const SyncEvent::FetchedRecordZoneChanges &fetched)
{
    for (const CloudRecord &record : fetched.modifications)
        m_fetched.insert_or_assign(record.id.name, record);
    for (const CloudRecordDeletion &deleted : fetched.deletions)
        m_fetched.insert_or_assign(deleted.id.name, deleted.id);
}

void CloudSync::finishFetch()
{
    if (!m_fetching)
        return;
    std::vector<CloudRecord> modifications;
    std::vector<CloudRecordID> deletions;
    if (m_fetchedWhole)
        deletions = goneFromWholeRead(*m_fetchedWhole);
    for (auto &[name, change] : m_fetched) {
        if (auto *record = std::get_if<CloudRecord>(&change))
            modifications.push_back(std::move(*record));
        else
            deletions.push_back(std::get<CloudRecordID>(change));
    }
    std::optional<std::string> state = std::move(m_fetchedState);
    forgetFetch();
    // The tokens go into the ledger file only after what they cover was written (apply writes
    // the records first, then the ledger with them).
    if (!modifications.empty() || !deletions.empty()) {
        apply(modifications, deletions, std::move(state));
    } else if (state && m_engine) {
        m_ledger.engineState = std::move(*state);
        saveLedger();
    }
}

std::vector<CloudRecordID> CloudSync::goneFromWholeRead(const std::set<std::string> &present)
{
    // An entry without system fields never landed in the store (or was reset): it is this
    // computer's own and is sent, not taken for deleted. The deletions are applied as any other
    // from elsewhere: an edit pending here outlives them, and the record is made again from it.
    std::vector<CloudRecordID> gone;
    const auto told = [&](const std::string &name) { return present.contains(name) || m_fetched.contains(name); };
    for (const auto &[name, entry] : m_ledger.entries())
        if (entry.systemFields && !told(name))
            gone.push_back(RecordCodec::recordID(name));
    // A refused record the zone no longer holds is no problem any more.
    const std::size_t refusals = m_ledger.refused.size();
    std::erase_if(m_ledger.refused, [&](const auto &refusal) {
        const auto entry = m_ledger.entries().find(refusal.first);
        return !told(refusal.first) && (entry == m_ledger.entries().end() || !entry->second.systemFields);
    });
    if (m_ledger.refused.size() != refusals)
        changed();
    return gone;
}

void CloudSync::forgetFetch()
{
    m_fetching = false;
    m_fetched.clear();
    m_fetchedState.reset();
    m_fetchedWhole.reset();
}

void CloudSync::handleSent(const SyncEvent::SentRecordZoneChanges &sent)
{
    using Code = CloudError::Code;
    SyncEngineState &state = m_engine->state();
    for (const CloudRecord &record : sent.savedRecords) {
        const std::string &name = record.id.name;
        m_ledger.setSystemFields(RecordCodec::systemFields(record), name);
        // The edit is done only when what landed is what the item is now: an edit made while its
        // older form was on the way is still pending.
        const auto entry = m_ledger.entries().find(name);
        const auto landed = RecordCodec::item(record);
        if (landed)
            m_ledger.landed(name, landed->item.payload);
        if (entry == m_ledger.entries().end() ||
            (landed && SyncLedger::fingerprint(landed->item.payload) == entry->second.fingerprint))
            m_ledger.settleEdit(name);
        else if (landed && m_ledger.localEdits.contains(name))
            m_ledger.editBases.insert_or_assign(name, landed->item.payload); // the later edit goes on from it
    }
    std::vector<CloudRecord> serverRecords;
    for (const auto &[record, error] : sent.failedRecordSaves) {
        const std::string &name = record.id.name;
        switch (error.code) {
        case Code::unknownItem:
            m_ledger.setSystemFields(std::nullopt, name);
            state.add({save(name)});
            break;
        case Code::serverRecordChanged:
            if (error.serverRecord)
                serverRecords.push_back(*error.serverRecord);
            break;
        case Code::networkUnavailable:
        case Code::networkFailure:
        case Code::serviceUnavailable:
        case Code::requestRateLimited:
        case Code::notAuthenticated:
        case Code::operationCancelled:
        case Code::zoneBusy: break;
        case Code::quotaExceeded: assign(m_lastError, std::optional<std::string>(quotaText)); break;
        case Code::zoneNotFound:
            state.add(std::vector<PendingDatabaseChange>{{PendingDatabaseChange::Kind::saveZone, RecordCodec::zoneID()}});
            state.add({save(name)});
            break;
        default: assign(m_lastError, std::optional<std::string>(errorText(error))); break;
        }
    }
    // A deletion of ours that landed after the record was made here again (a fetched edit took
    // it back, or it was restored while the deletion was on the way) is the store's later word:
    // it is applied here as one from elsewhere, so that every computer ends alike.
    std::vector<CloudRecordID> overtaken;
    for (const CloudRecordID &id : sent.deletedRecordIDs)
        if (m_ledger.entries().contains(id.name))
            overtaken.push_back(id);
    if (!serverRecords.empty() || !overtaken.empty())
        apply(serverRecords, overtaken);
    if ((!sent.savedRecords.empty() || !sent.deletedRecordIDs.empty()) && sent.failedRecordSaves.empty())
        assign(m_lastError, std::optional<std::string>());
    saveLedger();
}

void CloudSync::apply(const std::vector<CloudRecord> &modifications, const std::vector<CloudRecordID> &deletions)
{
    apply(modifications, deletions, std::nullopt);
}

void CloudSync::apply(const std::vector<CloudRecord> &modifications, const std::vector<CloudRecordID> &deletions,
                      std::optional<std::string> engineState)
{
    if (!m_engine)
        return;
    // Local changes not yet scanned enter the ledger first, dated now, so that an older remote
    // version cannot overwrite them unseen.
    scan(false);
    SyncEngineState &state = m_engine->state();
    const std::set<std::string> excluded = m_catalog.excludedRecordNames();
    const Timestamp now = syncTime(clock ? clock() : Timestamp::now());
    struct Accepted {
        std::string name;
        Timestamp modifiedAt;
        std::string systemFields;
        // The fetched payload, when what is applied is it merged with the edit pending here.
        std::optional<std::string> mergedOnto;
        std::string remote; // the fetched payload: what the store holds now
    };
    // The deletions queued here and not yet landed: an edit from elsewhere outlives them.
    std::set<std::string> deleting;
    for (const Change &change : state.pendingRecordZoneChanges())
        if (change.kind == Change::Kind::deleteRecord)
            deleting.insert(change.id.name);
    std::shared_ptr<const SyncCatalog::Items> localItems;
    std::vector<RemoteItem> items;
    std::vector<Accepted> accepted;
    std::vector<std::string> deletedNames;
    // Handed to the engine's state in one call each: a fetch brings thousands, and every call takes
    // the state's lock and reports a change.
    std::vector<Change> unqueued, queued;
    bool refusalsChanged = false;
    for (const CloudRecord &record : modifications) {
        const std::string &name = record.id.name;
        if (excluded.contains(name))
            continue;
        const auto read = RecordCodec::item(record);
        const std::string archive = RecordCodec::systemFields(record);
        const auto reason = read ? RecordCheck::refusalReason(read->item) : std::optional(unreadableRecordText);
        if (reason) {
            // Kept and shown, never dropped: a later local edit still goes on top of it.
            m_ledger.refused[name] = {*reason, read ? read->modifiedAt : record.modificationDate.value_or(Timestamp())};
            m_ledger.setSystemFields(archive, name);
            refusalsChanged = true;
            continue;
        }
        refusalsChanged |= m_ledger.refused.erase(name) > 0;
        const std::string &remote = read->item.payload;
        const auto resolution = m_ledger.resolve(name, remote, read->base);
        const auto takeRemote = [&] {
            unqueued.push_back(save(name));
            m_ledger.settleEdit(name);
            items.push_back(read->item);
            accepted.push_back({name, read->modifiedAt, archive, std::nullopt, remote});
        };
        switch (resolution) {
        case SyncLedger::Resolution::same:
            m_ledger.setSystemFields(archive, name);
            m_ledger.markSynced(name, remote);
            break;
        case SyncLedger::Resolution::takeRemote:
            if (deleting.contains(name)) // the edit made elsewhere outlives the deletion queued here
                unqueued.push_back(deletion(name));
            m_ledger.unread.erase(name);
            takeRemote();
            break;
        case SyncLedger::Resolution::keepLocal:
        case SyncLedger::Resolution::mergeBeside: {
            // keepLocal: the fields the other computer changed and this one did not are taken from
            // it; the edit here goes on top of the fetched version, which it now starts from.
            // mergeBeside: both versions landed, made from the same one; each one's fields are
            // kept, the fetched one's where both changed a field (the store put it last).
            const bool pending = resolution == SyncLedger::Resolution::keepLocal;
            std::optional<std::string> merged;
            if (const auto base = m_ledger.mergeBase(name, resolution)) {
                if (!localItems)
                    localItems = m_catalog.sharedItems();
                if (localItems)
                    if (const auto local = localItems->find(name); local != localItems->end())
                        if (auto fields = pending ? mergeRecordFields(*base, local->second, remote)
                                                  : mergeRecordFields(*base, remote, local->second);
                            fields && *fields != local->second)
                            merged = std::move(fields);
            }
            if (!merged && !pending) {
                takeRemote();
                break;
            }
            if (!merged) {
                m_ledger.setSystemFields(archive, name);
                if (m_ledger.editBases.contains(name))
                    m_ledger.editBases[name] = remote;
                m_ledger.markSynced(name, remote); // the edit goes on top of what the store holds now
                queued.push_back(save(name));
                break;
            }
            if (*merged == remote) { // nothing of this computer's is left
                takeRemote();
                break;
            }
            RemoteItem item = read->item;
            // An icon file comes with the fetched record only when its name does.
            if (item.assetPath && !sameRecordField(*merged, item.payload, "icon"))
                item.assetPath.reset();
            item.payload = std::move(*merged);
            items.push_back(std::move(item));
            accepted.push_back({name, read->modifiedAt, archive, remote, remote});
            break;
        }
        }
    }
    for (const CloudRecordID &id : deletions) {
        refusalsChanged |= m_ledger.refused.erase(id.name) > 0;
        if (!m_ledger.entries().contains(id.name))
            continue;
        if (m_ledger.unread.erase(id.name) > 0) { // deleted elsewhere too: nothing is left to hold
            m_ledger.remove({id.name});
            continue;
        }
        if (m_ledger.localEdits.contains(id.name)) {
            // An edit made here after the last exchange outlives a deletion made elsewhere: the
            // record is made again from it.
            m_ledger.setSystemFields(std::nullopt, id.name);
            queued.push_back(save(id.name));
            continue;
        }
        unqueued.push_back(save(id.name));
        deletedNames.push_back(id.name);
    }
    state.remove(unqueued);
    if (!items.empty() || !deletedNames.empty()) {
        const std::set<std::string> completed = m_catalog.apply(items, deletedNames);
        // The notice of a held-back password stays until the user lets it be used again.
        std::erase_if(m_ledger.heldBack, [&](const std::string &id) { return !m_catalog.holdsSecretsBack(id); });
        for (const Uuid &id : m_catalog.takeSecretsHeldBack())
            m_ledger.heldBack.insert(id.text());
        if (onRemoteChanges)
            onRemoteChanges();
        const auto after = m_catalog.sharedItems();
        for (const Accepted &record : accepted) {
            std::optional<std::string> payload;
            if (after)
                if (auto found = after->find(record.name); found != after->end())
                    payload = found->second;
            if (!after) {
                // The stores cannot be read back now: the fingerprint of what was applied stands.
                const auto item = std::find_if(items.begin(), items.end(),
                                               [&](const RemoteItem &i) { return i.recordName == record.name; });
                payload = item->payload;
            }
            if ((completed.contains(record.name) || record.mergedOnto) && payload) {
                m_ledger.store(record.name, payload, now, record.systemFields, record.remote);
                queued.push_back(save(record.name));
                // A merged version is this computer's edit until it lands: it outlives what comes
                // meanwhile as any edit made here does.
                if (record.mergedOnto && *payload != record.remote)
                    m_ledger.localEdits.insert_or_assign(record.name, now);
            } else {
                m_ledger.store(record.name, payload, record.modifiedAt, record.systemFields, record.remote);
            }
            // What the library holds now is what an edit made next starts from.
            if (const auto entry = m_ledger.entries().find(record.name); payload && entry != m_ledger.entries().end())
                m_prints.byName[record.name] = {*payload, entry->second.fingerprint};
        }
        m_ledger.remove(std::set<std::string>(deletedNames.begin(), deletedNames.end()));
        for (const Accepted &record : accepted)
            m_appliedNames.insert(record.name);
        m_appliedNames.insert(deletedNames.begin(), deletedNames.end());
    }
    if (!queued.empty())
        state.add(queued);
    if (engineState)
        m_ledger.engineState = std::move(*engineState);
    saveLedger();
    if (refusalsChanged)
        changed();
}

} // namespace pelmar
