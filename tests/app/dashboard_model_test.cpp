// The dashboard model on the real PostgreSQL and SQLite: a panel of every kind runs when the tab
// opens and again one interval after its run has ended (an injected clock), a failing statement
// keeps its loop, a statement that writes is refused by the server's read-only form and changes
// nothing (read back with the engine's own client), runs of one panel never overlap, and closing
// the tab ends the loops and closes the dashboard's own session.
#include <gtest/gtest.h>

#include <QPointer>
#include <QPushButton>
#include <QLabel>
#include <QTest>
#include <cstdio>
#include <fstream>

#include "app/dashboards/dashboard_model.h"
#include "app/dashboards/dashboard_tab_content.h"
#include "app/dashboards/panel_editor_sheet.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/paths/app_paths.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sql_workspace_support.h"
#include "tests/support/temporary_folder.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

// Waits that end only when the test says so.
class ManualClock final : public RefreshClock {
public:
    struct Wait {
        std::chrono::seconds interval;
        std::function<void()> due;
        QPointer<QObject> handle;
        bool fired = false;
    };
    std::unique_ptr<QObject> wait(std::chrono::seconds interval, std::function<void()> due) override
    {
        auto handle = std::make_unique<QObject>();
        waits.push_back({interval, std::move(due), handle.get()});
        return handle;
    }
    std::vector<std::chrono::seconds> live() const
    {
        std::vector<std::chrono::seconds> out;
        for (const auto &w : waits)
            if (w.handle && !w.fired)
                out.push_back(w.interval);
        return out;
    }
    void fireAll()
    {
        const std::size_t count = waits.size();
        for (std::size_t i = 0; i < count; ++i)
            if (waits[i].handle && !waits[i].fired) {
                waits[i].fired = true;
                auto due = waits[i].due; // the call may add waits
                due();
            }
    }
    std::vector<Wait> waits;
};

struct EngineCase {
    const char *name;
    DatabaseEngine engine;
};
void PrintTo(const EngineCase &c, std::ostream *out)
{
    *out << c.name;
}

class DashboardModelTest : public ::testing::TestWithParam<EngineCase> {
protected:
    void SetUp() override
    {
        AppPaths::setSupportFolderOverride(folder.path / "support");
        sqliteFile = folder.path / "panels.sqlite";
        pair = openEngineSessionPair(GetParam().engine, sqliteFile);
        ASSERT_TRUE(pair.session && pair.browser) << "the test server is needed";
        outside("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, zone TEXT, amount INTEGER)");
        outside("INSERT INTO " + table + " VALUES (1, 'Nord', 10), (2, 'Sud', 20), (3, 'Est', 5)");
        profile = workspaceProfile(GetParam().engine);
    }
    void TearDown() override
    {
        workspace.reset();
        if (GetParam().engine == DatabaseEngine::postgresql)
            outside("DROP TABLE IF EXISTS " + table);
        AppPaths::setSupportFolderOverride(std::nullopt);
    }

    // The statement run by the engine's own command-line client, past the program; the first
    // line it prints.
    std::string outside(const std::string &sql)
    {
        const auto script = folder.path / "client.sql";
        std::ofstream(script) << sql << ";\n";
        std::string command;
        if (GetParam().engine == DatabaseEngine::postgresql)
            command = "PGPASSWORD='" + env("PASSWORD") + "' psql -X -q -tA -v ON_ERROR_STOP=1 -h " + env("PG_HOST") +
                      " -p " + env("PG_PORT") + " -U " + env("PG_SUPERUSER") + " -d " + env("PG_DB");
        else
            command = "sqlite3 -batch '" + sqliteFile.string() + "'";
        FILE *pipe = ::popen((command + " < '" + script.string() + "'").c_str(), "r");
        std::string output;
        char buffer[4096];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        EXPECT_EQ(pipe ? ::pclose(pipe) : -1, 0) << sql;
        return output.substr(0, output.find('\n'));
    }

    DashboardPanel panel(PanelKind kind, std::string sql, std::int64_t refresh)
    {
        DashboardPanel p;
        p.title = std::string(panelKindText(kind));
        p.kind = kind;
        p.sql = std::move(sql);
        p.refresh = refresh;
        return p;
    }

    // A workspace whose companion sessions are fresh sessions of the engine, counted.
    void openWorkspace(const std::vector<DashboardPanel> &panels)
    {
        DashboardFile().save(panels, profile.id);
        SQLWorkspaceModel::Services services;
        services.dashboardTabs = std::make_shared<DashboardModelTabFactory>(clock);
        services.companion = [this]() -> SessionResult<std::shared_ptr<SQLSession>> {
            std::shared_ptr<SQLSession> companion;
            if (GetParam().engine == DatabaseEngine::postgresql)
                companion = openSuperuser();
            else
                companion = *SQLiteSession::open(newSQLiteParameters());
            companions.push_back(companion);
            return companion;
        };
        workspace = std::make_unique<SQLWorkspaceModel>(pair.session, pair.browser, profile, settings,
                                                        std::move(services));
        ASSERT_FALSE(workspace->openDashboard());
        ASSERT_NE(dashboardOf(*workspace), nullptr);
    }
    ConnectParameters newSQLiteParameters() const
    {
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = sqliteFile.string();
        return parameters;
    }

    DashboardModel &model() { return *dashboardOf(*workspace); }
    bool allSettled()
    {
        for (const auto &p : model().panels())
            if (const auto *s = model().state(p.id); !s || s->isLoading)
                return false;
        return true;
    }
    std::string firstCell(const Uuid &id)
    {
        const auto *s = model().state(id);
        return s && s->result && !s->result->rows.empty() ? s->result->rows[0].at(0).cellText() : "";
    }

    TemporaryFolder folder;
    std::filesystem::path sqliteFile;
    EngineSessionPair pair;
    std::string table = "dash_" + Uuid::random().lowercaseText().substr(0, 8);
    ConnectionProfile profile;
    SettingsStore settings{folder.path / "settings.json"};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::shared_ptr<SQLSession>> companions;
    std::unique_ptr<SQLWorkspaceModel> workspace;
};

const EngineCase engines[] = {{"PostgreSQL", DatabaseEngine::postgresql}, {"SQLite", DatabaseEngine::sqlite}};
INSTANTIATE_TEST_SUITE_P(Engines, DashboardModelTest, ::testing::ValuesIn(engines),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(DashboardModelTest, EveryKindRunsAtOnceAndAgainOneIntervalAfterItsRun)
{
    const std::vector<DashboardPanel> panels{
        panel(PanelKind::value, "SELECT count(*) AS n FROM " + table, 10),
        panel(PanelKind::bar, "SELECT zone, amount FROM " + table + " ORDER BY id", 0),
        panel(PanelKind::line, "SELECT zone, amount, amount * 2 AS doppio FROM " + table + " ORDER BY id", 30),
        panel(PanelKind::pie, "SELECT zone, amount FROM " + table + " ORDER BY id", -5),
        panel(PanelKind::table, "SELECT * FROM " + table + " ORDER BY id", 3600)};
    openWorkspace(panels);
    PELMAR_WAIT_UNTIL(allSettled(), 20000);
    for (const auto &p : panels) {
        const auto *state = model().state(p.id);
        ASSERT_TRUE(state && state->result) << p.title;
        EXPECT_FALSE(state->error) << p.title << ": " << state->error->toStdString();
        EXPECT_TRUE(state->updatedAt);
    }
    EXPECT_EQ(firstCell(panels[0].id), "3");
    EXPECT_EQ(model().state(panels[2].id)->result->columns.size(), 3u);
    EXPECT_EQ(model().state(panels[4].id)->result->rows.size(), 3u);
    // Only the panels with an interval wait, each for its own interval; the others ran once.
    std::vector<std::chrono::seconds> waiting = clock->live();
    std::sort(waiting.begin(), waiting.end());
    EXPECT_EQ(waiting, (std::vector<std::chrono::seconds>{std::chrono::seconds(10), std::chrono::seconds(30),
                                                          std::chrono::seconds(3600)}));
    EXPECT_FALSE(model().isWaiting(panels[1].id));
    EXPECT_FALSE(model().isWaiting(panels[3].id));
    // All runs shared one companion session, never the window's query session.
    EXPECT_EQ(companions.size(), 1u);

    outside("INSERT INTO " + table + " VALUES (4, 'Ovest', 7)");
    clock->fireAll();
    EXPECT_TRUE(clock->live().empty()); // no wait while the runs are in flight
    PELMAR_WAIT_UNTIL(allSettled() && clock->live().size() == 3, 20000);
    EXPECT_EQ(firstCell(panels[0].id), "4");
    EXPECT_EQ(model().state(panels[1].id)->result->rows.size(), 3u); // by hand only: not run again
}

TEST_P(DashboardModelTest, FailingStatementKeepsItsLoopAndTheLastGoodResult)
{
    const DashboardPanel counter = panel(PanelKind::value, "SELECT count(*) FROM " + table, 10);
    openWorkspace({counter});
    PELMAR_WAIT_UNTIL(allSettled(), 20000);
    EXPECT_EQ(firstCell(counter.id), "3");
    outside("DROP TABLE " + table);
    clock->fireAll();
    PELMAR_WAIT_UNTIL(allSettled() && model().state(counter.id)->error, 20000);
    EXPECT_FALSE(model().state(counter.id)->error->isEmpty());
    EXPECT_EQ(firstCell(counter.id), "3"); // the last good result stays
    EXPECT_TRUE(model().isWaiting(counter.id));
    outside("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, zone TEXT, amount INTEGER)");
    clock->fireAll();
    PELMAR_WAIT_UNTIL(allSettled() && !model().state(counter.id)->error, 20000);
    EXPECT_EQ(firstCell(counter.id), "0");
}

TEST_P(DashboardModelTest, StatementThatWritesIsRefusedByTheServer)
{
    // It reads like a query to a text check that looks at its first word.
    const std::string writing = GetParam().engine == DatabaseEngine::postgresql
                                    ? "WITH w AS (INSERT INTO " + table + " VALUES (9, 'x', 1) RETURNING id) SELECT id FROM w"
                                    : "INSERT INTO " + table + " VALUES (9, 'x', 1) RETURNING id";
    const DashboardPanel writer = panel(PanelKind::value, writing, 0);
    openWorkspace({writer});
    PELMAR_WAIT_UNTIL(allSettled(), 20000);
    ASSERT_TRUE(model().state(writer.id)->error);
    EXPECT_FALSE(model().state(writer.id)->result);
    EXPECT_EQ(outside("SELECT count(*) FROM " + table), "3");
}

// Panels read from the file pass the check typed statements pass, at every run, with the
// catalogue's dangers: a server program, a file, a large object, another session ended, a
// function or view that reaches one. The server's read-only form stops none of them. Each is
// refused before anything is sent, and the server is as it was.
TEST_P(DashboardModelTest, StoredPanelsThatChangeTheServerAreRefusedAtEveryRun)
{
    if (GetParam().engine != DatabaseEngine::postgresql)
        GTEST_SKIP() << "the catalogue's dangers are PostgreSQL's and MariaDB's";
    const auto mark = folder.path / "touched";
    const std::string fn = table + "_prog", view = table + "_lo";
    outside("CREATE FUNCTION " + fn + "() RETURNS int LANGUAGE plpgsql AS $$BEGIN COPY (SELECT 1) TO PROGRAM 'touch " +
            mark.string() + "'; RETURN 1; END$$");
    outside("CREATE VIEW " + view + " AS SELECT lo_from_bytea(0, 'v') AS o");
    const std::string largeObjects = outside("SELECT count(*) FROM pg_largeobject_metadata");
    const std::string victim = outside("SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'");
    const std::vector<DashboardPanel> hostile = {
        panel(PanelKind::value, "COPY " + table + " TO PROGRAM 'touch " + mark.string() + "'", 10),
        panel(PanelKind::value, "SELECT " + fn + "()", 10),
        panel(PanelKind::value, "SELECT * FROM " + view, 10),
        panel(PanelKind::value, "SELECT lo_from_bytea(0, 'x')", 10),
        panel(PanelKind::value, "SELECT pg_terminate_backend(" + victim + ")", 10),
        panel(PanelKind::value, "SELECT count(*) FROM " + table, 10),
    };
    openWorkspace(hostile);
    PELMAR_WAIT_UNTIL(allSettled() && firstCell(hostile.back().id) == "3", 20000);
    // Twice: the second round runs from the waits, as the refresh does.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i + 1 < hostile.size(); ++i) {
            SCOPED_TRACE(hostile[i].sql);
            const auto *state = model().state(hostile[i].id);
            ASSERT_TRUE(state && state->error);
            EXPECT_TRUE(state->error->startsWith("Il pannello non viene eseguito")) << state->error->toStdString();
            EXPECT_FALSE(state->result);
        }
        clock->fireAll();
        PELMAR_WAIT_UNTIL(allSettled(), 20000);
    }
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_EQ(outside("SELECT count(*) FROM pg_largeobject_metadata"), largeObjects);
    EXPECT_EQ(outside("SELECT count(*) FROM pg_stat_activity WHERE pid = " + victim), "1");

    // A panel saved as a read and changed in the file since runs nothing once it writes.
    workspace.reset();
    DashboardPanel changed = hostile.back();
    changed.sql = "SELECT " + fn + "() AS n";
    openWorkspace({changed});
    PELMAR_WAIT_UNTIL(allSettled() && model().state(changed.id)->error, 20000);
    EXPECT_FALSE(std::filesystem::exists(mark));
    workspace.reset();
    outside("DROP VIEW " + view);
    outside("DROP FUNCTION " + fn + "()");
}

// "Inserisci" puts the assistant's statement in the editor and runs nothing (the server's list of
// statements never shows it); the user's trial runs it, "Ferma" stops it, and closing the editor
// stops a trial in flight, so the dashboard's one session is free for its panels again.
TEST_P(DashboardModelTest, InsertingAProposalRunsNothingAndATrialStops)
{
    if (GetParam().engine != DatabaseEngine::postgresql)
        GTEST_SKIP() << "the server's list of statements is PostgreSQL's";
    const DashboardPanel counter = panel(PanelKind::value, "SELECT count(*) FROM " + table, 0);
    openWorkspace({counter});
    PELMAR_WAIT_UNTIL(allSettled(), 20000);
    const std::string marker = "proposal_" + Uuid::random().lowercaseText().substr(0, 8);
    const auto running = [&] {
        return outside("SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE '%" +
                       marker + "%'");
    };

    auto editor = std::make_unique<PanelEditorSheet>(model(), counter);
    editor->insertProposal("SELECT pg_sleep(3600) AS " + marker, std::string("Attesa"), std::string("value"));
    for (int i = 0; i < 10; ++i) {
        QTest::qWait(100);
        EXPECT_EQ(running(), "0");
    }
    EXPECT_EQ(editor->trial().kind, PanelTrial::Kind::none);
    PELMAR_WAIT_UNTIL(!editor->statementProblem(), 20000); // the catalogue's dangers are read

    // Tried and stopped with the button.
    QTest::mouseClick(editor->tryButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(running() == "1", 20000);
    EXPECT_EQ(editor->tryButton()->text(), "Ferma");
    QTest::mouseClick(editor->tryButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(editor->trial().kind == PanelTrial::Kind::failed, 20000);
    EXPECT_EQ(editor->statusLine()->text(), "Prova fermata.");
    EXPECT_EQ(running(), "0");

    // Tried and the editor closed.
    QTest::mouseClick(editor->tryButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(running() == "1", 20000);
    editor->reject();
    PELMAR_WAIT_UNTIL(running() == "0", 20000);
    editor.reset();
    model().run(counter.id);
    PELMAR_WAIT_UNTIL(allSettled() && firstCell(counter.id) == "3", 20000);
}

TEST_P(DashboardModelTest, RunsOfOnePanelNeverOverlap)
{
    const DashboardPanel counter = panel(PanelKind::value, "SELECT count(*) FROM " + table, 10);
    openWorkspace({counter});
    // The opening run has started, unless it waits for the catalogue's dangers.
    bool inFlight = !workspace->catalogueDangersPending();
    int starts = 0;
    int overlaps = 0;
    QObject::connect(&model(), &DashboardModel::runStarted, [&](const Uuid &) {
        overlaps += inFlight ? 1 : 0;
        inFlight = true;
        ++starts;
    });
    QObject::connect(&model(), &DashboardModel::stateChanged, [&](const Uuid &id) {
        if (!model().state(id)->isLoading)
            inFlight = false;
    });
    // Asked while the first run is in flight: they follow it as one run.
    model().run(counter.id);
    model().refreshAll();
    model().run(counter.id);
    PELMAR_WAIT_UNTIL(starts == 1 && allSettled(), 20000);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(clock->live().size(), 1u); // one loop, waiting after the last run
}

TEST_P(DashboardModelTest, ClosingTheTabEndsTheLoopsAndClosesTheOwnSession)
{
    const DashboardPanel counter = panel(PanelKind::value, "SELECT count(*) FROM " + table, 10);
    openWorkspace({counter});
    PELMAR_WAIT_UNTIL(allSettled() && clock->live().size() == 1, 20000);
    std::shared_ptr<DashboardModel> held;
    for (const auto &tab : workspace->tabs())
        if (auto *content = dynamic_cast<DashboardTabContent *>(tab->content.get()))
            held = content->sharedModel();
    ASSERT_TRUE(held);
    int starts = 0;
    QObject::connect(held.get(), &DashboardModel::runStarted, [&](const Uuid &) { ++starts; });
    ASSERT_EQ(companions.size(), 1u);
    const bool postgres = GetParam().engine == DatabaseEngine::postgresql;
    const std::string backend =
        postgres ? companions[0]->execute("SELECT pg_backend_pid()", std::nullopt)->rows[0].at(0).cellText() : "";
    workspace->closeTab(workspace->tabs().back()->id);
    EXPECT_EQ(dashboardOf(*workspace), nullptr);
    EXPECT_TRUE(clock->live().empty());
    clock->fireAll();
    // The server no longer has the dashboard's own connection.
    if (postgres)
        PELMAR_WAIT_UNTIL(outside("SELECT count(*) FROM pg_stat_activity WHERE pid = " + backend) == "0", 20000);
    else
        PELMAR_WAIT_UNTIL(!companions[0]->execute("SELECT 1", std::nullopt), 20000);
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(pair.browser->execute("SELECT 1", std::nullopt)); // the browsing session stays open
}

TEST_P(DashboardModelTest, EditsSaveAtOnceAndMovesClamp)
{
    openWorkspace({});
    model().addPanel();
    ASSERT_TRUE(model().editing());
    EXPECT_TRUE(model().isNewPanel());
    EXPECT_EQ(model().editing()->refresh, 60);
    EXPECT_TRUE(model().panels().empty());
    DashboardPanel a = panel(PanelKind::value, "SELECT 1", 0), b = panel(PanelKind::bar, "SELECT 'x', 2", 0),
                   c = panel(PanelKind::table, "SELECT 3", 0);
    for (const auto &p : {a, b, c})
        model().commit(p);
    model().move(a.id, 2);
    auto ids = [&](const std::vector<DashboardPanel> &list) {
        std::vector<Uuid> out;
        for (const auto &p : list)
            out.push_back(p.id);
        return out;
    };
    EXPECT_EQ(ids(model().panels()), (std::vector<Uuid>{c.id, b.id, a.id}));
    model().move(c.id, -1);
    EXPECT_EQ(ids(DashboardFile().load(profile.id)), (std::vector<Uuid>{c.id, b.id, a.id}));
    model().remove(b.id);
    EXPECT_EQ(ids(DashboardFile().load(profile.id)), (std::vector<Uuid>{c.id, a.id}));
    PELMAR_WAIT_UNTIL(allSettled(), 20000);
}

} // namespace
