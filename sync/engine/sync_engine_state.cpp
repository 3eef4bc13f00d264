// The engine's pending lists: changes in the order they were added, each stamped with when it was
// last added, so that a send removes only what it actually carried.
#include "sync/engine/sync_engine.h"

#include "sync/engine/sync_engine_data.h"

namespace pelmar {

SyncEngineState::SyncEngineState(std::shared_ptr<Data> data) : m_data(std::move(data)) {}

// The list is a copy taken under the lock, so later adds and removes do not show in it.
std::vector<PendingRecordZoneChange> SyncEngineState::pendingRecordZoneChanges() const
{
    std::lock_guard lock(m_data->mutex);
    return m_data->records.inOrder();
}

std::vector<PendingDatabaseChange> SyncEngineState::pendingDatabaseChanges() const
{
    std::lock_guard lock(m_data->mutex);
    return m_data->zones.inOrder();
}

void SyncEngineState::add(const std::vector<PendingRecordZoneChange> &changes)
{
    {
        std::lock_guard lock(m_data->mutex);
        // Each change draws its own stamp: from 5, adding A and B gives 6 and 7, and a removal
        // limited to 6 then takes A but leaves B.
        for (const auto &change : changes)
            m_data->records.add(change, ++m_data->stamp);
    }
    // Called after the block ends, since changed() locks the same non-recursive mutex.
    m_data->changed();
}

void SyncEngineState::remove(const std::vector<PendingRecordZoneChange> &changes)
{
    {
        std::lock_guard lock(m_data->mutex);
        // No stamp exceeds this limit, so the change goes however recently it was added.
        for (const auto &change : changes)
            m_data->records.remove(change, UINT64_MAX);
    }
    m_data->changed(false);
}

void SyncEngineState::add(const std::vector<PendingDatabaseChange> &changes)
{
    {
        std::lock_guard lock(m_data->mutex);
        // Zones and records share one counter, so stamps compare across both lists.
        for (const auto &change : changes)
            m_data->zones.add(change, ++m_data->stamp);
    }
    m_data->changed();
}

void SyncEngineState::remove(const std::vector<PendingDatabaseChange> &changes)
{
    {
        std::lock_guard lock(m_data->mutex);
        for (const auto &change : changes)
            m_data->zones.remove(change, UINT64_MAX);
    }
    // The callback, if set, runs even when nothing was removed.
    m_data->changed(false);
}

bool SyncEngineState::hasPendingChanges() const
{
    std::lock_guard lock(m_data->mutex);
    return !m_data->records.empty() || !m_data->zones.empty();
}

} // namespace pelmar
