// CancelTimer, the bound of the catalogue reads: one thread serves wait after wait, a bound that
// passes fires once and says so, a disarmed one never fires, and disarm waits for a firing that
// is under way (the cancel it sends must end before the read's outcome is judged).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "drivers/connect/cancel_guard.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using pelmar::CancelTimer;
using pelmar::test::waitUntil;

TEST(CancelTimer, FiresOncePerPassedBoundAndServesWaitAfterWait)
{
    std::atomic<int> fired{0};
    CancelTimer timer([&] { ++fired; });
    for (int wait = 1; wait <= 3; ++wait) {
        timer.arm(1h);
        EXPECT_FALSE(timer.disarm()) << "wait " << wait;
        timer.arm(1ms);
        ASSERT_TRUE(waitUntil([&] { return fired.load() == wait; }, 30s)) << "wait " << wait;
        EXPECT_TRUE(timer.disarm()) << "wait " << wait;
    }
    EXPECT_EQ(fired.load(), 3);
}

// A bound armed while the thread still sleeps toward a dropped earlier one is not woken for: at
// the old bound the thread finds the new one and sleeps on to it; a bound earlier than the one it
// sleeps toward wakes it.
TEST(CancelTimer, ALaterBoundOutlivesTheDroppedOneAndAnEarlierOneWakesTheThread)
{
    std::atomic<int> fired{0};
    CancelTimer timer([&] { ++fired; });
    timer.arm(20ms);
    EXPECT_FALSE(timer.disarm());
    timer.arm(1h);
    EXPECT_FALSE(waitUntil([&] { return fired.load() > 0; }, 300ms)) << "fired at the dropped bound";
    EXPECT_FALSE(timer.disarm());
    timer.arm(1h);
    timer.arm(1ms);
    ASSERT_TRUE(waitUntil([&] { return fired.load() == 1; }, 30s));
    EXPECT_TRUE(timer.disarm());
}

TEST(CancelTimer, DisarmWaitsForAFiringUnderWay)
{
    std::atomic<bool> entered{false}, release{false}, finished{false};
    CancelTimer timer([&] {
        entered = true;
        while (!release)
            std::this_thread::yield();
        finished = true;
    });
    timer.arm(1ms);
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }, 30s));
    std::atomic<bool> disarmed{false};
    bool sawFiring = false;
    std::thread reader([&] {
        sawFiring = timer.disarm();
        disarmed = true;
    });
    EXPECT_FALSE(waitUntil([&] { return disarmed.load(); }, 50ms)) << "disarm returned while the cancel ran";
    release = true;
    reader.join();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(sawFiring);
}

} // namespace
