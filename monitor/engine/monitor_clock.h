// MonitorClock: the engine's sense of time, so that tests can drive the schedule. The system
// clock dates samples; pauses run on the clock that goes on during system sleep (CLOCK_BOOTTIME)
// and end at once when stop is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "monitor/engine/health.h"

namespace pelmar::monitor {

class MonitorClock {
public:
    virtual ~MonitorClock() = default;
    virtual SampleDate now() = 0;
    // Waits `duration` or until `stop` is requested, whichever comes first.
    virtual void pause(std::chrono::steady_clock::duration duration, std::stop_token stop) = 0;
};

class SystemMonitorClock final : public MonitorClock {
public:
    SampleDate now() override { return SampleClock::now(); }
    void pause(std::chrono::steady_clock::duration duration, std::stop_token stop) override
    {
        pauseOn(bootTime, duration, stop, std::chrono::seconds(1));
    }

    // The time since boot, sleep included.
    static std::chrono::nanoseconds bootTime();
    // Waits until `now` has moved `duration` on, looking at it at least every `slice` of the
    // monotonic clock, which stops during sleep: after a resume the pause ends within a slice
    // instead of a whole pause late.
    static void pauseOn(const std::function<std::chrono::nanoseconds()> &now,
                        std::chrono::steady_clock::duration duration, std::stop_token stop,
                        std::chrono::steady_clock::duration slice);
};

} // namespace pelmar::monitor
