// A query tab from Run to its first rows painted: a SELECT of a 1,000,000-row PostgreSQL table
// through the tab's model (the tab's row cap applies), the result grid built and the tab rendered
// offscreen, in alternation with its anchor, the same statement under the same cap on a bare
// session of its own. Runs against the servers of scripts/test-services.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>

#include <filesystem>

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

// A session holding the 1,000,000-row table as a temporary table of its own (nothing is left on
// the server); none when the table could not be made.
std::shared_ptr<SQLSession> sessionWithTable()
{
    std::shared_ptr<SQLSession> session = bench::openPostgres("PG_SCRAM_USER");
    if (!session->execute("CREATE TEMPORARY TABLE bench_query_tab AS SELECT g AS id, 'riga ' || g AS name, "
                          "g * 1.5 AS amount, now() AS created FROM generate_series(1, 1000000) AS g",
                          std::nullopt))
        return nullptr;
    return session;
}

// state.range(0): the tab's row cap ("editorRowLimit"); the server stops one row past it.
void BM_QueryTabRunToFirstRowsPainted(benchmark::State &state)
{
    bench::offscreenApplication();
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    AppModel app(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    (void)app.settings().set("editorRowLimit", std::int64_t(state.range(0)));
    ConnectionProfile profile;
    profile.id = Uuid::random();
    WriteGuard guard(profile, app.settings());
    std::shared_ptr<SQLSession> session = sessionWithTable();
    if (!session) {
        state.SkipWithError("the table could not be made");
        return;
    }
    QueryModel model(QueryContext{session, &guard, &app.settings(), {}}, "Bench", "SELECT * FROM bench_query_tab");
    QueryTabView view(&model);
    view.resize(1200, 800);
    view.show();
    QPixmap canvas(view.size());
    std::shared_ptr<SQLSession> bare = sessionWithTable();
    if (!bare) {
        state.SkipWithError("the table could not be made");
        return;
    }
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

} // namespace
