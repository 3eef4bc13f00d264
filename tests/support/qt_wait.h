// Waiting in GoogleTest tests of the desktop program: the condition is polled while the event
// loop runs, and a condition that does not come fails the test (QtTest's own QTRY macros only
// report to QtTest, so a GoogleTest run would pass them silently).
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#define PELMAR_WAIT_UNTIL(condition, milliseconds)                                                                     \
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, milliseconds))                           \
        << "waited " << (milliseconds) << " ms for: " #condition

namespace pelmar::test {

// Waits until the thread pool has no task left and what those tasks posted to this thread has
// run: a task's watcher is told on this thread, and it queues the task's continuation once more.
// A continuation that starts another task is waited for too. False after `milliseconds`.
inline bool waitForPoolSettled(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    const auto left = [&] { return std::max<int>(1, milliseconds - int(clock.elapsed())); };
    for (;;) {
        if (!QThreadPool::globalInstance()->waitForDone(left()))
            return false;
        for (int hop = 0; hop < 2; ++hop) {
            const auto reached = std::make_shared<bool>(false);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [reached] { *reached = true; }, Qt::QueuedConnection);
            if (!QTest::qWaitFor([reached] { return *reached; }, left()))
                return false;
        }
        if (QThreadPool::globalInstance()->activeThreadCount() == 0)
            return true;
        if (clock.elapsed() >= milliseconds)
            return false;
    }
}

} // namespace pelmar::test

#define PELMAR_WAIT_FOR_POOL(milliseconds)                                                                             \
    ASSERT_TRUE(::pelmar::test::waitForPoolSettled(milliseconds))                                                      \
        << "waited " << (milliseconds) << " ms for the thread pool's tasks and their ends"
