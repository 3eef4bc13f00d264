// The deadline thread of catalogue reads: a deadline that fires while its statement ends never
// reaches the statement that comes next, as release() waits for a stop being asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/remote/stop_deadlines.h"

namespace {

using namespace pelmar;

TEST(StopDeadlines, ReleaseWaitsForAStopBeingAskedForAndTellsItFired)
{
    StopDeadlines deadlines;
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> cancelGoOn;
    std::shared_future<void> goOn = cancelGoOn.get_future().share();
    std::atomic<bool> cancelling = false;
    auto stop = std::make_shared<StatementStop>();
    // The session's cancel takes its time (a connection closed, a kill sent).
    ASSERT_TRUE(stop->arm([&] {
        cancelling = true;
        goOn.wait();
        std::lock_guard lock(mutex);
        order.push_back("cancel done");
    }));
    const auto ticket = deadlines.watch(stop, StopDeadlines::Clock::now());
    while (!cancelling)
        std::this_thread::yield();
    std::thread releasing([&] {
        const bool fired = deadlines.release(ticket);
        std::lock_guard lock(mutex);
        order.push_back(fired ? "released, fired" : "released");
    });
    // However long the release waits here, it returns only once the cancel has.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelGoOn.set_value();
    releasing.join();
    EXPECT_EQ(order, (std::vector<std::string>{"cancel done", "released, fired"}));
}

TEST(StopDeadlines, AWatchReleasedBeforeItsDeadlineIsNeverStopped)
{
    StopDeadlines deadlines;
    std::atomic<int> cancels = 0;
    auto stop = std::make_shared<StatementStop>();
    ASSERT_TRUE(stop->arm([&] { ++cancels; }));
    const auto ticket = deadlines.watch(stop, StopDeadlines::Clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(deadlines.release(ticket));
    EXPECT_FALSE(deadlines.release(ticket)) << "a second release finds nothing";
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(stop->isRequested());
}

} // namespace
