// InboundQueue: chunks received on the I/O thread and not yet taken by the reader, with the
// back-pressure that stops reading the socket while too much waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/result.h"
#include "drivers/wire/byte_buffer.h"
#include "drivers/wire/wire_error.h"

namespace pelmar::wire {

class InboundQueue {
public:
    using Chunk = ByteStorage;
    using Clock = std::chrono::steady_clock;

    InboundQueue(std::size_t withholdAt, std::size_t resumeAt) : m_withholdAt(withholdAt), m_resumeAt(resumeAt) {}

    // I/O thread. Returns false when the socket must not be read again until the reader has taken
    // enough (the read is then withheld).
    bool push(Chunk chunk);
    // I/O thread (or anyone): ends the queue; the first end wins. No failure: an orderly end.
    void finish(std::optional<WireError> failure);

    // The reader. The next chunk (queued chunks always first), the end's error once finished, or
    // a time-out at the deadline. `resumeReading` is set when the withheld read must restart.
    Result<Chunk, WireError> next(std::optional<Clock::time_point> deadline, bool &resumeReading);

    std::size_t buffered() const;
    // Nothing queued, not finished and reading not withheld: the next bytes are still in the socket.
    bool isEmptyAndOpen() const;
    bool isFinished() const;
    bool isReadWithheld() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Chunk> m_chunks;
    std::size_t m_buffered = 0;
    bool m_finished = false;
    std::optional<WireError> m_failure;
    bool m_readWithheld = false;
    bool m_waiting = false;
    // isEmptyAndOpen()'s answer, so that the reader's look before each direct read takes no lock:
    // written only by Changing, from what it is made of, under the lock.
    std::atomic<bool> m_emptyAndOpen{true};
    // The lock of every change of the queue: as it is let go, the answer above is written again,
    // so that no change can leave it behind.
    class Changing {
    public:
        explicit Changing(InboundQueue &queue) : m_queue(queue), m_lock(queue.m_mutex) {}
        ~Changing()
        {
            m_queue.m_emptyAndOpen.store(m_queue.m_chunks.empty() && !m_queue.m_finished && !m_queue.m_readWithheld);
        }
        Changing(const Changing &) = delete;
        Changing &operator=(const Changing &) = delete;
        std::unique_lock<std::mutex> &lock() { return m_lock; }

    private:
        InboundQueue &m_queue;
        std::unique_lock<std::mutex> m_lock;
    };
    const std::size_t m_withholdAt;
    const std::size_t m_resumeAt;
};

} // namespace pelmar::wire
