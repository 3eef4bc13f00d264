// The monitor's cost: one pass over 50 real targets (PostgreSQL, MariaDB and Redis of the test
// services), every sample stored in a real history file, in alternation with its anchor: the
// same 50 checks made directly with libpq (connect, "SELECT 1"), libmariadb (connect, ping) and
// hiredis (connect, AUTH, PING) on a thread per target as the engine runs them, each sample
// inserted as it arrives by one prepared statement into a SQLite file of the same table, then the
// same retention delete. Most of the anchor's CPU is libpq's SCRAM login, whose HMAC set-up per
// PBKDF2 round contends for OpenSSL's lock across the 20 logins at once.
// The counter core_share_15s is Pelmar's process CPU time of one pass divided by the 15 s
// interval plus the pass: the average share of one core that monitoring 50 targets at the
// shortest interval costs.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <mariadb/mysql.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "bench/bench_env.h"
#include "bench/bench_postgres.h"
#include "monitor/engine/monitor_engine.h"
#include "monitor/engine/target_probe.h"

namespace {

using namespace pelmar;
using namespace pelmar::monitor;

constexpr int targetCount = 50;

double processSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

ConnectionProfile profile(DatabaseEngine engine, const char *prefix, const std::string &user)
{
    ConnectionProfile p;
    p.id = Uuid::random();
    p.engine = engine;
    p.host = bench::testVariable((std::string(prefix) + "_HOST").c_str());
    p.port = std::stoi(bench::testVariable((std::string(prefix) + "_PORT").c_str()));
    p.username = user;
    p.database = engine == DatabaseEngine::redis ? "" : bench::testVariable((std::string(prefix) + "_DB").c_str());
    p.tls = TLSMode::disabled;
    return p;
}

// One check made directly with the engine's own C client: connected, one round trip, closed.
bool checkDirectly(const ConnectionProfile &target, const std::string &password)
{
    switch (target.engine) {
    case DatabaseEngine::postgresql: {
        PGconn *connection = PQconnectdb(bench::libpqConninfo("PG_SCRAM_USER").c_str());
        bool up = PQstatus(connection) == CONNECTION_OK;
        if (up) {
            PGresult *result = PQexec(connection, "SELECT 1");
            up = PQresultStatus(result) == PGRES_TUPLES_OK;
            PQclear(result);
        }
        PQfinish(connection);
        return up;
    }
    case DatabaseEngine::mariadb: {
        MYSQL *connection = mysql_init(nullptr);
        const bool up = mysql_real_connect(connection, target.host.c_str(), target.username.c_str(), password.c_str(),
                                           target.database.c_str(), static_cast<unsigned>(target.port.value_or(0)),
                                           nullptr, 0) != nullptr &&
                        mysql_ping(connection) == 0;
        mysql_close(connection);
        return up;
    }
    case DatabaseEngine::redis: {
        redisContext *context = redisConnect(target.host.c_str(), int(target.port.value_or(0)));
        bool up = context && !context->err;
        for (const char *command : {"AUTH %s", "PING"}) {
            auto *reply = up ? static_cast<redisReply *>(redisCommand(context, command, password.c_str())) : nullptr;
            up = reply && reply->type != REDIS_REPLY_ERROR;
            freeReplyObject(reply);
        }
        redisFree(context);
        return up;
    }
    default: return false;
    }
}

// The anchor's history: the engine's table in a SQLite file of its own, with its insert prepared
// once and the retention delete.
class DirectHistory {
public:
    explicit DirectHistory(const std::filesystem::path &file)
    {
        sqlite3_open(file.c_str(), &m_db);
        sqlite3_exec(m_db,
                     "PRAGMA journal_mode = WAL;"
                     "CREATE TABLE samples (target TEXT NOT NULL, ts REAL NOT NULL, state TEXT NOT NULL, "
                     "latency REAL, cpu REAL, memory REAL, load REAL, disk REAL, message TEXT);"
                     "CREATE INDEX samples_target_ts ON samples (target, ts);"
                     "CREATE INDEX samples_ts ON samples (ts);",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(m_db, "INSERT INTO samples (target, ts, state, latency) VALUES (?, ?, ?, ?)", -1, &m_insert,
                           nullptr);
        sqlite3_prepare_v2(m_db, "DELETE FROM samples WHERE ts < ?", -1, &m_delete, nullptr);
    }
    ~DirectHistory()
    {
        sqlite3_finalize(m_insert);
        sqlite3_finalize(m_delete);
        sqlite3_close(m_db);
    }
    bool insert(const std::string &target, double seconds, bool up, double latency)
    {
        sqlite3_bind_text(m_insert, 1, target.c_str(), int(target.size()), SQLITE_STATIC);
        sqlite3_bind_double(m_insert, 2, seconds);
        sqlite3_bind_text(m_insert, 3, up ? "up" : "down", -1, SQLITE_STATIC);
        sqlite3_bind_double(m_insert, 4, latency);
        const bool done = sqlite3_step(m_insert) == SQLITE_DONE;
        sqlite3_reset(m_insert);
        return done;
    }
    bool deleteBefore(double seconds)
    {
        sqlite3_bind_double(m_delete, 1, seconds);
        const bool done = sqlite3_step(m_delete) == SQLITE_DONE;
        sqlite3_reset(m_delete);
        return done;
    }

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    sqlite3_stmt *m_delete = nullptr;
};

double unixNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One pass of the anchor: a thread per target, each sample stored on this thread as it arrives.
bool directPass(const std::vector<ConnectionProfile> &targets, const std::vector<std::string> &keys,
                const std::string &password, DirectHistory &history)
{
    struct Checked {
        std::size_t index;
        bool up;
        double latency;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Checked> finished;
    std::vector<std::jthread> checks;
    checks.reserve(targets.size());
    for (std::size_t index = 0; index < targets.size(); ++index)
        checks.emplace_back([&, index] {
            const auto started = std::chrono::steady_clock::now();
            const bool up = checkDirectly(targets[index], password);
            const double latency =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            std::lock_guard lock(mutex);
            finished.push_back({index, up, latency});
            arrived.notify_one();
        });
    bool allUp = true;
    for (std::size_t handled = 0; handled < targets.size(); ++handled) {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return !finished.empty(); });
        const Checked sample = finished.front();
        finished.pop_front();
        lock.unlock();
        allUp = history.insert(keys[sample.index], unixNow(), sample.up, sample.latency) && sample.up && allUp;
    }
    checks.clear();
    return history.deleteBefore(unixNow() - double(MonitorEngine::retention.count())) && allUp;
}

void BM_MonitorPassOf50Targets(benchmark::State &state)
{
    const std::string password = bench::testVariable("PASSWORD");
    std::map<Uuid, ConnectionProfile> profiles;
    std::vector<MonitorTarget> targets;
    std::vector<ConnectionProfile> direct;
    std::vector<std::string> keys;
    for (int i = 0; i < targetCount; ++i) {
        ConnectionProfile p = i < 20 ? profile(DatabaseEngine::postgresql, "PG", bench::testVariable("PG_SCRAM_USER"))
                              : i < 35
                                  ? profile(DatabaseEngine::mariadb, "MYSQL", bench::testVariable("MYSQL_NATIVE_USER"))
                                  : profile(DatabaseEngine::redis, "REDIS", "");
        profiles[p.id] = p;
        targets.push_back(MonitorTarget::connection(p.id));
        direct.push_back(p);
        keys.push_back(targets.back().historyKey());
    }
    ProbeLookup lookup;
    lookup.connection =
        [&](const Uuid &id) -> std::optional<std::pair<ConnectionProfile, std::optional<SSHHostProfile>>> {
        return std::make_pair(profiles.at(id), std::optional<SSHHostProfile>());
    };
    lookup.opener.readSecret = [&](const KeychainItem &) { return std::optional<std::string>(password); };

    const auto folder = std::filesystem::temp_directory_path() / ("pelmar-bench-monitor-" + std::to_string(getpid()));
    auto history = std::make_shared<MonitorHistory>(folder / "monitor.sqlite");
    std::atomic<int> down{0};
    MonitorEngine engine(history,
                         [&](const MonitorTarget &target, std::stop_token) {
                             auto sample = TargetProbe::check(target, lookup);
                             if (sample.state != HealthState::up)
                                 ++down;
                             return sample;
                         },
                         {});
    engine.update(targets, std::chrono::seconds(3600));
    engine.stop();
    // libmariadb's global set-up is not safe from many threads at once.
    mysql_library_init(0, nullptr, nullptr);
    DirectHistory directHistory(folder / "direct.sqlite");
    double cpu = 0, wall = 0;
    bench::alternateAndCompare(
        state,
        [&] {
            const double cpuBefore = processSeconds();
            const auto started = std::chrono::steady_clock::now();
            engine.checkNow(targets);
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            cpu += processSeconds() - cpuBefore;
            return true;
        },
        [&] { return directPass(direct, keys, password, directHistory); }, "a direct check failed");
    const double passes = static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_pass"] = 1000 * cpu / passes;
    state.counters["core_share_15s"] = (cpu / passes) / (15.0 + wall / passes);
    state.counters["not_up"] = down.load();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_MonitorPassOf50Targets)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace
