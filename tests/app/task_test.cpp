// runTask, the task helper of every screen: the result reaches a live context on its thread; a
// context closed while its task runs, or just as the task ends, never hears of it, and what the
// continuation holds is let go on the context's thread when the context closes.
#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/kit/task.h"
#include "tests/support/qt_wait.h"

using namespace pelmar::app;

namespace {

// Records the thread it is destroyed on.
struct ReleaseWitness {
    std::atomic<QThread *> *releasedOn;
    ~ReleaseWitness() { releasedOn->store(QThread::currentThread()); }
};

TEST(RunTaskTest, TheResultReachesALiveContextOnItsThread)
{
    QObject context;
    std::atomic<QThread *> workedOn{nullptr};
    QThread *answeredOn = nullptr;
    int answer = 0;
    runTask(
        &context,
        [&workedOn] {
            workedOn.store(QThread::currentThread());
            return 42;
        },
        [&](int value) {
            answer = value;
            answeredOn = QThread::currentThread();
        });
    PELMAR_WAIT_UNTIL(answer == 42, 10000);
    EXPECT_NE(workedOn.load(), context.thread());
    EXPECT_EQ(answeredOn, context.thread());
}

TEST(RunTaskTest, AContextClosedWhileItsTaskRunsNeverHearsAndLetsGoAtOnce)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<QThread *> releasedOn{nullptr};
    std::atomic<bool> workEnded{false};
    bool answered = false;
    auto *context = new QObject;
    QThread *const contextThread = context->thread();
    {
        auto witness = std::make_shared<ReleaseWitness>(ReleaseWitness{&releasedOn});
        runTask(
            context,
            [released, &workEnded] {
                released.wait_for(std::chrono::seconds(10));
                workEnded.store(true);
                return 1;
            },
            [witness, &answered](int) { answered = true; });
    }
    delete context;
    // The continuation went with its context, on the context's thread, not later on the pool's.
    EXPECT_EQ(releasedOn.load(), contextThread);
    release.set_value();
    PELMAR_WAIT_UNTIL(workEnded.load(), 10000);
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
}

// A continuation may close its own context: the context's other task, finished too, is then never
// reached, and nothing of the closed context is touched after the continuation returns.
TEST(RunTaskTest, AContinuationMayCloseItsOwnContext)
{
    auto *context = new QObject;
    std::atomic<bool> destroyed{false};
    QObject::connect(context, &QObject::destroyed, [&destroyed] { destroyed.store(true); });
    int closedBy = 0, reachedAfterClose = 0;
    runTask(
        context, [] { return 1; },
        [&, context](int value) {
            closedBy = value;
            delete context;
        });
    // The second task ends once the first continuation closed the context.
    runTask(
        context,
        [&destroyed] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!destroyed.load() && std::chrono::steady_clock::now() < deadline)
                QThread::yieldCurrentThread();
            return 2;
        },
        [&](int) { ++reachedAfterClose; });
    // Work that ends at once still answers from the event loop, never inside runTask.
    EXPECT_EQ(closedBy, 0);
    PELMAR_WAIT_UNTIL(destroyed.load(), 10000);
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(closedBy, 1);
    EXPECT_EQ(reachedAfterClose, 0);
}

// Parts handed over while the work runs reach the context in order, each before the result; a
// part whose handler closes the context is the last thing the context hears.
TEST(RunTaskTest, PartsArriveInOrderBeforeTheResultWhileTheContextLives)
{
    QObject context;
    std::vector<std::string> heard;
    bool finished = false;
    runTaskWithParts<std::string>(
        &context,
        [](std::function<void(std::string)> sendPart) {
            for (const char *part : {"uno", "due", "tre"})
                sendPart(part);
            return 4;
        },
        [&](std::string part) { heard.push_back(std::move(part)); },
        [&](int value) {
            heard.push_back(std::to_string(value));
            finished = true;
        });
    PELMAR_WAIT_UNTIL(finished, 10000);
    EXPECT_EQ(heard, (std::vector<std::string>{"uno", "due", "tre", "4"}));

    auto *closing = new QObject;
    std::atomic<bool> destroyed{false};
    QObject::connect(closing, &QObject::destroyed, [&destroyed] { destroyed.store(true); });
    std::vector<int> parts;
    bool answered = false;
    runTaskWithParts<int>(
        closing,
        [&destroyed](std::function<void(int)> sendPart) {
            sendPart(1);
            // The second part goes once the first has closed the context: nobody hears it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!destroyed.load() && std::chrono::steady_clock::now() < deadline)
                QThread::yieldCurrentThread();
            sendPart(2);
            return 0;
        },
        [&, closing](int part) {
            parts.push_back(part);
            delete closing;
        },
        [&](int) { answered = true; });
    PELMAR_WAIT_UNTIL(destroyed.load(), 10000);
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(parts, std::vector<int>{1});
    EXPECT_FALSE(answered);
}

// Contexts closed just as their tasks end: none is reached after it is gone (a fault here shows
// as a crash, or as a use after free under AddressSanitizer).
TEST(RunTaskTest, ContextsClosedAsTheirTasksEndAreNeverReached)
{
    constexpr int rounds = 300;
    int answered = 0;
    for (int round = 0; round < rounds; ++round) {
        auto *context = new QObject;
        std::atomic<bool> ending{false};
        runTask(
            context, [&ending] { ending.store(true); }, [&answered] { ++answered; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ending.load() && std::chrono::steady_clock::now() < deadline)
            QThread::yieldCurrentThread();
        ASSERT_TRUE(ending.load()) << "the task of round " << round << " did not run";
        delete context;
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(answered, 0);
}

} // namespace
