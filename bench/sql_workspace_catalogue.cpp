// The SQL workspace on a PostgreSQL schema of 10,000 tables (10 columns, a primary key and one
// more index each) on loopback: the catalogue load through the workspace into the object tree's
// list, with the statements its browsing session sends counted on the wire (a loopback relay
// between the session and the server reads the client's messages), and the opening of a table
// tab: structure and the first page of 300 rows in its model, and, as a second figure, to the
// grid's first paint of them. A schema of 100 tables is loaded the same way, so that the counts
// show that nothing is asked per table. Each runs in alternation with its anchor: libpq sending
// the same statements (recorded by the relay) in process. The schemas are
// built once per run (one DO block that commits every 500 tables) and dropped at its end. The
// object tree's widget is measured on the big schema too: drawing the list once it is loaded
// (goal: under 300 ms) and a click on a row, which selects it and opens its preview tab (goal:
// under 16 ms).
// Needs the servers of scripts/test-services (PELMAR_TEST_PG_* and PELMAR_TEST_PASSWORD).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTreeView>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/grid/data_grid_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/object_tree_model.h"
#include "app/table_browser/object_tree_view.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_browser_view.h"
#include "bench/bench_env.h"
#include "bench/bench_postgres.h"
#include "bench/bench_qt.h"
#include "bench/postgres_replay.h"
#include "core/settings/settings_store.h"
#include "drivers/postgres/postgres_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using pelmar::bench::compareAlternately;
using pelmar::bench::Goal;
using pelmar::bench::RecordingRelay;
using pelmar::bench::replayThroughLibpq;
using pelmar::bench::SentStatement;
using pelmar::bench::Side;
using pelmar::bench::testVariable;

constexpr int pageRows = 300;
constexpr int filledRows = 1000;
// Server sessions each side of a comparison takes in turn.
constexpr std::size_t sessionsPerSide = 3;
const char *const openedTable = "t05000";

// Widgets are drawn offscreen, so the one application object is a QApplication.
QCoreApplication &application()
{
    return pelmar::bench::offscreenApplication();
}

std::string schemaFor(int tables)
{
    return "pelmar_bench_catalogue_" + std::to_string(tables);
}

std::shared_ptr<SQLSession> openSession(const std::string &user, std::optional<int> port = std::nullopt)
{
    ConnectParameters p;
    p.engine = DatabaseEngine::postgresql;
    p.endpoint = port ? WireEndpoint::tcp("127.0.0.1", *port)
                      : WireEndpoint::tcp(testVariable("PG_HOST"), std::stoi(testVariable("PG_PORT")));
    p.username = user;
    p.password = testVariable("PASSWORD");
    p.database = testVariable("PG_DB");
    p.tls = TLSMode::disabled;
    auto session = PostgresSession::open(p);
    if (!session) {
        std::fprintf(stderr, "open failed: %s\n", errorMessage(session.error()).c_str());
        std::exit(2);
    }
    return std::move(session).value();
}

QueryResult run(SQLSession &session, const std::string &sql)
{
    auto answer = session.execute(sql, std::nullopt);
    if (!answer) {
        std::fprintf(stderr, "%s: %s\n", sql.substr(0, 200).c_str(), errorMessage(answer.error()).c_str());
        std::exit(2);
    }
    return std::move(answer).value();
}

// The schemas of the run: made on first use, dropped when the program ends.
class Schemas {
public:
    static Schemas &shared()
    {
        static Schemas schemas;
        return schemas;
    }
    void ensure(int tables)
    {
        if (m_made.count(tables))
            return;
        const std::string schema = schemaFor(tables);
        drop(schema); // what an interrupted run left
        std::fprintf(stderr, "building %s with %d tables…\n", schema.c_str(), tables);
        run(*m_admin, "CREATE SCHEMA " + schema);
        run(*m_admin, "GRANT USAGE ON SCHEMA " + schema + " TO " + testVariable("PG_SCRAM_USER"));
        run(*m_admin, "DO $$ BEGIN FOR i IN 1.." + std::to_string(tables) + " LOOP EXECUTE format('CREATE TABLE " +
                          schema +
                          ".%I (id bigint PRIMARY KEY, name text NOT NULL, qty integer, price numeric(12,2), "
                          "created timestamptz, active boolean, note text, code varchar(20), day date, amount "
                          "double precision)', 't' || lpad(i::text, 5, '0')); EXECUTE format('CREATE INDEX ON " +
                          schema +
                          ".%I (qty)', 't' || lpad(i::text, 5, '0')); IF i % 500 = 0 THEN COMMIT; END IF; END LOOP; "
                          "END $$");
        if (tables >= 5000) {
            run(*m_admin, "INSERT INTO " + schema + "." + openedTable +
                              " SELECT g, 'riga ' || g, g % 97, (g % 1000) / 10.0, timestamptz '2026-01-01' + g * "
                              "interval '1 minute', g % 2 = 0, 'nota ' || g, 'C' || g, date '2026-01-01' + g % 365, g "
                              "* 1.5 FROM generate_series(1, " +
                              std::to_string(filledRows) + ") AS g");
            run(*m_admin, "GRANT SELECT ON " + schema + "." + openedTable + " TO " + testVariable("PG_SCRAM_USER"));
            run(*m_admin, "ANALYZE " + schema + "." + openedTable);
        }
        m_made.insert(tables);
    }
    ~Schemas()
    {
        for (const int tables : m_made)
            drop(schemaFor(tables));
    }

private:
    Schemas() : m_admin(openSession(testVariable("PG_SUPERUSER"))) {}
    // Table by table, committing every 500: one transaction would need a lock per table.
    void drop(const std::string &schema)
    {
        run(*m_admin, "DO $$ DECLARE r record; n integer := 0; BEGIN FOR r IN SELECT c.relname FROM pg_class c "
                      "JOIN pg_namespace s ON s.oid = c.relnamespace WHERE s.nspname = '" +
                          schema + "' AND c.relkind = 'r' LOOP EXECUTE format('DROP TABLE " + schema +
                          ".%I', r.relname); n := n + 1; IF n % 500 = 0 THEN COMMIT; END IF; END LOOP; END $$");
        run(*m_admin, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    }

    std::shared_ptr<SQLSession> m_admin;
    std::set<int> m_made;
};

struct Window {
    QTemporaryDir home;
    std::unique_ptr<SettingsStore> settings;
    ConnectionProfile profile;

    Window()
    {
        application();
        settings = std::make_unique<SettingsStore>(std::filesystem::path(home.path().toStdString()) / "settings.json");
        profile.id = Uuid::random();
        profile.engine = DatabaseEngine::postgresql;
    }
};

std::size_t tablesListed(const ObjectTreeModel &tree)
{
    for (const ObjectTreeGroup &group : tree.groups())
        if (group.kind == DBObjectKind::table)
            return group.objects.size();
    return 0;
}

PGconn *libpqConnection(const std::string &schema)
{
    PGconn *connection = PQconnectdb(bench::libpqConninfo("PG_SCRAM_USER").c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(connection));
        std::exit(2);
    }
    PQclear(PQexec(connection, ("SET search_path TO " + schema).c_str()));
    return connection;
}

// Each iteration is a new window's first catalogue load: databases, schemas, the default schema
// and its objects, read by the workspace on its browsing session, then listed by the object
// tree. "statements" is what the browsing session sent for one load, counted on the wire by a
// first load through the relay; the timed loads then run on sessions of their own straight to the
// server, as the replay's do, each side taking its sessions in turn. Goal: within 1.2x of libpq
// sending the same statements.
void BM_CatalogueIntoTheObjectTree(benchmark::State &state)
{
    const int tables = static_cast<int>(state.range(0));
    Schemas::shared().ensure(tables);
    Window window;
    auto session = openSession(testVariable("PG_SCRAM_USER"));
    auto loadIntoTree = [&](const std::shared_ptr<SQLSession> &browser) {
        SQLWorkspaceModel workspace(session, browser, window.profile, *window.settings);
        bench::awaitDone([&](auto done) { workspace.loadCatalog(done); });
        ObjectTreeModel tree(workspace, nullptr);
        return !workspace.catalogError() && tablesListed(tree) == static_cast<std::size_t>(tables);
    };
    std::vector<SentStatement> sent;
    {
        RecordingRelay relay(testVariable("PG_HOST"), std::stoi(testVariable("PG_PORT")));
        auto recorded = openSession(testVariable("PG_SCRAM_USER"), relay.port());
        run(*recorded, "SET search_path TO " + schemaFor(tables));
        relay.startRecording();
        const bool loaded = loadIntoTree(recorded);
        sent = relay.stopRecording();
        if (!loaded || sent.empty()) {
            state.SkipWithError("the object tree does not list every table");
            return;
        }
    }
    std::vector<std::shared_ptr<SQLSession>> browsers;
    std::vector<PGconn *> connections;
    for (std::size_t i = 0; i < sessionsPerSide; ++i) {
        browsers.push_back(openSession(testVariable("PG_SCRAM_USER")));
        run(*browsers.back(), "SET search_path TO " + schemaFor(tables));
        connections.push_back(libpqConnection(schemaFor(tables)));
    }
    std::size_t loads = 0, replays = 0;
    compareAlternately(
        state, Side{"workspace", [&] { return loadIntoTree(browsers[loads++ % browsers.size()]); }},
        Side{"libpq", [&] { return replayThroughLibpq(connections[replays++ % connections.size()], sent); }},
        Goal{1.2, "within 1.2x of libpq"}, "the object tree does not list every table");
    for (PGconn *connection : connections)
        PQfinish(connection);
    state.counters["tables"] = tables;
    state.counters["statements"] = static_cast<double>(sent.size());
}
BENCHMARK(BM_CatalogueIntoTheObjectTree)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Notes the first paint of a grid once its tab holds the whole page.
class PagePaintWatch : public QObject {
public:
    PagePaintWatch(const TableBrowserModel &tab, DataGridView &grid) : m_tab(tab)
    {
        grid.viewport()->installEventFilter(this);
    }
    bool painted() const { return m_painted; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && m_tab.result() &&
            m_tab.result()->rows.size() == static_cast<std::size_t>(pageRows))
            m_painted = true;
        return QObject::eventFilter(watched, event);
    }

private:
    const TableBrowserModel &m_tab;
    bool m_painted = false;
};

bool pageWithStructure(const TableBrowserModel &tab)
{
    return !tab.error() && tab.structure() && tab.structure()->columns.size() == 10 && tab.result() &&
           tab.result()->rows.size() == static_cast<std::size_t>(pageRows);
}

// The seconds from `start` to now.
double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A table tab's model made and loading, with no view: the time runs to the moment it first holds
// its structure and the first page (what its reads cost the tab); the exact count that follows is
// then awaited untimed, so that the next run does not queue behind it. `pageShown` runs at that
// moment, before the count is asked for. Negative: the tab did not load its page.
double secondsToPageInModel(const DBObjectRef &ref, SQLWorkspaceModel &workspace,
                            const std::function<void()> &pageShown = {})
{
    const auto start = std::chrono::steady_clock::now();
    TableBrowserModel tab(ref, workspace, nullptr, pageRows);
    std::optional<double> seconds;
    bool done = false;
    QObject::connect(&tab, &TableBrowserModel::changed, &tab, [&] {
        if (!seconds && pageWithStructure(tab)) {
            seconds = since(start);
            if (pageShown)
                pageShown();
        }
    });
    tab.load([&done] { done = true; });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return seconds && pageWithStructure(tab) && tab.totalRows() == filledRows ? *seconds : -1;
}

// A table tab as a user opens it: its model made and loading, then its view made inside a window
// already on screen, in the workspace's order. The time runs to the end of the grid's first paint
// of the page with its structure (what the user waits for); the exact count that follows that
// paint is then awaited untimed. Negative: the tab did not show its page.
double secondsToPaintedPage(QWidget &window, const DBObjectRef &ref, SQLWorkspaceModel &workspace)
{
    const auto start = std::chrono::steady_clock::now();
    TableBrowserModel tab(ref, workspace, nullptr, pageRows);
    bool done = false;
    tab.load([&done] { done = true; });
    TableBrowserView view(tab);
    PagePaintWatch watch(tab, *view.grid());
    window.layout()->addWidget(&view);
    while (!watch.painted() && !done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // A load that ended before any paint of its page has failed, unless the paint is still due.
    while (!watch.painted() && pageWithStructure(tab))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = since(start);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return watch.painted() && pageWithStructure(tab) && tab.totalRows() == filledRows ? seconds : -1;
}

// A window on screen that holds the tab under test, as the workspace window holds its tabs.
std::unique_ptr<QWidget> tabWindow()
{
    auto window = std::make_unique<QWidget>();
    new QVBoxLayout(window.get());
    window->resize(1200, 800);
    window->show();
    for (int turn = 0; turn < 10; ++turn)
        QCoreApplication::processEvents();
    return window;
}

// A table tab of the big schema: its model made and loading until it holds its structure and
// first page of 300 rows, in alternation with libpq sending in process, one after the other, the
// statements that model sent until its page was in (recorded on the wire from one opening of a
// model), each sent with its text as a client that prepares nothing does. Goal: at or under libpq.
// Then, as figures of their own without a goal, each alternated with a replay for as many runs:
// the same tab with its view, timed to the grid's first paint of the page ("painted_ms",
// "painted_ratio"); and the tab beside libpq preparing the structure reads the tab prepares and
// executing them by name ("libpq_prepared_ms", "prepared_ratio"): the server's work the same on
// both sides, what is left is what the tab adds.
void BM_OpenTableTab(benchmark::State &state)
{
    Schemas::shared().ensure(10000);
    Window window;
    const std::unique_ptr<QWidget> onScreen = tabWindow();
    const DBObjectRef ref{schemaFor(10000), openedTable, DBObjectKind::table};
    RecordingRelay relay(testVariable("PG_HOST"), std::stoi(testVariable("PG_PORT")));
    std::vector<SentStatement> sent;
    {
        auto session = openSession(testVariable("PG_SCRAM_USER"));
        auto browser = openSession(testVariable("PG_SCRAM_USER"), relay.port());
        SQLWorkspaceModel workspace(session, browser, window.profile, *window.settings);
        run(*browser, "SET search_path TO " + schemaFor(10000));
        bench::awaitDone([&](auto done) { workspace.loadCatalog(done); });
        relay.startRecording();
        const bool loaded = secondsToPageInModel(ref, workspace, [&] { sent = relay.stopRecording(); }) >= 0;
        if (!loaded || sent.empty()) {
            state.SkipWithError("the tab did not load its structure and first page");
            return;
        }
    }
    // Each side takes its server sessions in turn, run after run: which processor a server process
    // lands on moves one session's reads by as much as a tenth, so one session a side would decide
    // the ratio by that draw.
    struct TabSessions {
        std::shared_ptr<SQLSession> session, browser;
        std::unique_ptr<SQLWorkspaceModel> workspace;
    };
    std::vector<TabSessions> tabs(sessionsPerSide);
    std::vector<PGconn *> connections;
    for (TabSessions &tab : tabs) {
        tab.session = openSession(testVariable("PG_SCRAM_USER"));
        tab.browser = openSession(testVariable("PG_SCRAM_USER"));
        tab.workspace = std::make_unique<SQLWorkspaceModel>(tab.session, tab.browser, window.profile, *window.settings);
        run(*tab.browser, "SET search_path TO " + schemaFor(10000));
        bench::awaitDone([&](auto done) { tab.workspace->loadCatalog(done); });
        connections.push_back(libpqConnection(schemaFor(10000)));
    }
    const auto finish = [&connections] {
        for (PGconn *connection : connections)
            PQfinish(connection);
    };
    std::size_t tabRuns = 0, replays = 0;
    const auto nextWorkspace = [&]() -> SQLWorkspaceModel & { return *tabs[tabRuns++ % tabs.size()].workspace; };
    auto replay = [&] { return replayThroughLibpq(connections[replays++ % connections.size()], sent); };
    compareAlternately(state, Side{"tab", [&] { return secondsToPageInModel(ref, nextWorkspace()); }},
                       Side{"libpq", replay}, Goal{1.0, "at or under libpq"},
                       "the tab did not load its structure and first page");
    if (state.error_occurred()) {
        finish();
        return;
    }
    // Figures of their own, without a goal, each side alternated with a replay as many runs (the
    // first run of each left out): the tab with its view, to the grid's first paint of the page;
    // and the tab alone beside libpq preparing the statements the tab prepares, as the tab does,
    // which leaves what the tab adds to the same server work.
    const auto runs = std::max<benchmark::IterationCount>(state.iterations(), 3);
    std::vector<std::set<std::string>> preparedOn(connections.size());
    auto preparedReplay = [&] {
        const std::size_t at = replays++ % connections.size();
        return replayThroughLibpq(connections[at], sent, &preparedOn[at]);
    };
    const auto alternate = [&](const std::function<double()> &tab,
                               const std::function<bool()> &anchor) -> std::optional<std::pair<double, double>> {
        std::vector<double> tabSeconds, anchorSeconds;
        for (benchmark::IterationCount turn = 0; turn <= runs; ++turn) {
            for (int place = 0; place < 2; ++place) {
                const bool tabRuns = (place == 0) == (turn % 2 == 0);
                double seconds = -1;
                if (tabRuns) {
                    seconds = tab();
                } else {
                    const auto start = std::chrono::steady_clock::now();
                    seconds = anchor() ? since(start) : -1;
                }
                if (seconds < 0)
                    return std::nullopt;
                if (turn > 0)
                    (tabRuns ? tabSeconds : anchorSeconds).push_back(seconds);
            }
        }
        return std::pair{bench::median(tabSeconds), bench::median(anchorSeconds)};
    };
    const auto painted = alternate([&] { return secondsToPaintedPage(*onScreen, ref, nextWorkspace()); }, replay);
    std::optional<std::pair<double, double>> besidePrepared;
    if (painted)
        besidePrepared = alternate([&] { return secondsToPageInModel(ref, nextWorkspace()); }, preparedReplay);
    finish();
    if (!painted || !besidePrepared) {
        state.SkipWithError("the tab did not show its structure and first page");
        return;
    }
    const auto ratio = [](double tab, double anchor) { return anchor > 0 ? tab / anchor : 0; };
    const auto [paintedTab, paintedLibpq] = *painted;
    const auto [preparedTab, preparedLibpq] = *besidePrepared;
    state.counters["rows"] = pageRows;
    state.counters["statements"] = double(sent.size());
    state.counters["painted_ms"] = paintedTab * 1e3;
    state.counters["painted_libpq_ms"] = paintedLibpq * 1e3;
    state.counters["painted_ratio"] = ratio(paintedTab, paintedLibpq);
    state.counters["prepared_tab_ms"] = preparedTab * 1e3;
    state.counters["libpq_prepared_ms"] = preparedLibpq * 1e3;
    state.counters["prepared_ratio"] = ratio(preparedTab, preparedLibpq);
}
BENCHMARK(BM_OpenTableTab)->Unit(benchmark::kMillisecond)->UseRealTime();

// The big schema's catalogue, loaded once into a workspace and the object tree's model.
struct LoadedSchema {
    Window window;
    std::shared_ptr<SQLSession> session;
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::unique_ptr<ObjectTreeModel> tree;

    LoadedSchema()
    {
        Schemas::shared().ensure(10000);
        session = openSession(testVariable("PG_SCRAM_USER"));
        run(*session, "SET search_path TO " + schemaFor(10000));
        workspace = std::make_unique<SQLWorkspaceModel>(session, session, window.profile, *window.settings);
        bench::awaitDone([&](auto done) { workspace->loadCatalog(done); });
        tree = std::make_unique<ObjectTreeModel>(*workspace, nullptr);
    }
};

// The tree's widget over the big schema's loaded catalogue: shown and drawn once per iteration,
// as when the schema is chosen. Goal: under 300 ms.
void BM_ObjectTreeViewDrawsTheSchema(benchmark::State &state)
{
    LoadedSchema schema;
    for (auto _ : state) {
        ObjectTreeView view(*schema.tree);
        view.resize(250, 800);
        view.show();
        view.grab();
        if (view.items()->rowCount() == 0) {
            state.SkipWithError("the tree shows nothing");
            return;
        }
    }
    state.counters["tables"] = 10000;
}
BENCHMARK(BM_ObjectTreeViewDrawsTheSchema)->Unit(benchmark::kMillisecond)->UseRealTime();

// A click on a row of the drawn tree of the big schema: the selection, the preview tab it opens
// (plain table contents, no rows read) and the repaint. Goal: under 16 ms.
void BM_ObjectTreeViewClick(benchmark::State &state)
{
    LoadedSchema schema;
    ObjectTreeView view(*schema.tree);
    view.resize(250, 800);
    view.show();
    view.grab();
    QTreeView *list = view.tree();
    const QModelIndex tables = view.items()->index(0, 0);
    int row = 0;
    for (auto _ : state) {
        const QModelIndex index = view.items()->index(row++ % 20, 0, tables);
        const QPointF at = list->visualRect(index).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(list->viewport(), &press);
        QCoreApplication::sendEvent(list->viewport(), &release);
        list->viewport()->repaint();
        const WorkspaceTab *opened = schema.workspace->selectedTab();
        if (!opened || opened->title() != index.data().toString()) {
            state.SkipWithError("the click did not open its row");
            return;
        }
    }
}
BENCHMARK(BM_ObjectTreeViewClick)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
