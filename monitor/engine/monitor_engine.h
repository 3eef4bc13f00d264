// MonitorEngine: checks every monitored target in passes separated by the interval, keeps the
// latest sample of each, stores every sample, reports only changes of state, and deletes samples
// older than seven days after every pass. Probing and reacting belong to the caller.
//
// A pass runs its probes through a bounded set of worker threads (each probe holds sockets and
// an event queue: hundreds at once exhaust a desktop session's descriptors), and passes never
// overlap: a pass asked while one runs waits for it, and a sample older than the one kept for
// its target is dropped, so a late answer never overrides a newer one.
//
// Every field lives under m_mutex; the samples of all passes are handled one at a time under
// m_handling (so the latest map and the store agree and each change is compared with the state
// held when it is handled), and the change handler runs there without m_mutex held, so an update
// or a read may come in meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "monitor/engine/background_threads.h"
#include "monitor/engine/health.h"
#include "monitor/engine/monitor_clock.h"
#include "monitor/engine/monitor_history.h"

namespace pelmar::monitor {

class MonitorEngine {
public:
    // Checks one target; never fails (a failed check is a down sample). Runs on one of a pass's
    // worker threads, up to `probesAtOnce` at once; `stop` is requested when the loop is stopped,
    // and a probe may end early.
    using Probe = std::function<HealthSample(const MonitorTarget &, std::stop_token stop)>;
    // The new sample and the state of the target's previous sample (unknown without one).
    using OnChange = std::function<void(const HealthSample &, HealthState previous)>;

    static constexpr std::chrono::seconds retention{604'800};
    static constexpr std::chrono::seconds defaultInterval{60};
    static constexpr std::size_t probesAtOnce = 24;

    MonitorEngine(std::shared_ptr<MonitorHistory> history, Probe probe, OnChange onChange,
                  std::shared_ptr<MonitorClock> clock = std::make_shared<SystemMonitorClock>());
    // Stops the loop and waits for every pass still running.
    ~MonitorEngine();
    MonitorEngine(const MonitorEngine &) = delete;
    MonitorEngine &operator=(const MonitorEngine &) = delete;

    std::unordered_map<MonitorTarget, HealthSample> latest() const;
    std::vector<MonitorTarget> targets() const;
    std::chrono::seconds interval() const;

    // The full new list and interval. Starts the loop when none runs; otherwise added targets
    // are probed at once in a pass of their own and the loop keeps its rhythm.
    void update(std::vector<MonitorTarget> targets, std::chrono::seconds interval);
    // (Re)starts the loop: a pass at once, then one every interval after a pass ends.
    void start();
    // Ends the loop after the pass it is in; does not wait.
    void stop();
    bool isRunning() const;

    // One pass over `targets`, or over all current targets; returns when the pass and its
    // retention delete are done. Waits first for a pass that is running; returns without a pass
    // when `stop` is requested meanwhile.
    void checkNow(std::optional<std::vector<MonitorTarget>> targets = std::nullopt, std::stop_token stop = {});
    // One pass over all current targets, on a thread of the engine's own, once the running pass
    // ends; returns at once. A request while another such pass still waits adds nothing. When
    // the engine goes, the pass's probes are asked to stop and the pass is waited for.
    void checkInBackground();

    std::vector<HealthSample> samples(const MonitorTarget &target, SampleDate since);

private:
    void runLoop(std::stop_token stop);
    void handle(const HealthSample &sample, std::uint64_t pass);
    void startLoopLocked();
    void runPass(const std::vector<MonitorTarget> &list, std::stop_token stop);

    const std::shared_ptr<MonitorHistory> m_history;
    const Probe m_probe;
    const OnChange m_onChange;
    const std::shared_ptr<MonitorClock> m_clock;

    mutable std::mutex m_mutex;
    std::vector<MonitorTarget> m_targets;
    std::chrono::seconds m_interval = defaultInterval;
    std::unordered_map<MonitorTarget, HealthSample> m_latest;
    // The pass each kept sample came from, and the number of passes begun.
    std::unordered_map<MonitorTarget, std::uint64_t> m_latestPass;
    std::uint64_t m_passes = 0;
    // Stops the running loop; absent while idle.
    std::optional<std::stop_source> m_loop;
    // Stopped loops and catch-up passes, joined at destruction.
    BackgroundThreads m_finished;

    std::mutex m_handling;

    // One pass at a time: set while a pass runs, under m_passMutex.
    std::mutex m_passMutex;
    std::condition_variable_any m_passEnded;
    bool m_passRunning = false;
    // A background pass of every target waits for its turn (under m_mutex).
    bool m_fullPassWaiting = false;
};

} // namespace pelmar::monitor
