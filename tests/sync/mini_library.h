// A small stand-in for the sync controller in the engine tests: a map of items that it edits,
// sends in batches of at most 200 and merges on receipt by last modification (ties to the
// store), re-queuing its own version when it wins, as the real controller's ledger does.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sync/engine/sync_engine.h"
#include "sync/store/store_time.h"
#include "tests/sync/store_fixture.h"

namespace pelmar::test {

// Keeps named items in a mutex-guarded map and acts as the engine's delegate. A local change goes
// into the map first and then into the engine's pending changes, which hold names and no payloads.
// When the engine asks for a batch, the records are built from the map as it stands at that
// moment. Results and remote changes come back through handleEvent, which stores change tags,
// merges remote records and queues saves again where needed. The readers return copies taken under
// the mutex, so a test can look while the engine works.
class MiniLibrary : public SyncEngineDelegate {
public:
    struct Item {
        std::string payload;
        std::int64_t modifiedAt = 0;
        // The change tag last received for this item; it is empty until a save lands or a remote
        // record is taken, and it travels with the next save.
        std::string tag;
    };

    void edit(SyncEngine &engine, const std::string &name, const std::string &payload)
    {
        {
            std::lock_guard lock(m_mutex);
            Item &item = m_items[name];
            item.payload = payload;
            // The counter keeps two edits within one millisecond apart: at millisecond 5, the
            // first edit gets 5001 and the second 5002. Equal stamps would count as a tie, which
            // the store wins.
            item.modifiedAt = ++m_clock + StoreTime::toMilliseconds(Timestamp::now()) * 1000;
        }
        // As the controller's scan: a save replaces a pending deletion of the same record.
        engine.state().remove(
            std::vector{PendingRecordZoneChange{PendingRecordZoneChange::Kind::deleteRecord, {name, pelmarZone}}});
        engine.state().add(std::vector{PendingRecordZoneChange{PendingRecordZoneChange::Kind::saveRecord, {name, pelmarZone}}});
    }

    // The mirror of edit: the pending save goes before the deletion is queued, so the two kinds
    // are not pending together for one name.
    void erase(SyncEngine &engine, const std::string &name)
    {
        {
            std::lock_guard lock(m_mutex);
            m_items.erase(name);
        }
        engine.state().remove(std::vector{PendingRecordZoneChange{PendingRecordZoneChange::Kind::saveRecord, {name, pelmarZone}}});
        engine.state().add(
            std::vector{PendingRecordZoneChange{PendingRecordZoneChange::Kind::deleteRecord, {name, pelmarZone}}});
    }

    std::map<std::string, std::string> payloads() const
    {
        std::lock_guard lock(m_mutex);
        std::map<std::string, std::string> out;
        for (const auto &[name, item] : m_items)
            out[name] = item.payload;
        return out;
    }

    std::vector<SyncEngineEvent> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Filters a copy from events(), so no lock is held here. Taking m_mutex first would deadlock,
    // because events() locks it too and it is not recursive.
    template <typename Event> std::vector<Event> eventsOf() const
    {
        std::vector<Event> out;
        for (const auto &event : events())
            if (const auto *typed = std::get_if<Event>(&event))
                out.push_back(*typed);
        return out;
    }

    std::optional<SyncEngineStateSerialization> lastState() const
    {
        std::lock_guard lock(m_mutex);
        return m_state;
    }

    // The batch the delegate hands over; a test may hold replies back.
    std::size_t largestBatch() const
    {
        std::lock_guard lock(m_mutex);
        return m_largestBatch;
    }
    // Works without the mutex because m_hold is atomic. It affects the batch requests that come
    // after it; a reply already held stays until heldReply takes it.
    void holdReplies(bool hold) { m_hold = hold; }
    std::optional<BatchReply> heldReply()
    {
        std::lock_guard lock(m_mutex);
        auto reply = std::move(m_held);
        // Moving from an optional leaves it engaged with a moved-from value, so without the reset
        // a second call would return a hollow reply instead of nothing.
        m_held.reset();
        return reply;
    }

    void handleEvent(const SyncEngineEvent &event, SyncEngine &engine) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
        if (const auto *update = std::get_if<SyncEvent::StateUpdate>(&event))
            m_state = update->state;
        // Modifications are merged against the local stamp, but a deletion is applied whatever the
        // local modification time, and it drops the pending save so the item is not sent back.
        if (const auto *fetched = std::get_if<SyncEvent::FetchedRecordZoneChanges>(&event)) {
            for (const auto &record : fetched->modifications)
                takeLocked(engine, record);
            for (const auto &deletion : fetched->deletions) {
                m_items.erase(deletion.id.name);
                engine.state().remove(
                    std::vector{PendingRecordZoneChange{PendingRecordZoneChange::Kind::saveRecord, deletion.id}});
            }
        }
        if (const auto *sent = std::get_if<SyncEvent::SentRecordZoneChanges>(&event)) {
            for (const auto &record : sent->savedRecords)
                if (auto found = m_items.find(record.id.name); found != m_items.end())
                    found->second.tag = record.changeTag;
            for (const auto &[record, error] : sent->failedRecordSaves) {
                const auto save = PendingRecordZoneChange{PendingRecordZoneChange::Kind::saveRecord, record.id};
                // A conflict is merged like a fetched record: either the store's version replaces
                // the item, or the item takes the store's tag and its save is queued again.
                if (error.code == CloudError::Code::serverRecordChanged && error.serverRecord) {
                    takeLocked(engine, *error.serverRecord);
                } else if (error.code == CloudError::Code::unknownItem) {
                    // The tag belonged to a record the store no longer knows. Sending it again
                    // would repeat the claim, so the next save carries an empty tag.
                    m_items[record.id.name].tag.clear();
                    engine.state().add(std::vector{save});
                } else if (error.code == CloudError::Code::zoneNotFound) {
                    // The zone is queued again along with the record, since a retry of the record
                    // alone would meet the same missing zone.
                    engine.state().add(
                        std::vector{PendingDatabaseChange{PendingDatabaseChange::Kind::saveZone, record.id.zone}});
                    engine.state().add(std::vector{save});
                }
            }
        }
    }

    // Walks the pending changes in the engine's order and turns those in scope into saves and
    // deletions. The reply gets nullopt when nothing is left to send, instead of an empty batch.
    void nextRecordZoneChangeBatch(const SendChangesContext &context, SyncEngine &engine, BatchReply reply) override
    {
        RecordZoneChangeBatch batch;
        {
            std::lock_guard lock(m_mutex);
            for (const auto &change : engine.state().pendingRecordZoneChanges()) {
                if (!context.scope.contains(change))
                    continue;
                // Saves and deletions share one limit. What lies past it is not removed from the
                // engine's state, so a later request can pick it up.
                if (batch.recordsToSave.size() + batch.recordIDsToDelete.size() >= maxBatchSize)
                    break;
                if (change.kind == PendingRecordZoneChange::Kind::deleteRecord) {
                    batch.recordIDsToDelete.push_back(change.id);
                    continue;
                }
                auto found = m_items.find(change.id.name);
                if (found == m_items.end()) {
                    // A save whose item has gone from the map has nothing to send. It is taken off
                    // the pending list, or it would come up again at each request.
                    engine.state().remove(std::vector{change});
                    continue;
                }
                CloudRecord record = payloadRecord(change.id.name, found->second.payload, found->second.tag);
                record.fields["modifiedAt"] = found->second.modifiedAt;
                batch.recordsToSave.push_back(std::move(record));
            }
            // Measured before the hold check, so a batch whose reply is held back counts too.
            m_largestBatch = std::max(m_largestBatch, batch.recordsToSave.size() + batch.recordIDsToDelete.size());
            if (m_hold) {
                // Only the reply is kept; the batch built above is dropped, and whoever takes the
                // reply supplies its own answer.
                m_held = std::move(reply);
                return;
            }
        }
        // Called after the lock is released: a reply that led back into this object would
        // otherwise deadlock on m_mutex.
        reply(batch.recordsToSave.empty() && batch.recordIDsToDelete.empty() ? std::nullopt
                                                                             : std::optional(std::move(batch)));
    }

private:
    // Last modification wins; the store's version on a tie, as the controller's ledger decides.
    void takeLocked(SyncEngine &engine, const CloudRecord &record)
    {
        const auto *stamp = record.field("modifiedAt") ? std::get_if<std::int64_t>(record.field("modifiedAt")) : nullptr;
        // A record without an integer stamp counts as modified at 0, so it loses to an edited item
        // with another payload.
        const std::int64_t remoteModified = stamp ? *stamp : 0;
        const auto save = PendingRecordZoneChange{PendingRecordZoneChange::Kind::saveRecord, record.id};
        auto found = m_items.find(record.id.name);
        // With a local stamp of 5002, a different payload stamped 5002 or later replaces the item,
        // while one stamped 5001 loses. An equal payload is taken whatever its stamp, which brings
        // in the store's tag without a new save.
        if (found == m_items.end() || found->second.payload == payloadOf(record) || remoteModified >= found->second.modifiedAt) {
            const bool changes = found == m_items.end() || found->second.payload != payloadOf(record);
            m_items[record.id.name] = {payloadOf(record), remoteModified, record.changeTag};
            // The store's version replaces what this side had queued, a deletion not yet sent too.
            if (changes)
                engine.state().remove(std::vector{save, PendingRecordZoneChange{PendingRecordZoneChange::Kind::deleteRecord,
                                                                                record.id}});
            return;
        }
        // The local payload stays but takes the store's tag, so the save queued next is made
        // against the version that has just been seen and does not conflict with it again.
        found->second.tag = record.changeTag;
        engine.state().add(std::vector{save});
    }

    mutable std::mutex m_mutex;
    std::map<std::string, Item> m_items;
    std::vector<SyncEngineEvent> m_events;
    std::optional<SyncEngineStateSerialization> m_state;
    std::int64_t m_clock = 0;
    std::size_t m_largestBatch = 0;
    std::atomic<bool> m_hold{false};
    std::optional<BatchReply> m_held;
};

// Delays of 50 to 200 milliseconds, so that tests of sending, watching and retrying do not wait
// long. The first delays stay below their limits: 100 under 200 for sending, 50 under 200 for
// retries.
inline SyncEngineTiming quickTiming()
{
    SyncEngineTiming timing;
    timing.sendDelay = std::chrono::milliseconds(100);
    timing.sendDelayLimit = std::chrono::milliseconds(200);
    timing.watchInterval = std::chrono::milliseconds(50);
    timing.retryFirst = std::chrono::milliseconds(50);
    timing.retryLimit = std::chrono::milliseconds(200);
    return timing;
}

} // namespace pelmar::test
