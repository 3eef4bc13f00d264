// Every thread of Qt's global pool held by a task of the test's own until release() or the end of
// the object, so that work handed to the pool meanwhile waits in its queue: how a test reaches the
// moment between a task being started and its running.
#pragma once

#include <QSemaphore>
#include <QThreadPool>

namespace pelmar::test {

class BusyThreadPool {
public:
    BusyThreadPool() : m_count(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < m_count; ++i)
            QThreadPool::globalInstance()->start([this] {
                m_started.release();
                m_release.acquire();
            });
        // Tasks of earlier tests may hold a thread a little longer.
        m_busy = m_started.tryAcquire(m_count, 30'000);
    }
    ~BusyThreadPool() { release(); }
    BusyThreadPool(const BusyThreadPool &) = delete;
    BusyThreadPool &operator=(const BusyThreadPool &) = delete;

    // Whether every thread was taken.
    bool isBusy() const { return m_busy; }
    void release()
    {
        if (m_released)
            return;
        m_released = true;
        m_release.release(m_count);
    }

private:
    const int m_count;
    QSemaphore m_started;
    QSemaphore m_release;
    bool m_busy = false;
    bool m_released = false;
};

} // namespace pelmar::test
