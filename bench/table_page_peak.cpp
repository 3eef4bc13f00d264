// The peak memory of a table tab's first page over a PostgreSQL table of wide rows on loopback
// (PELMAR_BENCH_ROWS rows, 300 by default, of 2 MiB each: more than a page may hold): a new tab
// reads its structure and first page of 300 rows through its model, which keeps the rows within
// the page's 256 MiB and shows the rows before the bound. Beside it, alternated in at least five
// pairs, its anchor: libpq's PQexec of the tab's own page statement, which holds the whole page
// as any plain client does. Each run is charged for how far the process's resident memory rose
// above what it held before it (the freed heap given back first); the medians are compared, and
// the goal is the tab's peak at most the bound and a few rows of the read in flight.
// Needs the servers of scripts/test-services (PELMAR_TEST_PG_* and PELMAR_TEST_PASSWORD).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>

#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_browser_model.h"
#include "bench/bench_env.h"
#include "bench/bench_postgres.h"
#include "bench/bench_qt.h"
#include "core/settings/settings_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

constexpr int pageRows = 300;
constexpr std::size_t rowBytes = std::size_t(2) << 20;
const char *const tableName = "pelmar_bench_wide_rows";

// Fills the table once; a later run finds it as wide and as long and leaves it as it is. The
// values repeat one letter, so the server keeps them compressed and sends them whole.
void ensureTable(SQLSession &session, std::int64_t rows)
{
    auto run = [&session](const std::string &sql) { return bench::executeOrExit(session, sql); };
    run(std::string("CREATE TABLE IF NOT EXISTS ") + tableName + " (id int PRIMARY KEY, v text NOT NULL)");
    const auto shape = run(std::string("SELECT count(*), min(length(v)), max(length(v)) FROM ") + tableName);
    const std::string width = std::to_string(rowBytes - 64);
    if (!shape.rows.empty() && shape.rows[0][0].stringValue() == std::to_string(rows) &&
        shape.rows[0][1].stringValue() == width && shape.rows[0][2].stringValue() == width)
        return;
    run(std::string("TRUNCATE ") + tableName);
    run(std::string("INSERT INTO ") + tableName + " SELECT g, repeat('x', " + width + ") FROM generate_series(1, " +
        std::to_string(rows) + ") AS g");
    run(std::string("VACUUM ANALYZE ") + tableName);
}

void BM_FirstPageOfWideRows(benchmark::State &state)
{
    bench::headlessApplication();
    const std::int64_t rows = bench::benchRows(pageRows);
    QTemporaryDir home;
    SettingsStore settings(std::filesystem::path(home.path().toStdString()) / "settings.json");
    std::shared_ptr<SQLSession> session = bench::openPostgres("PG_SCRAM_USER");
    std::shared_ptr<SQLSession> browser = bench::openPostgres("PG_SCRAM_USER");
    ensureTable(*session, rows);
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = DatabaseEngine::postgresql;
    SQLWorkspaceModel workspace(session, browser, profile, settings);
    const DBObjectRef ref{"public", tableName, DBObjectKind::table};
    // The rows a page keeps: those whose values fit the bound, or every row when they all do.
    const std::size_t kept =
        std::min<std::size_t>(std::min<std::int64_t>(rows, pageRows), SQLSession::pageByteBound / (rowBytes - 64 + 3));
    std::optional<std::string> statement;
    auto tabRun = [&] {
        TableBrowserModel tab(ref, workspace, nullptr, pageRows);
        bench::awaitDone([&](auto done) { tab.load(done); });
        statement = tab.executedStatement();
        return tab.result() && tab.result()->rows.size() == kept &&
               tab.result()->rows[0][1].payload().size() == rowBytes - 64;
    };
    if (!tabRun() || !statement) {
        state.SkipWithError("the first page was not read as expected");
        return;
    }
    PGconn *connection = bench::openLibpq("PG_SCRAM_USER");
    auto libpqRun = [&] {
        PGresult *result = PQexec(connection, statement->c_str());
        bool ok =
            PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == std::min<std::int64_t>(rows, pageRows);
        for (int row = 0; ok && row < PQntuples(result); ++row)
            ok = std::size_t(PQgetlength(result, row, 1)) == rowBytes - 64;
        PQclear(result);
        return ok;
    };
    std::vector<double> peaks[2], seconds[2];
    bool tabLeads = true;
    int pairs = 0;
    auto runPair = [&] {
        for (int turn = 0; turn < 2; ++turn) {
            const int side = tabLeads == (turn == 0) ? 0 : 1;
            const bench::PeakMemory memory;
            const auto start = std::chrono::steady_clock::now();
            if (!(side == 0 ? tabRun() : libpqRun()))
                return false;
            seconds[side].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            peaks[side].push_back(memory.risenMegabytes());
        }
        tabLeads = !tabLeads;
        ++pairs;
        return true;
    };
    for (auto _ : state)
        if (!runPair()) {
            state.SkipWithError("a page was not read as expected");
            break;
        }
    while (pairs < bench::minimumPairs && runPair()) {
    }
    PQfinish(connection);
    if (pairs < bench::minimumPairs)
        return;
    const double tabPeak = bench::median(peaks[0]), libpqPeak = bench::median(peaks[1]);
    // The bound, the batch of rows the read hands on at once and the row being read.
    const double goal = double(SQLSession::pageByteBound >> 20) + 3.0 * double(rowBytes >> 20) + 16.0;
    state.counters["pairs"] = pairs;
    state.counters["rows_kept"] = double(kept);
    state.counters["tab_peak_MiB"] = tabPeak;
    state.counters["libpq_peak_MiB"] = libpqPeak;
    state.counters["tab_ms"] = bench::median(seconds[0]) * 1e3;
    state.counters["libpq_ms"] = bench::median(seconds[1]) * 1e3;
    state.counters["goal_MiB"] = goal;
    char label[160];
    std::snprintf(label, sizeof label, "tab/libpq peak %.2f (tab %.0f MiB), goal peak <= %.0f MiB: %s",
                  libpqPeak > 0 ? tabPeak / libpqPeak : 0, tabPeak, goal, tabPeak <= goal ? "met" : "NOT met");
    state.SetLabel(label);
}
BENCHMARK(BM_FirstPageOfWideRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
