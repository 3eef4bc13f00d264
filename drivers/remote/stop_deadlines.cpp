// The deadline thread: it sleeps until the earliest deadline of a watch not yet fired.
#include "drivers/remote/stop_deadlines.h"

#include <optional>
#include <vector>

namespace pelmar {

StopDeadlines::~StopDeadlines()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

std::uint64_t StopDeadlines::watch(std::shared_ptr<StatementStop> stop, Clock::time_point deadline)
{
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(m_mutex);
        ticket = ++m_next;
        m_watches.emplace(ticket, Watch{std::move(stop), deadline});
        if (!m_thread.joinable())
            m_thread = std::thread([this] { serve(); });
    }
    m_changed.notify_all();
    return ticket;
}

bool StopDeadlines::release(std::uint64_t ticket)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] {
        const auto watched = m_watches.find(ticket);
        return watched == m_watches.end() || !watched->second.requesting;
    });
    const auto found = m_watches.find(ticket);
    if (found == m_watches.end())
        return false;
    const bool fired = found->second.fired;
    m_watches.erase(found);
    return fired;
}

void StopDeadlines::serve()
{
    std::unique_lock lock(m_mutex);
    while (!m_ending) {
        std::optional<Clock::time_point> earliest;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<StatementStop>>> due;
        const auto now = Clock::now();
        for (auto &[ticket, watch] : m_watches) {
            if (watch.fired)
                continue;
            if (watch.deadline <= now) {
                watch.fired = true;
                watch.requesting = true;
                due.emplace_back(ticket, watch.stop);
            } else if (!earliest || watch.deadline < *earliest) {
                earliest = watch.deadline;
            }
        }
        if (!due.empty()) {
            // A stop's cancel may take its time (a close, a kill sent): never under the lock.
            // release() waits for these, so none reaches a statement begun after its own.
            lock.unlock();
            for (const auto &[ticket, stop] : due)
                stop->request();
            lock.lock();
            for (const auto &[ticket, stop] : due)
                if (const auto found = m_watches.find(ticket); found != m_watches.end())
                    found->second.requesting = false;
            m_changed.notify_all();
            continue;
        }
        if (earliest)
            m_changed.wait_until(lock, *earliest);
        else
            m_changed.wait(lock);
    }
}

} // namespace pelmar
