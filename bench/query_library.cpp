// The query history with 100,000 rows: recording one statement (its newest-row lookup and its
// insert) and a text search over every row, each in alternation with its anchor, raw sqlite3 on
// the same file with the library's own connection settings: for the recording, the newest-row
// lookup and the insert prepared once and stepped; for the search, the straightforward statement
// of the same match (LIKE with the same escaped pattern, newest first, the same limit), every
// value of every row read.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/bench_env.h"
#include "core/query_library/query_library.h"

namespace {

using namespace pelmar;

struct Filled {
    std::filesystem::path folder;
    std::filesystem::path file;

    Filled()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        file = folder / "queries.sqlite";
        {
            QueryLibrary made(file);
        }
        sqlite3 *db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(
            db, "INSERT INTO history VALUES (?, ?, 'Shop', 'postgresql', 'shop', ?, ?, 0.01, 1, NULL, 1, NULL)", -1,
            &insert, nullptr);
        const std::string connections[] = {Uuid::random().text(), Uuid::random().text(), Uuid::random().text()};
        for (int index = 0; index < 100000; ++index) {
            const std::string id = Uuid::random().text();
            const std::string statement = "SELECT * FROM orders WHERE customer_id = " + std::to_string(index);
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, connections[index % 3].c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, statement.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 4, 1.7e9 + index);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ~Filled() { std::filesystem::remove_all(folder); }
};

// A connection of its own to the file, set as the library sets its own.
struct RawConnection {
    sqlite3 *db = nullptr;

    explicit RawConnection(const std::filesystem::path &file)
    {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA mmap_size = 268435456", nullptr, nullptr, nullptr);
    }
    ~RawConnection() { sqlite3_close_v2(db); }
    sqlite3_stmt *prepare(const char *sql) const
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        return statement;
    }
};

// Every value of the row read as its own type.
std::size_t readRow(sqlite3_stmt *row)
{
    std::size_t bytes = 0;
    for (int column = 0, columns = sqlite3_column_count(row); column < columns; ++column) {
        switch (sqlite3_column_type(row, column)) {
        case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(row, column)); break;
        case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(row, column)); break;
        case SQLITE_NULL: break;
        default:
            benchmark::DoNotOptimize(sqlite3_column_text(row, column));
            bytes += std::size_t(sqlite3_column_bytes(row, column));
        }
    }
    return bytes;
}

void recordOneStatement(benchmark::State &state)
{
    Filled filled;
    QueryLibrary store(filled.file);
    HistoryRecording run;
    run.connectionID = Uuid::random();
    run.connectionName = "Shop";
    run.engine = "postgresql";
    run.database = "shop";
    RawConnection raw(filled.file);
    sqlite3_stmt *newest = raw.prepare(
        "SELECT id, statement, error FROM history WHERE connection_id = ? ORDER BY executed_at DESC LIMIT 1");
    sqlite3_stmt *insert = raw.prepare("INSERT INTO history (id, connection_id, connection_name, engine, database, "
                                       "statement, executed_at, duration, row_count, error, runs, saved_id) "
                                       "VALUES (?, ?, 'Shop', 'postgresql', 'shop', ?, ?, NULL, NULL, NULL, 1, NULL)");
    const std::string rawConnection = Uuid::random().text();
    int index = 0, rawIndex = 0;
    bench::alternateAndCompare(
        state,
        [&] {
            run.statement = "UPDATE orders SET paid = true WHERE id = " + std::to_string(++index);
            run.executedAt = Timestamp::now();
            return bool(store.record(run));
        },
        [&] {
            const std::string statement = "UPDATE orders SET paid = true WHERE id = " + std::to_string(++rawIndex);
            const std::string id = Uuid::random().text();
            sqlite3_bind_text(newest, 1, rawConnection.c_str(), int(rawConnection.size()), SQLITE_STATIC);
            while (sqlite3_step(newest) == SQLITE_ROW)
                benchmark::DoNotOptimize(readRow(newest));
            sqlite3_reset(newest);
            sqlite3_bind_text(insert, 1, id.c_str(), int(id.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, rawConnection.c_str(), int(rawConnection.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, statement.c_str(), int(statement.size()), SQLITE_STATIC);
            sqlite3_bind_double(insert, 4,
                                std::chrono::duration<double>(Timestamp::now().timePoint().time_since_epoch()).count());
            const bool done = sqlite3_step(insert) == SQLITE_DONE;
            sqlite3_reset(insert);
            return done;
        },
        "record failed");
    sqlite3_finalize(newest);
    sqlite3_finalize(insert);
}
// Fewer than the recordings that trigger a prune, so every one sees all 100,000 rows.
BENCHMARK(recordOneStatement)->Iterations(199)->Unit(benchmark::kMicrosecond);

// The rows of the straightforward search, or -1 when it fails.
int searchDirectly(const RawConnection &raw)
{
    sqlite3_stmt *search = raw.prepare(
        "SELECT id, connection_id, connection_name, engine, database, statement, executed_at, duration, row_count, "
        "error, runs, saved_id FROM history WHERE statement LIKE ?1 ESCAPE '\\' OR database LIKE ?1 ESCAPE '\\' "
        "ORDER BY executed_at DESC LIMIT 500");
    sqlite3_bind_text(search, 1, "%CUSTOMER\\_ID = 9999%", -1, SQLITE_STATIC);
    int rows = 0, status;
    while ((status = sqlite3_step(search)) == SQLITE_ROW) {
        benchmark::DoNotOptimize(readRow(search));
        ++rows;
    }
    sqlite3_finalize(search);
    return status == SQLITE_DONE ? rows : -1;
}

void searchEveryRow(benchmark::State &state)
{
    Filled filled;
    QueryLibrary store(filled.file);
    RawConnection raw(filled.file);
    // Each connection reads the mapped file once before the comparison, so that neither side's
    // peak is the first touch of its pages.
    const int matches = searchDirectly(raw);
    if (matches <= 0 || !store.searchHistory(std::nullopt, "CUSTOMER_ID = 9999", 500)) {
        state.SkipWithError("the search found nothing");
        return;
    }
    bench::alternateAndCompare(
        state,
        [&] {
            auto found = store.searchHistory(std::nullopt, "CUSTOMER_ID = 9999", 500);
            return found && found->size() == std::size_t(matches);
        },
        [&] { return searchDirectly(raw) == matches; }, "the search failed");
    state.counters["matches"] = matches;
}
BENCHMARK(searchEveryRow)->Unit(benchmark::kMillisecond);

} // namespace
