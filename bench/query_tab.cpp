// A query tab from Run to its first rows painted: a SELECT of a 1,000,000-row PostgreSQL table
// (PELMAR_BENCH_ROWS) through the tab's model (the tab's row cap applies), the result grid built
// and the tab rendered offscreen, in alternation with its anchor, the same statement under the
// same cap on a bare session of its own; and with the cap at the table's size, Run to the first
// rows in the tab's grid while the rest still arrive (the run then stopped), beside the bare
// session's first batch of the same statement streamed to a sink. Runs against the servers of
// scripts/test-services.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <utility>

#include "app/grid/data_grid_view.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/kit/app_model.h"
#include "app/workspace/write_guard.h"
#include "bench/bench_postgres.h"
#include "bench/bench_qt.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

const std::int64_t tableRows = bench::benchRows(1'000'000);

// A session holding the 1,000,000-row table as a temporary table of its own (nothing is left on
// the server); none when the table could not be made.
std::shared_ptr<SQLSession> sessionWithTable()
{
    std::shared_ptr<SQLSession> session = bench::openPostgres("PG_SCRAM_USER");
    if (!session->execute("CREATE TEMPORARY TABLE bench_query_tab AS SELECT g AS id, 'riga ' || g AS name, "
                          "g * 1.5 AS amount, now() AS created FROM generate_series(1, " +
                              std::to_string(tableRows) + ") AS g",
                          std::nullopt))
        return nullptr;
    return session;
}

// The tab's session and the anchor's, each holding the table; none (the benchmark skipped) when
// one could not be made.
std::pair<std::shared_ptr<SQLSession>, std::shared_ptr<SQLSession>> tabAndBareSessions(benchmark::State &state)
{
    std::shared_ptr<SQLSession> session = sessionWithTable();
    std::shared_ptr<SQLSession> bare = sessionWithTable();
    if (session && bare)
        return {session, bare};
    state.SkipWithError("the table could not be made");
    return {};
}

// A query tab of its own over `session`, shown offscreen, with the row cap `rowLimit`.
struct BenchTab {
    BenchTab(std::shared_ptr<SQLSession> session, std::int64_t rowLimit)
        : app(AppModel::Files{root() / "library.json", root() / "settings.json", root() / "Icons"},
              Keychain(std::make_shared<InMemorySecretStore>())),
          guard(profile(), app.settings()),
          model(QueryContext{std::move(session), &guard, &app.settings(), {}}, "Bench", "SELECT * FROM bench_query_tab"),
          view(&model)
    {
        (void)app.settings().set("editorRowLimit", rowLimit);
        view.resize(1200, 800);
        view.show();
        canvas = QPixmap(view.size());
    }
    std::filesystem::path root() const { return home.path().toStdString(); }
    static ConnectionProfile profile()
    {
        ConnectionProfile made;
        made.id = Uuid::random();
        return made;
    }

    QTemporaryDir home;
    AppModel app;
    WriteGuard guard;
    QueryModel model;
    QueryTabView view;
    QPixmap canvas;
};

// state.range(0): the tab's row cap ("editorRowLimit"); the server stops one row past it.
void BM_QueryTabRunToFirstRowsPainted(benchmark::State &state)
{
    bench::offscreenApplication();
    const auto [session, bare] = tabAndBareSessions(state);
    if (!session)
        return;
    BenchTab tab(session, std::int64_t(state.range(0)));
    QueryModel &model = tab.model;
    QueryTabView &view = tab.view;
    QPixmap &canvas = tab.canvas;
    const auto cap = static_cast<std::size_t>(state.range(0));
    bench::compareAlternately(
        state,
        bench::Side{"tab",
                    [&] {
                        model.runCurrent();
                        while (model.isRunning())
                            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                        view.render(&canvas);
                        return view.grid()->provider() && view.grid()->provider()->rowCount() >= state.range(0);
                    }},
        bench::Side{"session",
                    [&] {
                        auto result = bare->execute("SELECT * FROM bench_query_tab", cap);
                        return result && result->rows.size() == cap;
                    }},
        bench::Goal{1.2, "within 1.2x of the bare session"}, "the rows did not arrive");
    state.counters["rows"] = double(model.results().front()->rowCount());
}
BENCHMARK(BM_QueryTabRunToFirstRowsPainted)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first rows of a long read: a sink that notes when its first rows came, then takes no more.
class FirstRowsSink final : public RowSink {
public:
    using Clock = std::chrono::steady_clock;
    explicit FirstRowsSink(Clock::time_point start) : m_start(start) {}
    Result<void, Error> columns(const std::vector<ResultColumn> &) override { return {}; }
    Result<void, Error> rows(const ResultRows &rows) override
    {
        if (!m_seconds && !rows.empty())
            m_seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        // Enough: the rest of the reply is read and dropped, outside the time.
        return unexpected(Error("enough"));
    }
    std::optional<double> seconds() const { return m_seconds; }

private:
    Clock::time_point m_start;
    std::optional<double> m_seconds;
};

void BM_QueryTabFirstRowsWhileTheRestArrive(benchmark::State &state)
{
    bench::offscreenApplication();
    const auto [session, bare] = tabAndBareSessions(state);
    if (!session)
        return;
    BenchTab tab(session, tableRows);
    QueryModel &model = tab.model;
    QueryTabView &view = tab.view;
    QPixmap &canvas = tab.canvas;
    bench::compareAlternately(
        state,
        bench::Side{"tab",
                    [&]() -> double {
                        const auto start = FirstRowsSink::Clock::now();
                        model.runCurrent();
                        const auto rows = [&] {
                            return model.results().empty() ? 0 : model.results().front()->rowCount();
                        };
                        while (model.isRunning() && rows() == 0)
                            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                        view.render(&canvas);
                        const double seconds = std::chrono::duration<double>(FirstRowsSink::Clock::now() - start).count();
                        // Shown while the rest still came: fewer than all of them, the first in order.
                        const int shown = rows();
                        const bool early = model.isRunning() && shown > 0 && shown < tableRows &&
                                           model.results().front()->value(0, 0).stringValue() == "1";
                        model.cancel();
                        while (model.isRunning())
                            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                        return early ? seconds : -1.0;
                    }},
        bench::Side{"session_stream",
                    [&]() -> double {
                        FirstRowsSink sink(FirstRowsSink::Clock::now());
                        (void)bare->executeStreaming("SELECT * FROM bench_query_tab", sink);
                        return sink.seconds().value_or(-1.0);
                    }},
        std::nullopt, "the first rows did not arrive early");
}
BENCHMARK(BM_QueryTabFirstRowsWhileTheRestArrive)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
