// The query history with 100,000 rows: recording one statement (its newest-row lookup and its
// insert) and a text search over every row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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

void recordOneStatement(benchmark::State &state)
{
    Filled filled;
    QueryLibrary store(filled.file);
    HistoryRecording run;
    run.connectionID = Uuid::random();
    run.connectionName = "Shop";
    run.engine = "postgresql";
    run.database = "shop";
    int index = 0;
    for (auto _ : state) {
        run.statement = "UPDATE orders SET paid = true WHERE id = " + std::to_string(++index);
        run.executedAt = Timestamp::now();
        if (!store.record(run))
            state.SkipWithError("record failed");
    }
}
// Fewer than the recordings that trigger a prune, so every one sees all 100,000 rows.
BENCHMARK(recordOneStatement)->Iterations(199)->Unit(benchmark::kMicrosecond);

void searchEveryRow(benchmark::State &state)
{
    Filled filled;
    QueryLibrary store(filled.file);
    for (auto _ : state) {
        auto found = store.searchHistory(std::nullopt, "CUSTOMER_ID = 9999", 500);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(searchEveryRow)->Unit(benchmark::kMillisecond);

} // namespace
