// The owner's thread of a controller in the sync tests: work posted from any thread (the
// engine's, the start's worker) waits in a queue that the test runs while it waits for a
// condition, with a generous bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <string>

#include "core/base/uuid.h"
#include "sync/controller/cloud_sync.h"

namespace pelmar::test {

// Nothing happens by itself: the tests say when to fetch and send.
inline SyncEngineTiming quietTiming()
{
    using namespace std::chrono_literals;
    SyncEngineTiming timing;
    timing.sendDelay = 1h;
    timing.sendDelayLimit = 1h;
    timing.fetchInterval = 1h;
    timing.watchInterval = 1h;
    timing.retryFirst = 1h;
    timing.retryLimit = 1h;
    timing.followFolderChanges = false;
    return timing;
}

// A store device name, as a computer makes its own.
inline std::string deviceID()
{
    std::string id = Uuid::random().lowercaseText();
    std::erase(id, '-');
    return id;
}

class SyncTestLoop {
public:
    CloudSync::Post post() const
    {
        return [queue = m_queue](std::chrono::milliseconds delay, std::function<void()> work) {
            std::lock_guard lock(queue->mutex);
            queue->work.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
            queue->ready.notify_all();
        };
    }

    // Runs due work until `done` holds; false when it did not within `limit`.
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::function<void()> next;
            {
                std::unique_lock lock(m_queue->mutex);
                const auto now = std::chrono::steady_clock::now();
                if (now >= end)
                    return false;
                if (m_queue->work.empty() || m_queue->work.begin()->first > now) {
                    const auto wake = m_queue->work.empty() ? end : std::min(end, m_queue->work.begin()->first);
                    m_queue->ready.wait_until(lock, std::min(wake, now + std::chrono::milliseconds(50)));
                    continue;
                }
                next = std::move(m_queue->work.begin()->second);
                m_queue->work.erase(m_queue->work.begin());
            }
            next();
        }
        return true;
    }

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> work;
    };
    std::shared_ptr<Queue> m_queue = std::make_shared<Queue>();
};

} // namespace pelmar::test
