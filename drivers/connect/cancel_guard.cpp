// CancelGuard: a few locked steps and the settle wait.
#include "drivers/connect/cancel_guard.h"

#include <thread>
#include <utility>

namespace pelmar {

bool CancelGuard::begin()
{
    std::int64_t generation = 0;
    StatementStop *stop = nullptr;
    std::function<void(std::int64_t)> cancelRunning;
    {
        std::lock_guard lock(m_mutex);
        generation = ++m_state.generation;
        m_state.isRunning = true;
        m_state.deliveredDuringStatement = false;
        stop = std::exchange(m_stop, nullptr);
        cancelRunning = std::move(m_cancelRunning);
        m_cancelRunning = nullptr;
    }
    // Armed outside the lock: a request() that fires calls back into claimSend().
    if (!stop || stop->arm([cancelRunning, generation] { cancelRunning(generation); }))
        return true;
    end();
    return false;
}

void CancelGuard::attach(StatementStop &stop, std::function<void(std::int64_t generation)> cancelRunning)
{
    std::lock_guard lock(m_mutex);
    m_stop = &stop;
    m_attached = &stop;
    m_cancelRunning = std::move(cancelRunning);
}

void CancelGuard::detach()
{
    StatementStop *attached = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_stop = nullptr;
        m_cancelRunning = nullptr;
        attached = std::exchange(m_attached, nullptr);
    }
    if (attached)
        attached->disarm();
}

void CancelGuard::end()
{
    std::lock_guard lock(m_mutex);
    m_state.isRunning = false;
}

void CancelGuard::settle()
{
    const auto deadline = std::chrono::steady_clock::now() + longestSettle;
    for (;;) {
        int inFlight = 0;
        {
            std::lock_guard lock(m_mutex);
            inFlight = m_state.sendsInFlight;
        }
        if (inFlight == 0 || std::chrono::steady_clock::now() >= deadline)
            break;
        pauseMilliseconds(pollStep.count());
    }
    bool delivered = false;
    {
        std::lock_guard lock(m_mutex);
        delivered = m_state.deliveredDuringStatement;
    }
    if (delivered)
        pauseMilliseconds(afterDelivered.count());
}

std::optional<std::int64_t> CancelGuard::runningGeneration() const
{
    std::lock_guard lock(m_mutex);
    if (!m_state.isRunning)
        return std::nullopt;
    return m_state.generation;
}

bool CancelGuard::claimSend(std::int64_t generation)
{
    std::lock_guard lock(m_mutex);
    if (!m_state.isRunning || m_state.generation != generation)
        return false;
    ++m_state.sendsInFlight;
    return true;
}

void CancelGuard::finishSend()
{
    std::lock_guard lock(m_mutex);
    if (m_state.sendsInFlight > 0)
        --m_state.sendsInFlight;
    m_state.deliveredDuringStatement = true;
}

CancelGuard::State CancelGuard::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

void pauseMilliseconds(std::int64_t milliseconds)
{
    // sleep_until on the steady clock: a signal or spurious wake-up never shortens the pause.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
}

CancelWatchdog::CancelWatchdog(std::chrono::milliseconds after, std::function<void()> fire)
{
    m_thread = std::thread([this, after, fire = std::move(fire)] {
        std::unique_lock lock(m_mutex);
        if (m_cv.wait_for(lock, after, [&] { return m_stopped; }))
            return;
        m_fired = true;
        lock.unlock();
        fire();
    });
}

CancelWatchdog::~CancelWatchdog()
{
    stop();
}

void CancelWatchdog::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool CancelWatchdog::fired() const
{
    std::lock_guard lock(m_mutex);
    return m_fired;
}

} // namespace pelmar
