// StopDeadlines: asks for the stop of each watched statement whose time is up, from one thread
// of its own that starts with the first watch and ends with the object, so that bounding a read
// costs no thread start and join. Watches may overlap, from any threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/session/statement_stop.h"

namespace pelmar {

class StopDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    StopDeadlines() = default;
    ~StopDeadlines();
    StopDeadlines(const StopDeadlines &) = delete;
    StopDeadlines &operator=(const StopDeadlines &) = delete;

    // From now until release(), stop->request() once `deadline` has passed.
    std::uint64_t watch(std::shared_ptr<StatementStop> stop, Clock::time_point deadline);
    // Ends the watch; true when its stop was asked for by the deadline. A stop being asked for
    // at that moment is waited for, so that none reaches the statement that comes next.
    bool release(std::uint64_t ticket);

private:
    struct Watch {
        std::shared_ptr<StatementStop> stop;
        Clock::time_point deadline;
        bool fired = false;
        bool requesting = false; // its stop->request() is running, off the lock
    };
    void serve();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint64_t, Watch> m_watches;
    std::uint64_t m_next = 0;
    bool m_ending = false;
    std::thread m_thread;
};

} // namespace pelmar
