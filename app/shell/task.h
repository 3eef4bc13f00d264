// The task helper of every screen: work runs off the GUI thread, its continuation runs on the GUI
// thread and is dropped when the context object (the model) is gone or when a newer task took
// its slot.
#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace pelmar::app {

// Runs `work` on the thread pool; `done(result)` runs on `context`'s thread while `context` lives,
// always after runTask has returned: work that ends before its continuation is attached would
// otherwise have `done` called from inside runTask, in the middle of its caller.
template <typename Work, typename Done>
auto runTask(QObject *context, Work work, Done done)
{
    using R = std::invoke_result_t<Work>;
    QFuture<R> future = QtConcurrent::run(std::move(work));
    auto attaching = std::make_shared<std::atomic<bool>>(true);
    if constexpr (std::is_void_v<R>) {
        auto attached = future.then(context, [context, attaching, done = std::move(done)]() mutable {
            if (*attaching)
                QMetaObject::invokeMethod(context, [done = std::move(done)]() mutable { done(); }, Qt::QueuedConnection);
            else
                done();
        });
        *attaching = false;
        return attached;
    } else {
        auto attached = future.then(context, [context, attaching, done = std::move(done)](R result) mutable {
            if (*attaching)
                QMetaObject::invokeMethod(
                    context,
                    [done = std::move(done), kept = std::make_shared<R>(std::move(result))]() mutable {
                        done(std::move(*kept));
                    },
                    Qt::QueuedConnection);
            else
                done(std::move(result));
        });
        *attaching = false;
        return attached;
    }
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
