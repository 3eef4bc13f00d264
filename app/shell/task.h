// The task helper of every screen: work runs off the GUI thread, its continuation runs on the GUI
// thread and is dropped when the context object (the model) is gone or when a newer task took
// its slot.
#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace pelmar::app {

// Runs `work` on the thread pool; `done(result)` runs on `context`'s thread while `context` lives.
// The future is watched by a child of the context: the pool thread only ever posts to the watcher,
// under the future's own lock, and the watcher goes with the context. (A continuation attached with
// QFuture::then(context) reads the context from the pool thread, which can reach a context that
// is being destroyed.) `done` itself is queued once more to the context, so that it may close the
// context, and everything it holds is let go on the context's thread. It never runs inside
// runTask, even for work that ended at once: a refresh it starts cannot nest in its caller.
template <typename Work, typename Done>
void runTask(QObject *context, Work work, Done done)
{
    using R = std::invoke_result_t<Work>;
    auto *watcher = new QFutureWatcher<R>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [context, watcher, done = std::move(done)]() mutable {
                         QFuture<R> future = watcher->future();
                         watcher->deleteLater();
                         QMetaObject::invokeMethod(
                             context,
                             [future, done = std::move(done)]() mutable {
                                 if constexpr (std::is_void_v<R>)
                                     done();
                                 else
                                     done(future.takeResult());
                             },
                             Qt::QueuedConnection);
                     });
    watcher->setFuture(QtConcurrent::run(std::move(work)));
}

// One running task per screen: starting another cancels the one before (its `cancel` runs, its
// continuation is dropped), and so does cancel() when the screen closes.
class TaskSlot {
public:
    TaskSlot() = default;
    TaskSlot(const TaskSlot &) = delete;
    TaskSlot &operator=(const TaskSlot &) = delete;
    ~TaskSlot() { cancel(); }

    template <typename Work, typename Done>
    void start(QObject *context, Work work, Done done, std::function<void()> cancelWork = {})
    {
        cancel();
        const auto generation = ++*m_generation;
        m_cancel = std::move(cancelWork);
        m_running = true;
        std::weak_ptr<int> current = m_generation;
        using R = std::invoke_result_t<Work>;
        if constexpr (std::is_void_v<R>) {
            runTask(context, std::move(work), [this, current, generation, done = std::move(done)]() mutable {
                if (!isCurrent(current, generation))
                    return;
                finish();
                done();
            });
        } else {
            runTask(context, std::move(work),
                    [this, current, generation, done = std::move(done)](R result) mutable {
                        if (!isCurrent(current, generation))
                            return;
                        finish();
                        done(std::move(result));
                    });
        }
    }

    bool isRunning() const { return m_running; }

    void cancel()
    {
        ++*m_generation;
        m_running = false;
        if (auto cancelWork = std::exchange(m_cancel, {}))
            cancelWork();
    }

private:
    static bool isCurrent(const std::weak_ptr<int> &current, int generation)
    {
        const auto value = current.lock();
        return value && *value == generation;
    }
    void finish()
    {
        m_running = false;
        m_cancel = {};
    }

    std::shared_ptr<int> m_generation = std::make_shared<int>(0);
    std::function<void()> m_cancel;
    bool m_running = false;
};

} // namespace pelmar::app
