// The engine's passes: a bounded set of workers takes the targets in turn, samples are handled on
// the pass's thread in the order the probes finish, and passes run one after another.
#include "monitor/engine/monitor_engine.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>

namespace pelmar::monitor {

MonitorEngine::MonitorEngine(std::shared_ptr<MonitorHistory> history, Probe probe, OnChange onChange,
                             std::shared_ptr<MonitorClock> clock)
    : m_history(std::move(history)), m_probe(std::move(probe)), m_onChange(std::move(onChange)),
      m_clock(std::move(clock))
{
}

MonitorEngine::~MonitorEngine()
{
    std::list<std::jthread> threads;
    {
        std::lock_guard guard(m_mutex);
        m_loop.reset();
        threads = m_finished.takeAll();
    }
    threads.clear(); // joins, outside the lock the passes need
}

std::unordered_map<MonitorTarget, HealthSample> MonitorEngine::latest() const
{
    std::lock_guard guard(m_mutex);
    return m_latest;
}

std::vector<MonitorTarget> MonitorEngine::targets() const
{
    std::lock_guard guard(m_mutex);
    return m_targets;
}

std::chrono::seconds MonitorEngine::interval() const
{
    std::lock_guard guard(m_mutex);
    return m_interval;
}

bool MonitorEngine::isRunning() const
{
    std::lock_guard guard(m_mutex);
    return m_loop.has_value();
}

void MonitorEngine::update(std::vector<MonitorTarget> targets, std::chrono::seconds interval)
{
    std::lock_guard guard(m_mutex);
    std::vector<MonitorTarget> added;
    std::set<MonitorTarget> seen;
    for (const auto &target : targets) {
        if (std::find(m_targets.begin(), m_targets.end(), target) == m_targets.end() && seen.insert(target).second)
            added.push_back(target);
    }
    m_targets = std::move(targets);
    m_interval = interval;
    const auto removed = [this](const auto &entry) {
        return std::find(m_targets.begin(), m_targets.end(), entry.first) == m_targets.end();
    };
    std::erase_if(m_latest, removed);
    std::erase_if(m_latestPass, removed);
    if (!m_loop) {
        startLoopLocked();
        return;
    }
    if (!added.empty()) {
        // A catch-up pass of its own; a later stop() does not cut it short.
        m_finished.start([this, added](std::stop_token stop) { checkNow(added, stop); });
    }
}

void MonitorEngine::checkInBackground()
{
    std::lock_guard guard(m_mutex);
    // A pass of every target that has not begun yet will read the targets when it does.
    if (m_fullPassWaiting)
        return;
    m_fullPassWaiting = true;
    m_finished.start([this](std::stop_token stop) {
        std::vector<MonitorTarget> list;
        {
            std::unique_lock pass(m_passMutex);
            m_passEnded.wait(pass, stop, [this] { return !m_passRunning; });
            {
                std::lock_guard guard(m_mutex);
                m_fullPassWaiting = false;
                list = m_targets;
            }
            if (stop.stop_requested())
                return;
            m_passRunning = true;
        }
        runPass(list, stop);
    });
}

void MonitorEngine::start()
{
    std::lock_guard guard(m_mutex);
    startLoopLocked();
}

void MonitorEngine::startLoopLocked()
{
    if (m_loop)
        m_loop->request_stop();
    m_loop.emplace();
    // The loop ends when it is stopped or when the engine goes (the thread's own token).
    m_finished.start([this, loopStop = m_loop->get_token()](std::stop_token own) {
        std::stop_source either;
        std::stop_callback onLoop(loopStop, [&either] { either.request_stop(); });
        std::stop_callback onOwn(own, [&either] { either.request_stop(); });
        runLoop(either.get_token());
    });
}

void MonitorEngine::stop()
{
    std::lock_guard guard(m_mutex);
    if (!m_loop)
        return;
    m_loop->request_stop();
    m_loop.reset();
}

void MonitorEngine::runLoop(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        checkNow(std::nullopt, stop);
        if (stop.stop_requested())
            return;
        m_clock->pause(interval(), stop);
    }
}

void MonitorEngine::checkNow(std::optional<std::vector<MonitorTarget>> targets, std::stop_token stop)
{
    {
        std::unique_lock pass(m_passMutex);
        m_passEnded.wait(pass, stop, [this] { return !m_passRunning; });
        if (stop.stop_requested())
            return;
        m_passRunning = true;
    }
    runPass(targets ? *targets : this->targets(), stop);
}

void MonitorEngine::runPass(const std::vector<MonitorTarget> &list, std::stop_token stop)
{
    std::uint64_t pass;
    {
        std::lock_guard guard(m_mutex);
        pass = ++m_passes;
    }
    // Finished samples queue up here and are handled on this thread, in the order they arrive.
    std::mutex queueMutex;
    std::condition_variable arrived;
    std::deque<HealthSample> finished;
    std::size_t next = 0, workersLeft = std::min(list.size(), probesAtOnce);
    std::vector<std::jthread> workers;
    workers.reserve(workersLeft);
    for (std::size_t i = 0, count = workersLeft; i < count; ++i) {
        workers.emplace_back([&] {
            for (;;) {
                std::size_t index;
                {
                    std::lock_guard guard(queueMutex);
                    // A stopped pass starts no more probes; the ones running may end early.
                    if (next == list.size() || stop.stop_requested()) {
                        --workersLeft;
                        arrived.notify_one();
                        return;
                    }
                    index = next++;
                }
                HealthSample sample = m_probe(list[index], stop);
                std::lock_guard guard(queueMutex);
                finished.push_back(std::move(sample));
                arrived.notify_one();
            }
        });
    }
    for (;;) {
        std::unique_lock lock(queueMutex);
        arrived.wait(lock, [&] { return !finished.empty() || workersLeft == 0; });
        if (finished.empty())
            break;
        HealthSample sample = std::move(finished.front());
        finished.pop_front();
        lock.unlock();
        handle(sample, pass);
    }
    workers.clear();
    m_history->deleteSamples(m_clock->now() - retention);
    {
        std::lock_guard pass(m_passMutex);
        m_passRunning = false;
    }
    m_passEnded.notify_all();
}

void MonitorEngine::handle(const HealthSample &sample, std::uint64_t pass)
{
    std::lock_guard handling(m_handling);
    HealthState previous = HealthState::unknown;
    {
        std::lock_guard guard(m_mutex);
        if (std::find(m_targets.begin(), m_targets.end(), sample.target) == m_targets.end())
            return; // removed while its probe ran
        // An answer of an earlier pass than the one kept (a probe that hung) says nothing newer;
        // passes are ordered by their start, never by the wall clock.
        auto &kept = m_latestPass[sample.target];
        if (pass < kept)
            return;
        kept = pass;
        if (auto found = m_latest.find(sample.target); found != m_latest.end())
            previous = found->second.state;
        m_latest.insert_or_assign(sample.target, sample);
        m_history->insert(sample);
    }
    if (previous != sample.state && m_onChange)
        m_onChange(sample, previous);
}

std::vector<HealthSample> MonitorEngine::samples(const MonitorTarget &target, SampleDate since)
{
    return m_history->samples(target, since);
}

} // namespace pelmar::monitor
