// A dashboard tab of 12 panels (value, bar, line, pie and table over a SQLite file whose numbers
// change between refreshes) refreshed as a whole: the GUI thread's own CPU time per panel refresh,
// the cards redrawn and painted, next to the same dashboard refreshing with no tab open (the
// model's own hand-off of each run). Goal: under 5 ms per refresh.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <filesystem>

#include "app/dashboards/dashboard_tab_content.h"
#include "app/dashboards/dashboard_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "bench/bench_env.h"
#include "bench/bench_qt.h"
#include "core/paths/app_paths.h"
#include "core/settings/settings_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/sqlite_file.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
namespace fs = std::filesystem;

constexpr int panelCount = 12;

std::vector<DashboardPanel> twelvePanels()
{
    const std::pair<PanelKind, const char *> kinds[] = {
        {PanelKind::value, "SELECT sum(amount) AS totale FROM sales"},
        {PanelKind::bar, "SELECT zone, sum(amount) AS vendite, sum(returns) AS resi FROM sales GROUP BY zone ORDER BY zone"},
        {PanelKind::line, "SELECT day, sum(amount) AS vendite FROM sales GROUP BY day ORDER BY day"},
        {PanelKind::pie, "SELECT zone, sum(amount) AS vendite FROM sales GROUP BY zone ORDER BY zone"},
        {PanelKind::table, "SELECT id, zone, day, amount FROM sales ORDER BY id LIMIT 40"},
        {PanelKind::bar, "SELECT day, sum(returns) AS resi FROM sales GROUP BY day ORDER BY day"},
    };
    std::vector<DashboardPanel> panels;
    for (int i = 0; i < panelCount; ++i) {
        DashboardPanel panel;
        panel.title = "Pannello " + std::to_string(i + 1);
        panel.kind = kinds[i % 6].first;
        panel.sql = kinds[i % 6].second;
        panel.refresh = 10;
        panels.push_back(panel);
    }
    return panels;
}

// One refresh of every panel; the GUI thread's CPU seconds per panel, painting included.
double refreshOnce(DashboardModel &dashboard, SQLSession &writer, int &round)
{
    // New numbers each time: every card has a result to draw anew.
    (void)writer.execute("UPDATE sales SET amount = amount + " + std::to_string(++round % 7 + 1), std::nullopt);
    const double start = bench::threadCPUSeconds();
    int ended = 0;
    bench::awaitDone([&](auto done) {
        QObject::connect(&dashboard, &DashboardModel::stateChanged, &dashboard, [&, done](const Uuid &id) {
            if (const auto *state = dashboard.state(id); state && !state->isLoading && ++ended == panelCount)
                done();
        });
        dashboard.refreshAll();
    });
    QObject::disconnect(&dashboard, &DashboardModel::stateChanged, &dashboard, nullptr);
    // The cards' paints and the old bodies' deletion, still queued.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return (bench::threadCPUSeconds() - start) / panelCount;
}

struct Dashboard {
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::unique_ptr<DashboardView> view;
};

Dashboard openDashboard(const fs::path &database, SettingsStore &settings, const ConnectionProfile &profile,
                        bool withTab)
{
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = database.string();
    std::shared_ptr<SQLSession> session = *SQLiteSession::open(parameters);
    SQLWorkspaceModel::Services services;
    services.dashboardTabs = std::make_shared<DashboardModelTabFactory>();
    services.companion = [parameters]() -> SessionResult<std::shared_ptr<SQLSession>> {
        return std::shared_ptr<SQLSession>(*SQLiteSession::open(parameters));
    };
    Dashboard dashboard;
    dashboard.workspace = std::make_unique<SQLWorkspaceModel>(session, session, profile, settings, std::move(services));
    if (dashboard.workspace->openDashboard())
        std::exit(1);
    if (withTab) {
        dashboard.view = std::make_unique<DashboardView>(*dashboardOf(*dashboard.workspace));
        dashboard.view->resize(1400, 900);
        dashboard.view->show();
    }
    return dashboard;
}

void refreshTwelvePanels(benchmark::State &state)
{
    bench::offscreenApplication();
    const fs::path folder = fs::temp_directory_path() / ("pelmar-bench-dashboard-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    AppPaths::setSupportFolderOverride(folder / "support");
    const fs::path database = folder / "sales.sqlite";
    if (!test::makeSQLiteFile(database,
                              "CREATE TABLE sales (id INTEGER PRIMARY KEY, zone TEXT, day TEXT, amount REAL, returns REAL);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                              "INSERT INTO sales SELECT i, 'Zona ' || (i % 6), '2026-12-' || printf('%02d', i % 12 + 1), "
                              "i * 1.5, i % 9 FROM n;"))
        std::exit(1);
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = database.string();
    std::shared_ptr<SQLSession> writer = *SQLiteSession::open(parameters);
    SettingsStore settings(folder / "settings.json");
    ConnectionProfile shown;
    shown.id = Uuid::random();
    shown.engine = DatabaseEngine::sqlite;
    ConnectionProfile alone = shown;
    alone.id = Uuid::random();
    DashboardFile().save(twelvePanels(), shown.id);
    DashboardFile().save(twelvePanels(), alone.id);
    Dashboard tab = openDashboard(database, settings, shown, true);
    Dashboard modelOnly = openDashboard(database, settings, alone, false);
    int round = 0;
    // The first results build every card once; the measured refreshes replace them.
    refreshOnce(*dashboardOf(*tab.workspace), *writer, round);
    refreshOnce(*dashboardOf(*modelOnly.workspace), *writer, round);
    bench::alternateAndCompare(
        state, [&] { return refreshOnce(*dashboardOf(*tab.workspace), *writer, round); },
        [&] { return refreshOnce(*dashboardOf(*modelOnly.workspace), *writer, round); }, "refresh failed",
        bench::Goal{5, "under 5 ms of GUI thread per refresh", true});
    tab.view.reset();
    tab.workspace.reset();
    modelOnly.workspace.reset();
    AppPaths::setSupportFolderOverride(std::nullopt);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

BENCHMARK(refreshTwelvePanels)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
