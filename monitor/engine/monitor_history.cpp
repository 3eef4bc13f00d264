// The SQLite side of the history store: one table, two indexes, statements prepared per call.
#include "monitor/engine/monitor_history.h"

#include <sqlite3.h>

#include <charconv>

#include "core/paths/app_paths.h"

namespace pelmar::monitor {

namespace {

constexpr const char *schema = "PRAGMA journal_mode = WAL;"
                               "CREATE TABLE IF NOT EXISTS samples (target TEXT NOT NULL, ts REAL NOT NULL, "
                               "state TEXT NOT NULL, latency REAL, cpu REAL, memory REAL, load REAL, disk REAL, "
                               "message TEXT);"
                               "CREATE INDEX IF NOT EXISTS samples_target_ts ON samples (target, ts);"
                               "CREATE INDEX IF NOT EXISTS samples_ts ON samples (ts);";

void bindOptional(sqlite3_stmt *statement, int index, const std::optional<double> &value)
{
    if (value)
        sqlite3_bind_double(statement, index, *value);
    else
        sqlite3_bind_null(statement, index);
}

std::optional<double> columnOptional(sqlite3_stmt *statement, int index)
{
    if (sqlite3_column_type(statement, index) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(statement, index);
}

// The shortest text that reads back as the same double, always with a decimal point.
std::string secondsLiteral(double seconds)
{
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

} // namespace

MonitorHistory::MonitorHistory(const std::filesystem::path &file)
{
    (void)AppPaths::createFolder(file.parent_path());
    AppPaths::keepOwnerOnly(file);
    sqlite3 *db = nullptr;
    int status =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    m_db = db;
    if (status != SQLITE_OK) {
        noteProblem(std::string("Lo storico del monitor non si apre: ") +
                    (db ? sqlite3_errmsg(db) : "memoria esaurita") + ".");
        return;
    }
    if (sqlite3_exec(m_db, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        noteProblem(std::string("Lo storico del monitor non si può usare: ") + sqlite3_errmsg(m_db) + ".");
}

MonitorHistory::~MonitorHistory()
{
    sqlite3_close_v2(m_db);
}

void MonitorHistory::noteProblem(const std::string &text)
{
    if (!m_problem)
        m_problem = text;
}

std::optional<std::string> MonitorHistory::takeProblem()
{
    std::lock_guard guard(m_lock);
    if (!m_problem || m_problemReported)
        return std::nullopt;
    m_problemReported = true;
    return m_problem;
}

void MonitorHistory::insert(const HealthSample &sample)
{
    std::lock_guard guard(m_lock);
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(m_db, "INSERT INTO samples VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &statement, nullptr) !=
        SQLITE_OK) {
        noteProblem(std::string("Lo storico del monitor non registra i controlli: ") +
                    (m_db ? sqlite3_errmsg(m_db) : "file non aperto") + ".");
        sqlite3_finalize(statement);
        return;
    }
    const std::string key = sample.target.historyKey();
    const std::string_view state = rawValue(sample.state);
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(statement, 2, unixSeconds(sample.date));
    sqlite3_bind_text(statement, 3, state.data(), static_cast<int>(state.size()), SQLITE_TRANSIENT);
    bindOptional(statement, 4, sample.latencyMilliseconds);
    bindOptional(statement, 5, sample.cpuPercent);
    bindOptional(statement, 6, sample.memoryPercent);
    bindOptional(statement, 7, sample.load);
    bindOptional(statement, 8, sample.diskPercent);
    if (sample.message)
        sqlite3_bind_text(statement, 9, sample.message->c_str(), static_cast<int>(sample.message->size()),
                          SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(statement, 9);
    int status = sqlite3_step(statement);
    if (status != SQLITE_DONE)
        noteProblem(std::string("Lo storico del monitor non registra i controlli: ") + sqlite3_errmsg(m_db) + ".");
    sqlite3_finalize(statement);
}

std::vector<HealthSample> MonitorHistory::samples(const MonitorTarget &target, SampleDate since)
{
    std::lock_guard guard(m_lock);
    std::vector<HealthSample> result;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(m_db,
                           "SELECT ts, state, latency, cpu, memory, load, disk, message FROM samples "
                           "WHERE target = ? AND ts >= ? ORDER BY ts",
                           -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return result;
    }
    const std::string key = target.historyKey();
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(statement, 2, unixSeconds(since));
    while (sqlite3_step(statement) == SQLITE_ROW) {
        HealthSample sample(target, dateFromUnixSeconds(sqlite3_column_double(statement, 0)));
        const auto *stateText = reinterpret_cast<const char *>(sqlite3_column_text(statement, 1));
        sample.state = healthStateFromRaw(stateText ? stateText : "").value_or(HealthState::unknown);
        sample.latencyMilliseconds = columnOptional(statement, 2);
        sample.cpuPercent = columnOptional(statement, 3);
        sample.memoryPercent = columnOptional(statement, 4);
        sample.load = columnOptional(statement, 5);
        sample.diskPercent = columnOptional(statement, 6);
        if (sqlite3_column_type(statement, 7) != SQLITE_NULL) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 7));
            sample.message =
                std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 7)));
        }
        result.push_back(std::move(sample));
    }
    sqlite3_finalize(statement);
    return result;
}

void MonitorHistory::deleteSamples(SampleDate cutoff)
{
    std::lock_guard guard(m_lock);
    const std::string sql = "DELETE FROM samples WHERE ts < " + secondsLiteral(unixSeconds(cutoff));
    sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
}

} // namespace pelmar::monitor
