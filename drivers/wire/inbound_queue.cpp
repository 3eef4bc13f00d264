// InboundQueue: a locked list of chunks between the I/O thread and the one blocked reader.
#include "drivers/wire/inbound_queue.h"

namespace pelmar::wire {

// Hands chunks from the I/O thread to one reader and ends the stream once. push() and next() share
// the byte count behind the back-pressure: push() withholds reading at the upper mark, and next()
// asks for it again at the lower one. State changes run under a Changing, whose destructor
// republishes the lock-free flag before the mutex is released.
bool InboundQueue::push(Chunk chunk)
{
    if (chunk.empty())
        return true;
    bool keepReading = true;
    bool wake = false;
    {
        const Changing change(*this);
        if (m_finished)
            return false;
        m_buffered += chunk.size();
        m_chunks.push_back(std::move(chunk));
        if (m_buffered >= m_withholdAt) {
            m_readWithheld = true;
            keepReading = false;
        }
        // Read under the lock that next() holds while setting m_waiting, so a reader about to
        // sleep either sees this chunk or gets notified.
        wake = m_waiting;
    }
    if (wake)
        m_arrived.notify_one();
    return keepReading;
}

void InboundQueue::finish(std::optional<WireError> failure)
{
    {
        const Changing change(*this);
        if (m_finished)
            return;
        m_finished = true;
        m_failure = std::move(failure);
    }
    m_arrived.notify_all();
}

Result<InboundQueue::Chunk, WireError> InboundQueue::next(std::optional<Clock::time_point> deadline,
                                                          bool &resumeReading)
{
    resumeReading = false;
    Changing change(*this);
    std::unique_lock<std::mutex> &lock = change.lock();
    auto ready = [this] { return !m_chunks.empty() || m_finished; };
    if (!ready()) {
        m_waiting = true;
        if (deadline) {
            const bool arrived = m_arrived.wait_until(lock, *deadline, ready);
            m_waiting = false;
            if (!arrived)
                return unexpected(WireError::timeout());
        } else {
            m_arrived.wait(lock, ready);
            m_waiting = false;
        }
    }
    // Chunks go before the end, so bytes received ahead of a failure still reach the reader.
    if (!m_chunks.empty()) {
        Chunk chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        m_buffered -= chunk.size();
        // With marks of 100 and 40, chunks of 60 and 50 withhold at 110; taking 60 leaves 50,
        // still withheld, and taking 50 leaves 0, which resumes.
        if (m_readWithheld && m_buffered <= m_resumeAt) {
            m_readWithheld = false;
            resumeReading = true;
        }
        return chunk;
    }
    // Copied, not moved, so a later call reports the same failure.
    if (m_failure)
        return unexpected(*m_failure);
    return unexpected(WireError::connectionClosed());
}

std::size_t InboundQueue::buffered() const
{
    std::lock_guard lock(m_mutex);
    return m_buffered;
}

bool InboundQueue::isEmptyAndOpen() const
{
    return m_emptyAndOpen.load();
}

bool InboundQueue::isFinished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

bool InboundQueue::isReadWithheld() const
{
    std::lock_guard lock(m_mutex);
    return m_readWithheld;
}

} // namespace pelmar::wire
