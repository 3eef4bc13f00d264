// MonitorEngine with a clock the test drives, probing the real PostgreSQL, MariaDB, Redis and
// sshd through TargetProbe: the first pass at once, only changes reported, removed targets
// ignored, added targets probed at once, the retention delete, a missing password as unknown, a
// closed port as down, and a background pass that ends with the engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/secrets/in_memory_secret_store.h"
#include "core/secrets/keychain.h"
#include "monitor/engine/monitor_engine.h"
#include "monitor/engine/target_probe.h"
#include "tests/monitor/test_sshd.h"
#include "tests/support/cutting_proxy.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace pelmar::monitor {
namespace {

using namespace std::chrono_literals;

// What a server's figures above their limits read as.
constexpr const char *machineLimits[] = {"CPU oltre", "Memoria oltre", "Disco oltre"};

// Pauses wait for the test: each pause is recorded and ends when the test lets it go.
class StepClock final : public MonitorClock {
public:
    SampleDate now() override
    {
        std::lock_guard guard(m_mutex);
        return m_now;
    }
    void setNow(SampleDate date)
    {
        std::lock_guard guard(m_mutex);
        m_now = date;
    }
    void pause(std::chrono::steady_clock::duration duration, std::stop_token stop) override
    {
        std::unique_lock lock(m_mutex);
        m_pauses.push_back(duration);
        m_changed.notify_all();
        const std::size_t mine = m_pauses.size();
        m_changed.wait(lock, stop, [&] { return m_released >= mine; });
    }
    // Waits until `count` pauses have begun.
    bool waitForPauses(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_pauses.size() >= count; });
    }
    void release()
    {
        std::lock_guard guard(m_mutex);
        ++m_released;
        m_changed.notify_all();
    }
    std::vector<std::chrono::steady_clock::duration> pauses()
    {
        std::lock_guard guard(m_mutex);
        return m_pauses;
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    SampleDate m_now = SampleClock::now();
    std::vector<std::chrono::steady_clock::duration> m_pauses;
    std::size_t m_released = 0;
};

struct Change {
    HealthSample sample;
    HealthState previous;
};

struct Changes {
    std::mutex mutex;
    std::vector<Change> list;
    void add(const HealthSample &sample, HealthState previous)
    {
        std::lock_guard guard(mutex);
        list.push_back({sample, previous});
    }
    // The changes of the database targets; the server's state follows this machine's load.
    std::vector<Change> copy()
    {
        std::lock_guard guard(mutex);
        std::vector<Change> databases;
        for (const auto &change : list)
            if (!change.sample.target.isHost())
                databases.push_back(change);
        return databases;
    }
};

ConnectionProfile profile(DatabaseEngine engine, const std::string &prefix, const std::string &user)
{
    ConnectionProfile p;
    p.id = Uuid::random();
    p.name = prefix;
    p.engine = engine;
    p.host = test::env(prefix + "_HOST");
    p.port = test::envPort(prefix + "_PORT");
    p.username = user;
    p.database = engine == DatabaseEngine::redis ? "" : test::env(prefix + "_DB");
    p.tls = TLSMode::disabled;
    p.isMonitored = true;
    return p;
}

// A library of real connections with their passwords in an in-memory store.
struct Library {
    std::map<Uuid, ConnectionProfile> connections;
    std::map<Uuid, SSHHostProfile> hosts;
    Keychain keychain{std::make_shared<InMemorySecretStore>()};
    TestServer sshd;

    MonitorTarget add(ConnectionProfile p, std::optional<std::string> password)
    {
        if (password) {
            EXPECT_TRUE(keychain.save(*password, KeychainItem::connectionPassword(p.id)).hasValue());
        }
        connections[p.id] = p;
        return MonitorTarget::connection(p.id);
    }

    ProbeLookup lookup()
    {
        ProbeLookup lookup;
        lookup.connection =
            [this](const Uuid &id) -> std::optional<std::pair<ConnectionProfile, std::optional<SSHHostProfile>>> {
            auto found = connections.find(id);
            if (found == connections.end())
                return std::nullopt;
            return std::make_pair(found->second, std::optional<SSHHostProfile>());
        };
        lookup.host = [this](const Uuid &id) -> std::optional<SSHHostProfile> {
            auto found = hosts.find(id);
            return found == hosts.end() ? std::nullopt : std::optional(found->second);
        };
        lookup.opener.readSecret = [this](const KeychainItem &item) { return keychain.read(item); };
        lookup.opener.manager = &sshd.manager;
        return lookup;
    }
};

TEST(MonitorEngine, ProbesTheRealServersAndReportsOnlyChanges)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    PELMAR_REQUIRE_ENV("MYSQL_HOST");
    PELMAR_REQUIRE_ENV("REDIS_HOST");
    Library library;
    ASSERT_TRUE(library.sshd.load());
    library.hosts[library.sshd.host.id] = library.sshd.host;
    const std::string password = test::env("PASSWORD");

    struct Case {
        std::string name;
        MonitorTarget target;
        HealthState expected;
    };
    ConnectionProfile closed = profile(DatabaseEngine::postgresql, "PG", test::env("PG_SCRAM_USER"));
    closed.port = 1; // nothing listens there
    ConnectionProfile noPassword = profile(DatabaseEngine::postgresql, "PG", test::env("PG_SCRAM_USER"));
    // A server that answers, but late: the login passes a proxy that holds it for 2.1 s.
    test::CuttingProxy delaying(test::envPort("PG_PORT"));
    delaying.delayRequestsHolding(test::env("PG_SCRAM_USER"), std::chrono::milliseconds(2100));
    ConnectionProfile slow = profile(DatabaseEngine::postgresql, "PG", test::env("PG_SCRAM_USER"));
    slow.host = "127.0.0.1";
    slow.port = delaying.port();
    const std::vector<Case> cases = {
        {"postgres", library.add(profile(DatabaseEngine::postgresql, "PG", test::env("PG_SCRAM_USER")), password),
         HealthState::up},
        {"mariadb", library.add(profile(DatabaseEngine::mariadb, "MYSQL", test::env("MYSQL_NATIVE_USER")), password),
         HealthState::up},
        {"redis", library.add(profile(DatabaseEngine::redis, "REDIS", ""), password), HealthState::up},
        {"sshd", MonitorTarget::host(library.sshd.host.id), HealthState::up},
        {"closed port", library.add(closed, password), HealthState::down},
        {"slow", library.add(slow, password), HealthState::degraded},
        {"no saved password", library.add(noPassword, std::nullopt), HealthState::unknown},
        {"record gone", MonitorTarget::connection(Uuid::random()), HealthState::unknown},
    };

    test::TemporaryFolder folder;
    auto history = std::make_shared<MonitorHistory>(folder.path / "monitor.sqlite");
    auto clock = std::make_shared<StepClock>();
    Changes changes;
    const ProbeLookup lookup = library.lookup();
    auto engine = std::make_unique<MonitorEngine>(
        history, [&](const MonitorTarget &target, std::stop_token) { return TargetProbe::check(target, lookup); },
        [&](const HealthSample &sample, HealthState previous) { changes.add(sample, previous); }, clock);

    // An old sample that the first pass's retention delete removes.
    const auto old = MonitorTarget::host(Uuid::random());
    history->insert(HealthSample(old, clock->now() - MonitorEngine::retention - 1s, HealthState::up));
    history->insert(HealthSample(old, clock->now() - MonitorEngine::retention + 1s, HealthState::up));

    std::vector<MonitorTarget> targets;
    for (const auto &c : cases)
        targets.push_back(c.target);
    engine->update(targets, 15s);
    ASSERT_TRUE(clock->waitForPauses(1)); // the first pass ran without waiting

    const auto latest = engine->latest();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(latest.contains(c.target));
        const HealthSample &sample = latest.at(c.target);
        // The sshd runs on this shared machine: its CPU, memory or disk may well be above the limit.
        if (c.target.isHost() && sample.state == HealthState::degraded) {
            const std::string message = sample.message.value_or("");
            EXPECT_TRUE(std::any_of(std::begin(machineLimits), std::end(machineLimits), [&](const char *limit) {
                return message.find(limit) != std::string::npos;
            })) << message;
        } else {
            EXPECT_EQ(sample.state, c.expected) << sample.message.value_or("");
        }
        EXPECT_EQ(sample.target, c.target);
        EXPECT_EQ(engine->samples(c.target, SampleDate{}).size(), 1u);
        if (!c.target.isHost() && c.expected == HealthState::up) {
            EXPECT_TRUE(sample.latencyMilliseconds.has_value());
        }
        if (c.expected == HealthState::down) {
            EXPECT_FALSE(sample.message.value_or("").empty());
        }
        if (c.name == "slow") {
            EXPECT_GT(sample.latencyMilliseconds.value_or(0), 2000);
        }
        if (c.target.isHost()) {
            EXPECT_TRUE(sample.load && sample.cpuPercent && sample.memoryPercent && sample.diskPercent);
        }
    }
    // Unknown first samples are no change; every other first sample is a change from unknown.
    auto reported = changes.copy();
    EXPECT_EQ(reported.size(), 5u);
    for (const auto &change : reported)
        EXPECT_EQ(change.previous, HealthState::unknown);
    EXPECT_EQ(history->samples(old, SampleDate{}).size(), 1u);
    EXPECT_EQ(clock->pauses().front(), std::chrono::steady_clock::duration(15s));

    // The second pass: same states, nothing reported; Redis removed from the library is unknown,
    // a change from up.
    const MonitorTarget redis = cases[2].target;
    library.connections.erase(redis.id());
    clock->release();
    ASSERT_TRUE(clock->waitForPauses(2));
    reported = changes.copy();
    ASSERT_EQ(reported.size(), 6u);
    EXPECT_EQ(reported.back().sample.target, redis);
    EXPECT_EQ(reported.back().previous, HealthState::up);
    EXPECT_EQ(reported.back().sample.state, HealthState::unknown);
    EXPECT_EQ(engine->samples(cases[0].target, SampleDate{}).size(), 2u);

    // Adding a target while running probes it at once, outside the loop's rhythm; removing one
    // drops it from latest.
    const MonitorTarget added =
        library.add(profile(DatabaseEngine::postgresql, "PG", test::env("PG_SCRAM_USER")), password);
    std::vector<MonitorTarget> fewer(targets.begin() + 1, targets.end());
    fewer.push_back(added);
    engine->update(fewer, 30s);
    EXPECT_FALSE(engine->latest().contains(cases[0].target));
    for (int i = 0; i < 200 && !engine->latest().contains(added); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(engine->latest().contains(added));
    EXPECT_EQ(clock->pauses().size(), 2u); // no extra loop pass
    clock->release();
    ASSERT_TRUE(clock->waitForPauses(3));
    EXPECT_EQ(clock->pauses().back(), std::chrono::steady_clock::duration(30s));

    // stop, then update: monitoring starts again with a pass at once.
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    engine->update(fewer, 30s);
    ASSERT_TRUE(clock->waitForPauses(4));
    engine.reset();
}

TEST(MonitorEngine, IgnoresSamplesOfTargetsRemovedWhileTheirProbeRuns)
{
    test::TemporaryFolder folder;
    auto history = std::make_shared<MonitorHistory>(folder.path / "monitor.sqlite");
    auto clock = std::make_shared<StepClock>();
    Changes changes;
    const auto slow = MonitorTarget::connection(Uuid::random());
    std::mutex gateMutex;
    std::condition_variable gate;
    bool probing = false, open = false;
    MonitorEngine engine(
        history,
        [&](const MonitorTarget &target, std::stop_token) {
            std::unique_lock lock(gateMutex);
            probing = true;
            gate.notify_all();
            gate.wait(lock, [&] { return open; });
            return HealthSample(target, SampleClock::now(), HealthState::down);
        },
        [&](const HealthSample &sample, HealthState previous) { changes.add(sample, previous); }, clock);
    engine.update({slow}, 60s);
    {
        std::unique_lock lock(gateMutex);
        gate.wait(lock, [&] { return probing; });
    }
    engine.update({}, 60s);
    {
        std::lock_guard lock(gateMutex);
        open = true;
        gate.notify_all();
    }
    ASSERT_TRUE(clock->waitForPauses(1));
    EXPECT_TRUE(changes.copy().empty());
    EXPECT_TRUE(history->samples(slow, SampleDate{}).empty());
    EXPECT_TRUE(engine.latest().empty());
}

// A pass asked in the background runs on the engine's own thread and reports its change; an
// engine that goes while such a pass probes asks the probe to stop and waits for the pass.
TEST(MonitorEngine, BackgroundPassRunsAndEndsWithTheEngine)
{
    test::TemporaryFolder folder;
    auto history = std::make_shared<MonitorHistory>(folder.path / "monitor.sqlite");
    auto clock = std::make_shared<StepClock>();
    Changes changes;
    const auto target = MonitorTarget::connection(Uuid::random());
    std::mutex gateMutex;
    std::condition_variable_any gate;
    int calls = 0;
    bool blocked = false, stopSeen = false, returned = false;
    auto engine = std::make_unique<MonitorEngine>(
        history,
        [&](const MonitorTarget &probed, std::stop_token stop) {
            std::unique_lock lock(gateMutex);
            const int call = ++calls;
            if (call >= 3) {
                // Probes until the engine asks it to stop.
                blocked = true;
                gate.notify_all();
                gate.wait(lock, stop, [] { return false; });
                stopSeen = stop.stop_requested();
                returned = true;
            }
            return HealthSample(probed, SampleClock::now(), call == 1 ? HealthState::up : HealthState::down);
        },
        [&](const HealthSample &sample, HealthState previous) { changes.add(sample, previous); }, clock);
    engine->update({target}, 60s);
    ASSERT_TRUE(clock->waitForPauses(1));

    engine->checkInBackground();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (changes.copy().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const auto seen = changes.copy();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].sample.state, HealthState::down);
    EXPECT_EQ(seen[1].previous, HealthState::up);
    EXPECT_EQ(history->samples(target, SampleDate{}).size(), 2u);

    engine->checkInBackground();
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gate.wait_for(lock, 20s, [&] { return blocked; }));
    }
    engine.reset();
    std::lock_guard lock(gateMutex);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(stopSeen);
    EXPECT_EQ(changes.copy().size(), 2u);
}

// Open descriptors and threads of this process now.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

std::size_t liveThreads()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// The soft descriptor limit set for a scope, put back when it goes.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_original);
        rlimit limited = m_original;
        limited.rlim_cur = std::min(soft, m_original.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limited);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_original); }

private:
    rlimit m_original{};
};

// One pass over 2,000 targets, each probe holding a connection to a listener that never answers
// until the probe gives up, under a desktop session's 1024 descriptors: the probes run a bounded
// number at once, descriptors and threads stay bounded, and every target gets its own sample,
// none of them a failure of this computer.
TEST(MonitorEngine, APassOverThousandsOfTargetsKeepsDescriptorsAndThreadsBounded)
{
    test::TemporaryFolder folder;
    auto history = std::make_shared<MonitorHistory>(folder.path / "monitor.sqlite");
    // Accepts nothing: connections wait in its backlog, then in the handshake.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 4096), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);

    const DescriptorLimit limit(1024);
    std::mutex statsMutex;
    std::size_t running = 0, mostRunning = 0, mostDescriptors = 0, mostThreads = 0, exhausted = 0;
    MonitorEngine engine(
        history,
        [&](const MonitorTarget &target, std::stop_token) {
            {
                std::lock_guard guard(statsMutex);
                mostRunning = std::max(mostRunning, ++running);
            }
            // A socket and an event queue, as a driver's connection holds them.
            const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int queue = ::epoll_create1(EPOLL_CLOEXEC);
            if (socket >= 0)
                (void)!::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // no answer comes
            {
                std::lock_guard guard(statsMutex);
                mostDescriptors = std::max(mostDescriptors, openDescriptors());
                mostThreads = std::max(mostThreads, liveThreads());
                if (socket < 0 || queue < 0)
                    ++exhausted;
                --running;
            }
            if (socket >= 0)
                ::close(socket);
            if (queue >= 0)
                ::close(queue);
            return HealthSample(target, SampleClock::now(), HealthState::down);
        },
        {}, std::make_shared<StepClock>());
    std::vector<MonitorTarget> targets;
    for (int i = 0; i < 2000; ++i)
        targets.push_back(MonitorTarget::connection(Uuid::random()));
    engine.update(targets, 60s);
    engine.stop();
    engine.checkNow(targets);
    ::close(listener);

    EXPECT_LE(mostRunning, MonitorEngine::probesAtOnce);
    EXPECT_EQ(exhausted, 0u) << "no probe ran out of descriptors";
    EXPECT_LT(mostDescriptors, 512u);
    EXPECT_LT(mostThreads, MonitorEngine::probesAtOnce + 40);
    EXPECT_EQ(engine.latest().size(), targets.size());
}

// A probe that fails because this process has no descriptor left says nothing about the server:
// the sample is unknown with the local reason, never down.
TEST(TargetProbe, AFailureForWantOfDescriptorsIsUnknownNotDown)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    Library library;
    const auto target =
        library.add(profile(DatabaseEngine::postgresql, "PG", test::env("PG_SCRAM_USER")), test::env("PASSWORD"));
    const ProbeLookup lookup = library.lookup();
    // The same server with descriptors to spare (this also makes the program's shared I/O
    // machinery before the limit).
    ASSERT_EQ(TargetProbe::check(target, lookup).state, HealthState::up);
    // Every descriptor number below the limit is taken: no socket, pipe or file can be opened.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    {
        const DescriptorLimit limit(static_cast<rlim_t>(lowestFree));
        const HealthSample sample = TargetProbe::check(target, lookup);
        EXPECT_EQ(sample.state, HealthState::unknown) << sample.message.value_or("");
        EXPECT_EQ(sample.message, std::optional<std::string>(TargetProbe::localFailureText()));
    }
    EXPECT_EQ(TargetProbe::check(target, lookup).state, HealthState::up);
}

// Passes never overlap: a pass asked while one runs waits for it, so a probe that hangs in the
// older pass cannot land after the newer pass's answer and mail a false change.
TEST(MonitorEngine, APassAskedWhileOneRunsWaitsAndNoOlderAnswerLandsLast)
{
    test::TemporaryFolder folder;
    auto history = std::make_shared<MonitorHistory>(folder.path / "monitor.sqlite");
    Changes changes;
    const auto target = MonitorTarget::connection(Uuid::random());
    std::mutex gateMutex;
    std::condition_variable gate;
    int calls = 0, inProbe = 0, mostInProbe = 0;
    bool firstMayEnd = false;
    MonitorEngine engine(
        history,
        [&](const MonitorTarget &probed, std::stop_token) {
            std::unique_lock lock(gateMutex);
            const int call = ++calls;
            mostInProbe = std::max(mostInProbe, ++inProbe);
            gate.notify_all();
            // The first answer (down) hangs until the test lets it go.
            if (call == 1)
                gate.wait(lock, [&] { return firstMayEnd; });
            --inProbe;
            return HealthSample(probed, SampleClock::now(), call == 1 ? HealthState::down : HealthState::up);
        },
        [&](const HealthSample &sample, HealthState previous) { changes.add(sample, previous); },
        std::make_shared<StepClock>());
    engine.update({target}, 60s);
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gate.wait_for(lock, 20s, [&] { return calls == 1; }));
    }
    engine.checkInBackground();
    engine.checkInBackground(); // while the first still waits: adds nothing
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(gateMutex);
        EXPECT_EQ(calls, 1) << "no pass starts while one runs";
        firstMayEnd = true;
        gate.notify_all();
    }
    ASSERT_TRUE(test::waitUntil([&] { return changes.copy().size() >= 2; }));
    std::this_thread::sleep_for(50ms);
    const auto seen = changes.copy();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].sample.state, HealthState::down);
    EXPECT_EQ(seen[1].sample.state, HealthState::up);
    EXPECT_EQ(engine.latest().at(target).state, HealthState::up);
    std::lock_guard lock(gateMutex);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(mostInProbe, 1);
}

TEST(TargetProbe, ServerFigures)
{
    const std::string normal = "0.52 0.40 0.33 1/200 999\n"
                               "cpu  100 0 100 800 0 0 0 0 0 0\n"
                               "cpu  110 0 110 880 0 0 0 0 0 0\n"
                               "MemTotal: 1000 kB\nMemAvailable: 600 kB\n"
                               "/dev/sda1 100 50 50 50% /\n/dev/sdb1 100 71 29 71% /data\n";
    HealthSample sample(MonitorTarget::host(Uuid::random()), SampleClock::now(), HealthState::up);
    TargetProbe::applyFigures(sample, normal);
    EXPECT_EQ(sample.state, HealthState::up);
    EXPECT_DOUBLE_EQ(sample.load.value_or(-1), 0.52);
    EXPECT_DOUBLE_EQ(sample.cpuPercent.value_or(-1), 20);
    EXPECT_DOUBLE_EQ(sample.memoryPercent.value_or(-1), 40);
    EXPECT_DOUBLE_EQ(sample.diskPercent.value_or(-1), 71);
    EXPECT_FALSE(sample.message.has_value());

    const std::string pressed = "9.1 1 1 1/1 1\ncpu 0 0 0 0\ncpu 95 0 0 5\nMemTotal: 100 kB\n"
                                "MemAvailable: 4 kB\n/dev/sda1 100 96 4 96% /\n";
    HealthSample busy(MonitorTarget::host(Uuid::random()), SampleClock::now(), HealthState::up);
    TargetProbe::applyFigures(busy, pressed);
    EXPECT_EQ(busy.state, HealthState::degraded);
    EXPECT_EQ(busy.message, std::optional<std::string>("CPU oltre il 90%, Memoria oltre il 95%, Disco oltre il 95%"));

    HealthSample garbage(MonitorTarget::host(Uuid::random()), SampleClock::now(), HealthState::up);
    TargetProbe::applyFigures(garbage, "not a number\n\x01\xff\n");
    EXPECT_EQ(garbage.state, HealthState::up);
    EXPECT_FALSE(garbage.cpuPercent || garbage.memoryPercent || garbage.diskPercent);
}

} // namespace
} // namespace pelmar::monitor
