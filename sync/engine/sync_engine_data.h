// Inside the engine: the ordered, stamped pending lists shared by the state and the runner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "sync/engine/sync_engine_types.h"

namespace pelmar {

// A list without repeats in order of first adding; each entry keeps the stamp of its last adding.
template <typename Change> class StampedList {
public:
    void add(const Change &change, std::uint64_t stamp)
    {
        auto found = m_entries.find(change);
        if (found != m_entries.end()) {
            found->second.stamp = stamp;
            return;
        }
        m_entries.emplace(change, Entry{++m_order, stamp});
        m_byOrder.emplace(m_order, change);
    }
    // Removes the change when it was last added no later than `stampLimit`.
    void remove(const Change &change, std::uint64_t stampLimit)
    {
        auto found = m_entries.find(change);
        if (found == m_entries.end() || found->second.stamp > stampLimit)
            return;
        m_byOrder.erase(found->second.order);
        m_entries.erase(found);
    }
    std::vector<Change> inOrder() const
    {
        std::vector<Change> out;
        out.reserve(m_byOrder.size());
        for (const auto &[order, change] : m_byOrder)
            out.push_back(change);
        return out;
    }
    bool empty() const { return m_entries.empty(); }

private:
    struct Entry {
        std::uint64_t order;
        std::uint64_t stamp;
    };
    std::map<Change, Entry> m_entries;
    std::map<std::uint64_t, Change> m_byOrder;
    std::uint64_t m_order = 0;
};

struct SyncEngineState::Data {
    mutable std::mutex mutex;
    StampedList<PendingRecordZoneChange> records;
    StampedList<PendingDatabaseChange> zones;
    std::uint64_t stamp = 0;
    // Told of every change, outside the lock; `added` is false for removals.
    std::function<void(bool added)> onChange;

    void changed(bool added = true)
    {
        std::function<void(bool)> callback;
        {
            std::lock_guard lock(mutex);
            callback = onChange;
        }
        if (callback)
            callback(added);
    }
};

} // namespace pelmar
