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

// Waits until what was posted to this thread before the call has been handled, and `hops - 1`
// rounds of what those handlers posted in turn. False after `milliseconds`.
inline bool waitForPostedEvents(int milliseconds, int hops = 2)
{
    QElapsedTimer clock;
    clock.start();
    for (int hop = 0; hop < hops; ++hop) {
        const auto reached = std::make_shared<bool>(false);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [reached] { *reached = true; }, Qt::QueuedConnection);
        if (!QTest::qWaitFor([reached] { return *reached; }, std::max<int>(1, milliseconds - int(clock.elapsed()))))
            return false;
    }
    return true;
}

// Waits until the thread pool has no task left and what those tasks posted to this thread has
// run: a task's watcher is told on this thread, and it queues the task's continuation once more.
// A continuation that starts another task is waited for too. False after `milliseconds`.
inline bool waitForPoolSettled(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    const auto left = [&] { return std::max<int>(1, milliseconds - int(clock.elapsed())); };
    for (;;) {
        if (!QThreadPool::globalInstance()->waitForDone(left()) || !waitForPostedEvents(left()))
            return false;
        if (QThreadPool::globalInstance()->activeThreadCount() == 0)
            return true;
        if (clock.elapsed() >= milliseconds)
            return false;
    }
}

// The child of `parent` with that object name once it is shown (a question the window raises);
// null when none shows within `milliseconds`.
template <typename Widget> Widget *waitForShownChild(QObject *parent, const QString &name, int milliseconds)
{
    Widget *found = nullptr;
    (void)QTest::qWaitFor([&] { return (found = parent->findChild<Widget *>(name)) && found->isVisible(); },
                          milliseconds);
    return found && found->isVisible() ? found : nullptr;
}

// Clicks the button of a message box that reads `text`, as a user answers it; false when it has
// none.
template <typename Box> bool clickButtonReading(Box *box, const QString &text)
{
    for (auto *button : box->buttons())
        if (button->text() == text) {
            QTest::mouseClick(button, Qt::LeftButton);
            return true;
        }
    return false;
}

} // namespace pelmar::test

#define PELMAR_WAIT_FOR_POOL(milliseconds)                                                                             \
    ASSERT_TRUE(::pelmar::test::waitForPoolSettled(milliseconds))                                                      \
        << "waited " << (milliseconds) << " ms for the thread pool's tasks and their ends"

#define PELMAR_WAIT_FOR_POSTED(milliseconds)                                                                           \
    ASSERT_TRUE(::pelmar::test::waitForPostedEvents(milliseconds))                                                     \
        << "waited " << (milliseconds) << " ms for the events posted to this thread"
