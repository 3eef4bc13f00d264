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
        if (stop) {
            cancelRunning = std::move(m_cancelRunning);
            m_cancelRunning = nullptr;
        }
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
    {
        std::lock_guard lock(m_mutex);
        m_state.isRunning = false;
    }
    m_ended.notify_all();
}

void CancelGuard::settle()
{
    // A send marks its delivery and leaves the count under one lock: what is read together here
    // once nothing is in flight is final. The clock is read only when there is something to wait for.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool delivered = false;
    for (;;) {
        int inFlight = 0;
        {
            std::lock_guard lock(m_mutex);
            inFlight = m_state.sendsInFlight;
            delivered = m_state.deliveredDuringStatement;
        }
        if (inFlight == 0)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (!deadline)
            deadline = now + longestSettle;
        else if (now >= *deadline)
            break;
        pauseMilliseconds(pollStep.count());
    }
    if (delivered)
        pauseMilliseconds(afterDelivered.count());
}

void CancelGuard::endAndSettle()
{
    // Once the statement no longer runs no send can be claimed: with none in flight and none
    // delivered now, settle() would find nothing to wait for.
    bool quiet = false;
    {
        std::lock_guard lock(m_mutex);
        m_state.isRunning = false;
        quiet = m_state.sendsInFlight == 0 && !m_state.deliveredDuringStatement;
    }
    m_ended.notify_all();
    if (!quiet)
        settle();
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

bool CancelGuard::stillRunsAfter(std::int64_t generation, std::chrono::milliseconds pause)
{
    std::unique_lock lock(m_mutex);
    return !m_ended.wait_for(lock, pause,
                             [&] { return !m_state.isRunning || m_state.generation != generation; });
}

void sendCancelWhileRunning(CancelGuard &guard, std::int64_t generation, const std::function<void()> &sendOnce)
{
    sendOnce();
    for (const std::chrono::milliseconds pause : cancelResendPauses) {
        if (!guard.stillRunsAfter(generation, pause))
            return;
        sendOnce();
    }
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

CancelTimer::CancelTimer(std::function<void()> fire) : m_fire(std::move(fire)) {}

CancelTimer::~CancelTimer()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CancelTimer::arm(std::chrono::milliseconds after)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        m_deadline = std::chrono::steady_clock::now() + after;
        m_fired = false;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { serve(); });
        // A thread asleep until an earlier bound finds the new one when it wakes there: waking it
        // now, once per read, cost a switch to it and back on every catalogue read.
        wake = !m_sleepsUntil || *m_deadline < *m_sleepsUntil;
    }
    if (wake)
        m_cv.notify_all();
}

bool CancelTimer::disarm()
{
    std::unique_lock lock(m_mutex);
    ++m_generation;
    m_deadline.reset();
    // No wake-up for the thread: at the old bound it finds the generation changed and waits on.
    m_cv.wait(lock, [this] { return !m_firing; });
    return m_fired;
}

void CancelTimer::serve()
{
    std::unique_lock lock(m_mutex);
    while (!m_ending) {
        if (!m_deadline) {
            m_sleepsUntil.reset();
            m_cv.wait(lock);
            continue;
        }
        const std::uint64_t generation = m_generation;
        m_sleepsUntil = m_deadline;
        const bool changed =
            m_cv.wait_until(lock, *m_deadline, [&] { return m_ending || m_generation != generation; });
        m_sleepsUntil.reset();
        if (changed)
            continue;
        m_deadline.reset();
        m_firing = true;
        m_fired = true;
        lock.unlock();
        m_fire();
        lock.lock();
        m_firing = false;
        m_cv.notify_all();
    }
}

} // namespace pelmar
