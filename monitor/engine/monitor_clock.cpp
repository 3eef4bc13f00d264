// The system clock's pause on the boot-time clock.
#include "monitor/engine/monitor_clock.h"

#include <time.h>

namespace pelmar::monitor {

std::chrono::nanoseconds SystemMonitorClock::bootTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void SystemMonitorClock::pauseOn(const std::function<std::chrono::nanoseconds()> &now,
                                 std::chrono::steady_clock::duration duration, std::stop_token stop,
                                 std::chrono::steady_clock::duration slice)
{
    const std::chrono::nanoseconds end = now() + std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
        const std::chrono::nanoseconds left = end - now();
        if (left <= std::chrono::nanoseconds::zero() || stop.stop_requested())
            return;
        const auto wait = std::min<std::chrono::steady_clock::duration>(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(left), slice);
        wake.wait_for(lock, stop, wait, [] { return false; });
    }
}

} // namespace pelmar::monitor
