// The task helper of every screen: work runs off the GUI thread, its continuation runs on the GUI
// thread and is dropped when the context object (the model) is gone or when a newer task took
// its slot.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace pelmar::app {

namespace task_detail {

// What a finished task posts to its receiver, and what each part it hands over early posts.
QEvent::Type finishedEventType();
QEvent::Type partEventType();

// A task without parts.
struct NoPart {};

// Where the pool thread leaves a task's parts and result, and whom it tells: the receiver is named
// here only while it lives (its destructor takes the lock to say it is gone), so the pool thread
// posts to it under the lock or not at all, and nothing the task hands over lives in the receiver.
template <typename R, typename Part> struct Meeting {
    std::mutex mutex;
    QObject *receiver = nullptr;
    // (A deque allocates when made: a task without parts keeps none.)
    std::conditional_t<std::is_same_v<Part, NoPart>, NoPart, std::deque<Part>> parts;
    std::unique_ptr<std::conditional_t<std::is_void_v<R>, bool, R>> result;
};

// Hands a part over from the pool thread: it reaches the receiver in order, before the result.
template <typename R, typename Part> class PartSender {
public:
    explicit PartSender(std::shared_ptr<Meeting<R, Part>> meeting) : m_meeting(std::move(meeting)) {}
    void operator()(Part part) const
    {
        std::lock_guard lock(m_meeting->mutex);
        if (!m_meeting->receiver)
            return;
        m_meeting->parts.push_back(std::move(part));
        QCoreApplication::postEvent(m_meeting->receiver, new QEvent(partEventType()));
    }

private:
    std::shared_ptr<Meeting<R, Part>> m_meeting;
};

// A child of the task's context on the context's thread: its parts, then one event and the
// continuation. It takes itself away before calling `done`, so that `done` may close the context;
// `onPart` may close it too, as it is called from a copy.
template <typename R, typename Part, typename OnPart, typename Done> class Receiver final : public QObject {
public:
    Receiver(QObject *context, std::shared_ptr<Meeting<R, Part>> meeting, OnPart onPart, Done done)
        : QObject(context), m_meeting(std::move(meeting)), m_onPart(std::move(onPart)), m_done(std::move(done))
    {
        m_meeting->receiver = this;
    }
    ~Receiver() override
    {
        std::lock_guard lock(m_meeting->mutex);
        m_meeting->receiver = nullptr;
    }

    bool event(QEvent *event) override
    {
        if constexpr (!std::is_same_v<Part, NoPart>) {
            if (event->type() == partEventType()) {
                std::optional<Part> part;
                {
                    std::lock_guard lock(m_meeting->mutex);
                    if (m_meeting->parts.empty())
                        return true;
                    part.emplace(std::move(m_meeting->parts.front()));
                    m_meeting->parts.pop_front();
                }
                OnPart onPart = m_onPart;
                onPart(std::move(*part));
                return true;
            }
        }
        if (event->type() != finishedEventType())
            return QObject::event(event);
        // The pool thread wrote the result before posting, under the lock the post took.
        std::shared_ptr<Meeting<R, Part>> meeting = m_meeting;
        Done done = std::move(m_done);
        delete this;
        if constexpr (std::is_void_v<R>)
            done();
        else
            done(std::move(*meeting->result));
        return true;
    }

private:
    std::shared_ptr<Meeting<R, Part>> m_meeting;
    OnPart m_onPart;
    Done m_done;
};

// The pool's side: runs the work, lets go of what it captured, leaves the result and posts.
template <typename R, typename Part, typename Work> class Runner final : public QRunnable {
public:
    Runner(Work work, std::shared_ptr<Meeting<R, Part>> meeting)
        : m_work(std::move(work)), m_meeting(std::move(meeting))
    {
    }

    void run() override
    {
        if constexpr (std::is_void_v<R>)
            call();
        else
            m_meeting->result = std::make_unique<R>(call());
        m_work.reset();
        std::lock_guard lock(m_meeting->mutex);
        if (m_meeting->receiver)
            QCoreApplication::postEvent(m_meeting->receiver, new QEvent(finishedEventType()));
    }

private:
    R call()
    {
        if constexpr (std::is_same_v<Part, NoPart>)
            return (*m_work)();
        else
            return (*m_work)(std::function<void(Part)>(PartSender<R, Part>(m_meeting)));
    }

    std::optional<Work> m_work;
    std::shared_ptr<Meeting<R, Part>> m_meeting;
};

template <typename R, typename Part, typename Work, typename OnPart, typename Done>
void start(QObject *context, Work work, OnPart onPart, Done done)
{
    auto meeting = std::make_shared<Meeting<R, Part>>();
    new Receiver<R, Part, OnPart, Done>(context, meeting, std::move(onPart), std::move(done));
    QThreadPool::globalInstance()->start(new Runner<R, Part, Work>(std::move(work), std::move(meeting)));
}

struct IgnoredPart {
    void operator()(NoPart) const {}
};

} // namespace task_detail

// Runs `work` on the thread pool; `done(result)` runs on `context`'s thread while `context` lives.
// The pool thread posts one event to a child of the context, and only while that child lives; the
// child goes with the context, and a result it never took is let go with the last of the two
// sides. `done` may close the context, and everything it holds is let go on the context's
// thread. It never runs inside runTask, even for work that ended at once: a refresh it starts
// cannot nest in its caller.
template <typename Work, typename Done>
void runTask(QObject *context, Work work, Done done)
{
    using R = std::invoke_result_t<Work>;
    task_detail::start<R, task_detail::NoPart>(context, std::move(work), task_detail::IgnoredPart{}, std::move(done));
}

// runTask for work that hands parts of its result over while it runs: `work(sendPart)` may call
// `sendPart(part)` from the pool thread (a std::function, which may be copied and kept), and
// each part reaches `onPart(part)` on the context's thread, in order and before `done`, while the
// context lives.
template <typename Part, typename Work, typename OnPart, typename Done>
void runTaskWithParts(QObject *context, Work work, OnPart onPart, Done done)
{
    using R = std::invoke_result_t<Work, std::function<void(Part)>>;
    task_detail::start<R, Part>(context, std::move(work), std::move(onPart), std::move(done));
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
