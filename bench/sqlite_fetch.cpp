// PELMAR_BENCH_ROWS rows (a million unless set) of a file database read into a QueryResult by
// SQLiteSession, in alternation with its anchor, a plain sqlite3_step loop that reads every column
// in its own type (the floor any driver pays: a number read as a number, never formatted as text),
// and checks what it read.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_env.h"
#include "drivers/sqlite/sqlite_session.h"

namespace {

const int rowCount = static_cast<int>(pelmar::bench::benchRows(1'000'000));
constexpr const char *selectAll = "SELECT id, name, price, note FROM items";

// Built once per run in the temporary folder, removed at exit.
const std::string &databasePath()
{
    static const std::string path = [] {
        const std::string file =
            (std::filesystem::temp_directory_path() / ("pelmar-bench-" + std::to_string(::getpid()) + ".db")).string();
        sqlite3 *db = nullptr;
        sqlite3_open(file.c_str(), &db);
        const std::string fill =
            "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
            "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, note TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT " +
            std::to_string(rowCount) +
            ") INSERT INTO items SELECT i, 'item ' || i, i * 0.25, CASE WHEN i % 3 = 0 THEN NULL "
            "ELSE 'a somewhat longer note for row ' || i END FROM n;";
        sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        std::atexit([] { std::filesystem::remove(databasePath()); });
        return file;
    }();
    return path;
}

bool plainStepLoop(sqlite3 *db)
{
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, selectAll, -1, &statement, nullptr);
    std::size_t bytes = 0;
    std::int64_t integers = 0;
    double reals = 0;
    int rows = 0;
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        for (int i = 0; i < columns; ++i) {
            switch (sqlite3_column_type(statement, i)) {
            case SQLITE_INTEGER: integers += sqlite3_column_int64(statement, i); break;
            case SQLITE_FLOAT: reals += sqlite3_column_double(statement, i); break;
            case SQLITE_BLOB:
                benchmark::DoNotOptimize(sqlite3_column_blob(statement, i));
                bytes += std::size_t(sqlite3_column_bytes(statement, i));
                break;
            case SQLITE_NULL: break;
            default:
                benchmark::DoNotOptimize(sqlite3_column_text(statement, i));
                bytes += std::size_t(sqlite3_column_bytes(statement, i));
                break;
            }
        }
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(bytes);
    // The ids 1..n and the prices a quarter of them: what was read is what the table holds.
    const auto n = static_cast<std::int64_t>(rowCount);
    return rows == rowCount && integers == n * (n + 1) / 2 && reals == 0.25 * double(integers);
}

// The session's rows checked as the anchor checks its own: every row there, the last one's id and
// name as written.
bool sessionReadAll(const pelmar::QueryResult &result)
{
    if (result.rows.size() != std::size_t(rowCount) || result.columns.size() != 4)
        return false;
    const auto &last = result.rows.back();
    return last[0].payload() == std::to_string(rowCount) && last[1].payload() == "item " + std::to_string(rowCount);
}

// The session's goal is the bare step loop's pace.
void BM_SQLiteSessionFetch(benchmark::State &state)
{
    pelmar::ConnectParameters parameters;
    parameters.engine = pelmar::DatabaseEngine::sqlite;
    parameters.filePath = databasePath();
    auto session = pelmar::SQLiteSession::open(parameters);
    if (!session) {
        state.SkipWithError("open failed");
        return;
    }
    sqlite3 *db = nullptr;
    sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    pelmar::bench::compareAlternately(
        state,
        pelmar::bench::Side{"session",
                            [&] {
                                auto result = (*session)->execute(selectAll, std::nullopt);
                                if (!result || !sessionReadAll(*result))
                                    return false;
                                benchmark::DoNotOptimize(result->rows.front().data());
                                return true;
                            }},
        pelmar::bench::Side{"step_loop", [&] { return plainStepLoop(db); }},
        pelmar::bench::Goal{1.05, "at the bare step loop (within 5%)"}, "fetch failed");
    state.SetItemsProcessed(state.iterations() * rowCount * 2);
    sqlite3_close(db);
    (*session)->close();
}

} // namespace

BENCHMARK(BM_SQLiteSessionFetch)->Unit(benchmark::kMillisecond)->Iterations(9);
