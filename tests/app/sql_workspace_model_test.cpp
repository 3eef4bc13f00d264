// The SQL workspace against the PostgreSQL and MariaDB test servers: the first catalogue load,
// database switches (also one the main session cannot follow), object reloads, pinned tabs and
// objects across a new model, the reconnect snapshot, the tab rules and the quit guard's count.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include "app/query/query_tab_factories.h"
#include "core/library/library_store.h"
#include "core/secrets/in_memory_secret_store.h"

#include "app/sql_workspace/sql_workspace_model.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/table_browser/object_tree_model.h"
#include "app/table_browser/object_tree_view.h"
#include "app/table_browser/table_tab_factories.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/sql_workspace_support.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

// Compares the name alone, so a view, a table or an object of another schema with that name counts
// as a match. Tests that must tell kinds or schemas apart compare the whole `DBObjectRef` instead.
bool hasObject(const SQLWorkspaceModel &model, const std::string &name)
{
    for (const auto &object : model.objects())
        if (object.ref.name == name)
            return true;
    return false;
}

// Starts an asynchronous call of the model and waits for its callback. The local flag is called
// `finished` on purpose: the lambda written at the call site, `[&] { finished = true; }`, captures
// it by that name, so renaming it here breaks the callers. Commas inside the call's own
// parentheses do not split the macro argument, and the do/while scope lets one test use the macro
// many times.
#define PELMAR_RUN(model, call)                                                                                        \
    do {                                                                                                               \
        bool finished = false;                                                                                         \
        (model).call;                                                                                                  \
        PELMAR_WAIT_UNTIL(finished, 20000);                                                                            \
    } while (false)

// Gives the kinds in strip order, so one comparison checks the number of tabs, their kinds and
// their positions together.
std::vector<WorkspaceTabKind> kinds(const SQLWorkspaceModel &model)
{
    std::vector<WorkspaceTabKind> out;
    for (const auto &tab : model.tabs())
        out.push_back(tab->kind);
    return out;
}

// The same idea with the titles, again in strip order. It shows nothing of pinning: a pinned tab
// and an ordinary one with the same title look alike here.
std::vector<QString> titles(const SQLWorkspaceModel &model)
{
    std::vector<QString> out;
    for (const auto &tab : model.tabs())
        out.push_back(tab->title());
    return out;
}

// Browsing as the superuser, querying as the test user; `locked` refuses the test user.
struct PostgresFixture {
    // Members are initialised in the order they are declared, so the admin session and the three
    // names are ready before the constructor body uses them. The session is also kept for the
    // destructor, which drops both databases through it.
    std::shared_ptr<PostgresSession> admin = openSuperuser();
    std::string database = uniqueName("wsdb");
    std::string locked = uniqueName("wslock");
    std::string table = uniqueName("wst");

    // googletest's ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, so the fatal check sits in `run()` and the body itself uses EXPECT. A failed
    // statement therefore leaves `run()` but not the constructor, and the next statements are
    // still tried.
    PostgresFixture()
    {
        run("CREATE DATABASE \"" + database + "\"");
        run("CREATE DATABASE \"" + locked + "\"");
        // PostgreSQL grants CONNECT on a new database to PUBLIC. Taking it away shuts out an
        // ordinary user while a superuser, who skips the check, still gets in. That difference is
        // what makes one of the workspace's two sessions follow a switch and the other fail.
        run("REVOKE CONNECT ON DATABASE \"" + locked + "\" FROM PUBLIC");
        auto inside = postgresParameters("PG_SUPERUSER");
        inside.database = database;
        // A PostgreSQL connection belongs to one database for its whole life, so the table cannot
        // be created through `admin`; a second session is opened inside the new database.
        auto session = openPostgres(inside);
        EXPECT_TRUE(session);
        if (session) {
            EXPECT_TRUE(session->execute("CREATE TABLE public.\"" + table + "\" (id int)", std::nullopt).hasValue());
        }
    }
    ~PostgresFixture()
    {
        // PostgreSQL refuses to drop a database that still has connections; FORCE ends them first,
        // so a test that stopped early with open sessions still cleans up. IF EXISTS and the
        // ignored result cover a setup that got only part of the way.
        for (const auto &name : {database, locked})
            (void)admin->execute("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)", std::nullopt);
    }
    void run(const std::string &sql)
    {
        auto done = admin->execute(sql, std::nullopt);
        ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error());
    }
};

} // namespace

// Runs one model through a chain of switches, where each step starts from the state the last one
// left. The model has two sessions, the browsing one as superuser and the main one as the test
// user, and the rule under test is that they move together or not at all. After a switch that
// fails or is refused, the checks look at the sessions and not just at the model's own idea of the
// current database.
TEST(SQLWorkspaceModel, PostgreSQLLoadSwitchReloadAndFailedSwitches)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresFixture fixture;
    ASSERT_TRUE(fixture.admin);
    PostgresWorkspace workspace({}, PostgresWorkspace::Browsing::superuser);
    ASSERT_TRUE(workspace.model);
    SQLWorkspaceModel &model = *workspace.model;

    loadCatalogAndWait(model);
    EXPECT_EQ(model.currentDatabase(), env("PG_DB"));
    // The fixture is built before the workspace, so its database already exists when the catalogue
    // is read and has to be in the list.
    EXPECT_NE(std::find(model.databases().begin(), model.databases().end(), fixture.database), model.databases().end());
    EXPECT_EQ(model.currentSchema(), std::optional<std::string>("public"));
    EXPECT_FALSE(model.catalogError());
    // An empty query tab when nothing else opens.
    ASSERT_EQ(kinds(model), std::vector{WorkspaceTabKind::query});
    EXPECT_EQ(model.tabs()[0]->title(), "Query 1");

    // A switch: table tabs go, query tabs stay, the objects are the new database's.
    model.openTable(DBObjectRef{std::string("public"), "anything", DBObjectKind::table}, false);
    // The table tab just opened belongs to the old database and its object need not exist, since
    // the tab is there to be closed by the switch. Afterwards the strip must be back to the single
    // query tab.
    PELMAR_RUN(model, selectDatabase(fixture.database, [&] { finished = true; }));
    EXPECT_FALSE(model.catalogError()) << model.catalogError()->toStdString();
    EXPECT_EQ(model.currentDatabase(), fixture.database);
    // The main session is asked directly: the model could report the new database while the
    // session that runs the queries had stayed on the old one.
    EXPECT_EQ(workspace.session->currentDatabase(), fixture.database);
    EXPECT_TRUE(hasObject(model, fixture.table));
    EXPECT_EQ(kinds(model), std::vector{WorkspaceTabKind::query});

    // A reload sees a table made meanwhile.
    {
        // The table is created through a session the model knows nothing of, so its object list
        // can learn of it only by reading the catalogue again.
        auto inside = postgresParameters("PG_SUPERUSER");
        inside.database = fixture.database;
        auto session = openPostgres(inside);
        ASSERT_TRUE(session->execute("CREATE TABLE public.later (id int)", std::nullopt).hasValue());
    }
    PELMAR_RUN(model, reloadObjects([&] { finished = true; }));
    EXPECT_TRUE(hasObject(model, "later"));

    // A database that does not exist: nothing moves.
    PELMAR_RUN(model, selectDatabase(uniqueName("missing"), [&] { finished = true; }));
    // No session can enter this database, so the switch ends with an error and both sessions must
    // still be on the fixture's database, the one selected before.
    ASSERT_TRUE(model.catalogError());
    EXPECT_EQ(workspace.browser->currentDatabase(), fixture.database);
    EXPECT_EQ(workspace.session->currentDatabase(), fixture.database);

    // The browsing session gets in, the main one is refused: the browsing one comes back.
    PELMAR_RUN(model, selectDatabase(fixture.locked, [&] { finished = true; }));
    ASSERT_TRUE(model.catalogError());
    // The step before already left a catalogue error, so a leftover one would satisfy the
    // assertion above. The wording is checked as well, to show that the message speaks of the
    // return to the previous database.
    EXPECT_TRUE(model.catalogError()->contains("precedente")) << model.catalogError()->toStdString();
    EXPECT_EQ(workspace.browser->currentDatabase(), fixture.database);
    EXPECT_EQ(workspace.session->currentDatabase(), fixture.database);
    EXPECT_EQ(model.currentDatabase(), fixture.database);
    // Going back covers the object list too: it must hold the table of the database the workspace
    // returned to, not the contents of the locked one.
    EXPECT_TRUE(hasObject(model, fixture.table));

    // Staged table edits refuse the switch before any session moves.
    model.openTable(DBObjectRef{std::string("public"), fixture.table, DBObjectKind::table}, false);
    // The model hands out its tabs' content as const. The cast lets the test plant a number of
    // staged edits directly, without a real edit in a table view.
    auto *table = const_cast<TableTabContent *>(model.selectedTab()->table());
    table->setPendingEdits(2);
    // Two different counts: `pendingEdits()` adds up the edits, `tabsWithPendingEdits()` counts
    // the tabs that hold some. Two edits in one table tab give 2 and 1.
    EXPECT_EQ(model.pendingEdits(), 2);
    EXPECT_EQ(model.tabsWithPendingEdits(), 1);
    EXPECT_TRUE(model.closeQuestion(model.selectedTab()->id));
    // The target is the database both sessions started on, so access cannot be what stops this
    // switch; the staged edits are the one reason left. The strip keeps its query tab and the
    // table tab, hence the 2 below.
    PELMAR_RUN(model, selectDatabase(env("PG_DB"), [&] { finished = true; }));
    EXPECT_EQ(model.catalogError(), SQLWorkspaceModel::stagedEditsText());
    EXPECT_EQ(workspace.browser->currentDatabase(), fixture.database);
    EXPECT_EQ(model.tabs().size(), 2u);
    workspace.session->close();
    workspace.browser->close();
}

// A catalogue load keeps the current schema while the server still lists it, and takes the
// session's default schema once it is gone.
TEST(SQLWorkspaceModel, PostgreSQLLoadKeepsTheCurrentSchemaOnlyWhileItIsListed)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresWorkspace workspace({}, PostgresWorkspace::Browsing::superuser);
    ASSERT_TRUE(workspace.model);
    SQLWorkspaceModel &model = *workspace.model;
    const std::string schema = uniqueName("wss");
    // Statements go through the browsing session because it is the superuser's. An ASSERT inside
    // the lambda returns from the lambda alone, so a failed statement is reported but the test
    // body goes on.
    const auto run = [&workspace](const std::string &sql) {
        auto done = workspace.browser->execute(sql, std::nullopt);
        ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error());
    };
    run("CREATE SCHEMA \"" + schema + "\"");
    run("CREATE TABLE \"" + schema + "\".inside (id int)");
    loadCatalogAndWait(model);
    // The schema is chosen by hand and differs from the default, so the next load can be seen to
    // keep the choice and not merely to land on `public` again.
    PELMAR_RUN(model, selectSchema(schema, [&] { finished = true; }));
    ASSERT_TRUE(hasObject(model, "inside"));

    loadCatalogAndWait(model);
    EXPECT_EQ(model.currentSchema(), std::optional<std::string>(schema));
    EXPECT_TRUE(hasObject(model, "inside"));

    // CASCADE is needed because the schema still holds a table. The model is not told of the drop
    // and still has the vanished schema as its current one until the next load reads the list.
    run("DROP SCHEMA \"" + schema + "\" CASCADE");
    loadCatalogAndWait(model);
    EXPECT_EQ(model.currentSchema(), std::optional<std::string>("public"));
    EXPECT_FALSE(hasObject(model, "inside"));
    // Falling back to the default schema is a normal outcome of a load, so no error may be shown
    // for it.
    EXPECT_FALSE(model.catalogError());
    workspace.session->close();
    workspace.browser->close();
}

// The MariaDB counterpart of the locked database case. Root creates a database and gives the main
// session's user no rights on it, so the browsing session can select it and the main one cannot.
// Both must end on the database they started from.
TEST(SQLWorkspaceModel, MariaDBSwitchTheMainSessionCannotFollow)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    auto root = openMySQL(mysqlSocketParameters());
    ASSERT_TRUE(root);
    const std::string locked = uniqueName("wslock");
    const std::string table = uniqueName("wst");
    run(*root, "CREATE DATABASE `" + locked + "`");
    run(*root, "CREATE TABLE `" + locked + "`.`" + table + "` (id int)");
    run(*root, "CREATE TABLE `" + env("MYSQL_DB") + "`.`" + table + "` (id int)");
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    auto main = openMySQL(mysqlParameters());
    auto browserParameters = mysqlSocketParameters();
    // The browsing session connects with other parameters than the main one. Its database is set
    // by hand so that both begin in the same place, which is also where the failed switch must
    // bring them back.
    browserParameters.database = env("MYSQL_DB");
    auto browser = openMySQL(browserParameters);
    ASSERT_TRUE(main && browser);
    {
        // The inner scope ends the model before the tables are dropped and the sessions closed, so
        // it is not there to react to either.
        SQLWorkspaceModel model(main, browser, workspaceProfile(DatabaseEngine::mariadb), settings);
        loadCatalogAndWait(model);
        EXPECT_EQ(model.currentDatabase(), env("MYSQL_DB"));
        EXPECT_TRUE(hasObject(model, table));

        PELMAR_RUN(model, selectDatabase(locked, [&] { finished = true; }));
        ASSERT_TRUE(model.catalogError());
        EXPECT_TRUE(model.catalogError()->contains("precedente")) << model.catalogError()->toStdString();
        // Both sessions are checked, because the browsing one did move for a moment and had to be
        // brought back, while the main one was refused.
        EXPECT_EQ(browser->currentDatabase(), env("MYSQL_DB"));
        EXPECT_EQ(main->currentDatabase(), env("MYSQL_DB"));
        EXPECT_TRUE(hasObject(model, table));
    }
    run(*root, "DROP TABLE `" + env("MYSQL_DB") + "`.`" + table + "`");
    run(*root, "DROP DATABASE `" + locked + "`");
    main->close();
    browser->close();
}

// Three models in turn share one settings store, one profile and one session, which here plays
// both the browsing and the main role. What the first pins must reach the second through the
// store, and what the second forgets must be missing from the third.
TEST(SQLWorkspaceModel, PinnedTabsAndObjectsComeBackInANewModel)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresFixture fixture;
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    const auto profile = workspaceProfile(DatabaseEngine::postgresql);
    const DBObjectRef ref{std::string("public"), fixture.table, DBObjectKind::table};
    auto session = openSuperuser();
    ASSERT_TRUE(session);
    {
        SQLWorkspaceModel model(session, session, profile, settings);
        loadCatalogAndWait(model);
        PELMAR_RUN(model, selectDatabase(fixture.database, [&] { finished = true; }));
        model.openQuery(QStringLiteral("SELECT 1"), QStringLiteral("Uno"));
        // The id is read at once, because the next opening changes the selection. Ids also stay
        // valid when pinning moves the tabs, which positions do not.
        const Uuid query = *model.selectedTabID();
        model.openTable(ref, false);
        const Uuid table = *model.selectedTabID();
        // The table is pinned first and the query second. Each newly pinned tab goes behind those
        // already pinned, so the table comes first in the strip and the query second, the order
        // the next model is expected to restore.
        model.setPinned(table, true);
        model.setPinned(query, true);
        model.togglePinnedObject(ref);
        EXPECT_EQ(titles(model).front(), QString::fromStdString(fixture.table));
    }
    // The session stays on the database the first model left it on.
    SQLWorkspaceModel again(session, session, profile, settings);
    loadCatalogAndWait(again);
    EXPECT_EQ(again.currentDatabase(), fixture.database);
    // Pinned objects are kept apart from pinned tabs and are listed by the reference's id. The
    // table was pinned both ways in the first model, so both have to come back.
    EXPECT_EQ(again.pinnedObjectIDs(), std::vector<std::string>{ref.id()});
    ASSERT_GE(again.tabs().size(), 2u);
    EXPECT_EQ(again.tabs()[0]->table()->ref(), ref);
    EXPECT_TRUE(again.tabs()[0]->isPinned);
    ASSERT_TRUE(again.tabs()[1]->query());
    EXPECT_EQ(again.tabs()[1]->title(), "Uno");
    EXPECT_EQ(again.tabs()[1]->query()->storedText(), "SELECT 1");
    // Closing a pinned tab forgets it.
    again.closeTab(again.tabs()[0]->id);
    // This model is not asked to load the catalogue; the switches below do that. It starts on the
    // fixture's database, because the shared session is still there.
    SQLWorkspaceModel third(session, session, profile, settings);
    // Another database has pins of its own (none here).
    PELMAR_RUN(third, selectDatabase(env("PG_DB"), [&] { finished = true; }));
    EXPECT_EQ(third.pinnedObjectIDs().size(), 0u);
    EXPECT_EQ(titles(third), std::vector<QString>{QStringLiteral("Query 1")});
    PELMAR_RUN(third, selectDatabase(fixture.database, [&] { finished = true; }));
    // Back on the first database, its remaining pin returns in front of the query tab opened
    // meanwhile. The table is missing because its tab was closed in the second model.
    EXPECT_EQ(titles(third), (std::vector<QString>{QStringLiteral("Uno"), QStringLiteral("Query 1")}));
    session->close();
}

TEST(SQLWorkspaceModel, SnapshotCarriesDatabaseSchemaAndTabsToANewModel)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresFixture fixture;
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    const auto profile = workspaceProfile(DatabaseEngine::postgresql);
    auto session = openSuperuser();
    // The snapshot travels as an opaque `std::any` declared outside the block, so it outlives the
    // model that made it, as it must across a reconnect.
    std::any carried;
    {
        SQLWorkspaceModel model(session, session, profile, settings);
        loadCatalogAndWait(model);
        PELMAR_RUN(model, selectDatabase(fixture.database, [&] { finished = true; }));
        model.openTable(DBObjectRef{std::string("public"), fixture.table, DBObjectKind::table}, false);
        model.openQuery(QStringLiteral("SELECT 2"));
        // By now the strip holds the query tab of the first load, the table tab and then the
        // second query, which is selected because it was opened last.
        carried = *model.snapshot();
    }
    // A fresh connection starts on the profile's database.
    session->close();
    session = openSuperuser();
    SQLWorkspaceModel model(session, session, profile, settings);
    loadCatalogAndWait(model);
    // The new model has already loaded the profile's database and opened its own first query tab.
    // The restore has to move to the carried database and replace that tab: three titles are
    // expected below, not four.
    model.restore(carried);
    PELMAR_WAIT_UNTIL(!model.isRestoring(), 20000);
    EXPECT_EQ(model.currentDatabase(), fixture.database);
    EXPECT_EQ(titles(model), (std::vector<QString>{QStringLiteral("Query 1"), QString::fromStdString(fixture.table),
                                                   QStringLiteral("Query 2")}));
    EXPECT_EQ(model.selectedTab()->title(), "Query 2");
    session->close();
}

// The strip's rules without a server: where tabs go, the preview tab, closing and pinning.
TEST(SQLWorkspaceModel, TabRules)
{
    // The rules themselves ask nothing of the server, but `PostgresWorkspace` connects when it is
    // built, so the test still needs the environment. The catalogue is left unloaded on purpose,
    // so no automatic query tab appears and the strip starts empty.
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresWorkspace workspace;
    ASSERT_TRUE(workspace.model);
    SQLWorkspaceModel &model = *workspace.model;
    // The objects need not exist, because opening a table tab here does not check the name against
    // the server.
    auto t = [](const char *name) { return DBObjectRef{std::string("public"), name, DBObjectKind::table}; };

    // One step: what to do, then the expected titles in order and the title of the selected tab.
    struct Step {
        std::function<void()> action;
        std::vector<QString> titles;
        QString selected;
    };
    // The steps are cumulative: each works on the strip the last one left, so inserting or moving
    // one changes what the later ones must expect. For example, with `Query 1` selected and the
    // preview `b` beside it, a new query goes between the two; opening `c` for good then takes the
    // place of `b` instead of adding a tab.
    const std::vector<Step> steps = {
        {[&] { model.openQuery({}); }, {"Query 1"}, "Query 1"},
        {[&] { model.openTable(t("a"), true); }, {"Query 1", "a"}, "a"},
        // A preview is replaced in place by the next opening.
        {[&] { model.openTable(t("b"), true); }, {"Query 1", "b"}, "b"},
        {[&] { model.selectTab(model.tabs()[0]->id); }, {"Query 1", "b"}, "Query 1"},
        // A new tab goes after the selected one... unless a clean preview takes it.
        {[&] { model.openQuery({}); }, {"Query 1", "Query 2", "b"}, "Query 2"},
        {[&] { model.openTable(t("c"), false); }, {"Query 1", "Query 2", "c"}, "c"},
        {[&] { model.openTable(t("d"), false); }, {"Query 1", "Query 2", "c", "d"}, "d"},
        // Opening an open table selects it.
        {[&] { model.openTable(t("c"), true); }, {"Query 1", "Query 2", "c", "d"}, "c"},
        // Pinning moves to the front; a new tab never goes before the pinned ones.
        {[&] { model.setPinned(model.tabs()[3]->id, true); }, {"d", "Query 1", "Query 2", "c"}, "c"},
        {[&] { model.selectTab(model.tabs()[0]->id); }, {"d", "Query 1", "Query 2", "c"}, "d"},
        {[&] { model.openQuery({}, QStringLiteral("Named")); }, {"d", "Named", "Query 1", "Query 2", "c"}, "Named"},
        // Closing selects the one that took its place, else the one before.
        {[&] { model.closeTab(model.tabs()[1]->id); }, {"d", "Query 1", "Query 2", "c"}, "Query 1"},
        {[&] {
             // The tab at position 3 is the last one, so nothing moves into its place when it
             // closes and the selection falls on `Query 2`, the tab before it.
             model.selectTab(model.tabs()[3]->id);
             model.closeTab(model.tabs()[3]->id);
         },
         {"d", "Query 1", "Query 2"},
         "Query 2"},
        {[&] { model.openAdmin("processes"); }, {"d", "Query 1", "Query 2", "Processi"}, "Processi"},
        {[&] {
             // Another tab is selected first, so the second call has to find the open page and
             // select it. A second page of the same kind would show up as a fifth title.
             model.selectTab(model.tabs()[0]->id);
             model.openAdmin("processes");
         },
         {"d", "Query 1", "Query 2", "Processi"},
         "Processi"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].action();
        EXPECT_EQ(titles(model), steps[i].titles) << "step " << i;
        // The model has no selected tab when the strip is empty, so the title is read only if
        // there is one; an empty string stands for no selection in the comparison.
        EXPECT_EQ(model.selectedTab() ? model.selectedTab()->title() : QString(), steps[i].selected) << "step " << i;
    }
    // Three calls of `openQuery` give 3. The one with its own title, `Named`, uses up a number as
    // well, although the number does not show in its title.
    EXPECT_EQ(model.queryCounter(), 3);
    workspace.session->close();
}

TEST(SQLWorkspaceModel, SelectQueryTextAndStoredTabForms)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresWorkspace workspace;
    ASSERT_TRUE(workspace.model);
    SQLWorkspaceModel &model = *workspace.model;
    model.openSelectQuery(DBObjectRef{std::string("public"), "Users", DBObjectKind::table});
    // The identifiers must come out quoted: PostgreSQL folds an unquoted `Users` to lower case and
    // would look for another table.
    EXPECT_EQ(model.selectedTab()->query()->storedText(), "SELECT *\nFROM \"public\".\"Users\"\nLIMIT 100;");

    // The fields are given by position: kind, object, title, query text, an id and the page name.
    // Each kind fills only its own, and the table case leaves the schema out, so the loop also
    // proves that missing values survive the trip through JSON.
    StoredTab query{WorkspaceTabKind::query, {}, "T", "SELECT 1", Uuid::random(), {}};
    StoredTab table{WorkspaceTabKind::table, DBObjectRef{std::nullopt, "x", DBObjectKind::view}, {}, {}, {}, {}};
    StoredTab admin{WorkspaceTabKind::admin, {}, {}, {}, {}, "users"};
    StoredTab dashboard{WorkspaceTabKind::dashboard, {}, {}, {}, {}, {}};
    for (const auto &tab : {query, table, admin, dashboard})
        EXPECT_EQ(StoredTab::fromJson(tab.toJson()), tab);
    // Unreadable input gives an empty result. The first object has a number where the title should
    // be text; the second claims to be two kinds of tab at once, and its table names no object.
    EXPECT_FALSE(StoredTab::fromJson(Json::parse(R"({"query": {"title": 1}})")));
    EXPECT_FALSE(StoredTab::fromJson(Json::parse(R"({"table": {}, "query": {}})")));
    workspace.session->close();
}

// The screen follows the model: one strip entry and one content per tab, placeholders where no
// factory builds a view, and a close that asks first when the tab holds unapplied edits.
TEST(SQLWorkspaceView, StripFollowsTheModelAndClosingAsks)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresWorkspace workspace;
    ASSERT_TRUE(workspace.model);
    SQLWorkspaceModel &model = *workspace.model;
    // The view's callback captures both variables by reference, so they are declared before the
    // view and outlive it. `answer` plays the user's choice and `asked` records every question
    // put.
    std::vector<CloseQuestion> asked;
    bool answer = false;
    // The view is built before the catalogue is loaded, so the tabs that appear later reach it
    // through the model's notifications and not through its first reading of the model.
    SQLWorkspaceView view(model, {}, [&](const CloseQuestion &question) {
        asked.push_back(question);
        return answer;
    });
    loadCatalogAndWait(model);
    model.openTable(DBObjectRef{std::string("public"), "t", DBObjectKind::table}, false);
    ASSERT_EQ(view.tabBar()->count(), 2);
    EXPECT_EQ(view.tabBar()->tabText(1), "t");
    EXPECT_EQ(view.tabBar()->currentIndex(), 1);
    // No factories were passed to the view, so the content is the placeholder label. A table tab
    // shown by a real view would fail this cast.
    EXPECT_TRUE(qobject_cast<QLabel *>(view.contentOf(model.tabs()[1]->id)));

    // The opposite direction: a selection made in the strip must reach the model.
    view.tabBar()->setCurrentIndex(0);
    EXPECT_EQ(model.selectedTab()->title(), "Query 1");

    // A preview: its tooltip says so and its menu keeps it open; then it is an ordinary tab.
    model.openTable(DBObjectRef{std::string("public"), "p", DBObjectKind::table}, true);
    // The preview is tracked by id because pinning moves it; `indexOf` turns the id into its
    // present position whenever the strip is read.
    const Uuid preview = *model.selectedTabID();
    EXPECT_TRUE(view.tabBar()->tabToolTip(model.indexOf(preview)).endsWith("doppio clic per tenerla aperta"));
    auto items = view.menuItems(preview);
    // A preview has one more entry than an ordinary tab, the one that keeps it open, at index 2.
    // Once that has run, the entry goes and three are left.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].text, "Fissa la scheda");
    EXPECT_EQ(items[2].text, "Tieni aperta");
    items[2].action();
    EXPECT_EQ(view.tabBar()->tabToolTip(model.indexOf(preview)), "p");
    EXPECT_EQ(view.menuItems(preview).size(), 3u);
    // Pinning from the menu moves the tab to the front.
    view.menuItems(preview)[0].action();
    EXPECT_EQ(view.tabBar()->tabText(0), QStringLiteral("p"));
    EXPECT_FALSE(view.tabBar()->tabIcon(0).isNull()) << "a pinned tab shows the pin";
    EXPECT_EQ(view.menuItems(preview)[0].text, "Non fissare la scheda");
    // The menu is read again before each use, because its first entry depends on the tab's state:
    // it pins an unpinned tab and unpins a pinned one. Here it undoes the pin before the tab is
    // closed.
    view.menuItems(preview)[0].action();
    view.requestClose(preview);
    // The plus button opens a query right of the selected tab.
    view.tabBar()->setCurrentIndex(0);
    // The button is found by its object name, which the view has to keep for this lookup to work.
    view.findChild<QToolButton *>(QStringLiteral("sqlWorkspace.newQuery"))->click();
    EXPECT_EQ(view.tabBar()->tabText(1), "Query 2");
    view.requestClose(model.tabs()[1]->id);

    // The preview and the second query are closed by now, so position 1 is the table `t` opened at
    // the start.
    const Uuid table = model.tabs()[1]->id;
    const_cast<TableTabContent *>(model.tab(table)->table())->setPendingEdits(1);
    view.requestClose(table);
    // One question in all: the earlier closings of the preview and the query held no edits and
    // went through without asking. The answer here is no, so the tab has to stay.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0],
              (CloseQuestion{QStringLiteral("Chiudere «t»?"),
                             QStringLiteral("Una tabella ha modifiche non applicate. Chiudendo la scheda le modifiche "
                                            "si perdono. Per salvarle usa Rivedi (Ctrl+S)."),
                             QStringLiteral("Chiudi e perdi le modifiche")}));
    EXPECT_EQ(view.tabBar()->count(), 2);
    answer = true;
    view.requestClose(table);
    EXPECT_EQ(view.tabBar()->count(), 1);
    EXPECT_EQ(model.pendingEdits(), 0);
    workspace.session->close();
}

// SQLite: one file, no schemas to choose: the catalogue loads, a reload sees a new table, and a
// snapshot handed over while the first load still runs is applied once that load has ended.
TEST(SQLWorkspaceModel, SQLiteLoadReloadAndRestoreDuringTheFirstLoad)
{
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    auto opened = SQLiteSession::open(newSQLiteFile(folder.path / "shop.db"));
    ASSERT_TRUE(opened.hasValue());
    // The session is held through the engine-neutral base type, because the same object is passed
    // below as both the main and the browsing session.
    std::shared_ptr<SQLSession> session = *opened;
    ASSERT_TRUE(session->execute("CREATE TABLE items (id integer primary key, name text)", std::nullopt).hasValue());
    const auto profile = workspaceProfile(DatabaseEngine::sqlite);
    std::any carried;
    {
        SQLWorkspaceModel model(session, session, profile, settings);
        loadCatalogAndWait(model);
        EXPECT_TRUE(hasObject(model, "items"));
        EXPECT_FALSE(model.catalogError());
        // Created straight on the session, so the model's list is out of date until the reload.
        ASSERT_TRUE(session->execute("CREATE TABLE orders (id integer)", std::nullopt).hasValue());
        PELMAR_RUN(model, reloadObjects([&] { finished = true; }));
        EXPECT_TRUE(hasObject(model, "orders"));
        // The schema is taken from the model and not written out, so the reference matches
        // whatever the model uses for SQLite.
        model.openTable(DBObjectRef{model.currentSchema(), "orders", DBObjectKind::table}, false);
        carried = *model.snapshot();
    }
    SQLWorkspaceModel model(session, session, profile, settings);
    // No wait between these two calls: the snapshot has to arrive while the first load is still
    // running. `isRestoring()` must be true at once, even though the work is put off until that
    // load ends; otherwise the wait below would end too early.
    model.loadCatalog();
    model.restore(carried);
    EXPECT_TRUE(model.isRestoring());
    PELMAR_WAIT_UNTIL(!model.isRestoring(), 20000);
    EXPECT_EQ(titles(model), (std::vector<QString>{QStringLiteral("Query 1"), QStringLiteral("orders")}));
    EXPECT_EQ(model.selectedTab()->title(), "orders");
    session->close();
}

// Query tabs come from the factory the query screen supplies; closing one stops what it runs,
// and its unapplied result edits are asked about and counted.
TEST(SQLWorkspaceModel, QueryTabsFromTheFactoryAreCancelledOnClose)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    struct Recorded : PlainQueryContent {
        using PlainQueryContent::PlainQueryContent;
        // A pointer and not a number of its own, because the content is destroyed with its tab.
        // The count lives in the factory, which the test still holds when it checks it after the
        // close.
        int *cancels = nullptr;
        int edits = 0;
        int pendingEdits() const override { return edits; }
        void cancel() override { ++*cancels; }
    };
    struct Factory : QueryTabFactory {
        int cancels = 0;
        // A plain pointer to the content made last. The tab owns the object, so the pointer may be
        // used only while that tab is open; the test sets the edits through it before closing.
        Recorded *last = nullptr;
        std::unique_ptr<QueryTabContent> make(SQLWorkspaceModel &, const QString &title, const QString &text,
                                              std::optional<Uuid> saved) override
        {
            auto content = std::make_unique<Recorded>(title, text, saved);
            content->cancels = &cancels;
            last = content.get();
            return content;
        }
    };
    auto factory = std::make_shared<Factory>();
    // The catalogue is not loaded, so the strip starts empty and the query opened next is its one
    // tab. That is why no tab is selected once it is closed.
    PostgresWorkspace workspace({factory, {}});
    ASSERT_TRUE(workspace.model);
    SQLWorkspaceModel &model = *workspace.model;
    model.openQuery(QStringLiteral("SELECT pg_sleep(10)"));
    factory->last->edits = 3;
    EXPECT_EQ(model.pendingEdits(), 3);
    EXPECT_EQ(model.tabsWithPendingEdits(), 1);
    ASSERT_TRUE(model.closeQuestion(*model.selectedTabID()));
    EXPECT_EQ(model.closeQuestion(*model.selectedTabID())->button, "Chiudi e perdi le modifiche");
    // `closeTab` closes without asking, even with three edits staged. Putting the question is up
    // to the caller, who gets it from `closeQuestion`.
    model.closeTab(*model.selectedTabID());
    EXPECT_EQ(factory->cancels, 1);
    EXPECT_EQ(model.pendingEdits(), 0);
    EXPECT_FALSE(model.selectedTabID());
    workspace.session->close();
}

// A MySQL connection whose server is MariaDB: the workspace notes the engine the server reports,
// the object tree shows the note with its fix as its first row (above the catalogue error), and
// adopting stores the engine in the library's record of the connection; a connection the library
// does not hold keeps the note.
TEST(SQLWorkspaceModel, MariaDBBehindAMySQLProfileIsAdoptedIntoTheLibrary)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    // The secrets go into a store in memory, so the test leaves the system's keychain alone.
    LibraryStore library(folder.path / "library.json", Keychain(std::make_shared<InMemorySecretStore>()),
                         folder.path / "Icons");
    auto session = openMySQL(mysqlParameters());
    ASSERT_TRUE(session);
    // The test makes sense only if the server really is MariaDB: the session reports the engine it
    // found, while the profile below says MySQL.
    ASSERT_EQ(session->engine(), DatabaseEngine::mariadb);
    ConnectionProfile saved = workspaceProfile(DatabaseEngine::mysql);
    saved.name = "Negozio";
    library.saveConnection(saved);

    {
        // Not in the library (a quick connection): the note stays.
        SQLWorkspaceModel quick(session, session, workspaceProfile(DatabaseEngine::mysql), settings,
                                SQLWorkspaceModel::Services{{}, {}, &library});
        EXPECT_EQ(quick.engineMismatch(), std::optional<DatabaseEngine>(DatabaseEngine::mariadb));
        quick.adoptDetectedEngine();
        EXPECT_EQ(quick.engineMismatch(), std::optional<DatabaseEngine>(DatabaseEngine::mariadb));
        // A MariaDB profile on the same server has nothing to note.
        SQLWorkspaceModel right(session, session, workspaceProfile(DatabaseEngine::mariadb), settings);
        EXPECT_FALSE(right.engineMismatch());
        EXPECT_TRUE(right.engineMismatchText().isEmpty());
    }

    SQLWorkspaceModel model(session, session, saved, settings, SQLWorkspaceModel::Services{{}, {}, &library});
    ASSERT_EQ(model.engineMismatch(), std::optional<DatabaseEngine>(DatabaseEngine::mariadb));
    EXPECT_EQ(model.engineMismatchText(), "Il server è MariaDB, il database è impostato come MySQL.");
    // The error is set by hand so that the tree has both a note and an error to place: the note
    // belongs in row 0 and the error in row 1.
    model.setCatalogError(QStringLiteral("Catalogo non letto"));
    ObjectTreeModel treeModel(model, nullptr);
    ObjectTreeView tree(treeModel);
    tree.resize(250, 500);
    // The tree has to be on screen before the checks that follow, since `isVisible()` and the
    // row's height mean something only for a shown and laid out widget.
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    QWidget *note = tree.engineNote();
    ASSERT_TRUE(note);
    ASSERT_GE(tree.items()->rowCount(), 2);
    EXPECT_EQ(tree.tree()->indexWidget(tree.items()->index(0, 0)), note) << "the note is the list's first row";
    EXPECT_EQ(tree.items()->item(1)->text(), "Catalogo non letto");
    EXPECT_TRUE(note->isVisible());
    // The note is a widget laid over the row, and its own size does not by itself make the row
    // taller. Without a matching row height it would be cut off or cover the error below it.
    EXPECT_GE(tree.tree()->visualRect(tree.items()->index(0, 0)).height(), note->sizeHint().height())
        << "the row is as high as the note";
    auto *text = note->findChild<QLabel *>(QStringLiteral("objectTree.engineNote.text"));
    auto *adopt = note->findChild<QPushButton *>(QStringLiteral("objectTree.engineNote.adopt"));
    ASSERT_TRUE(text && adopt);
    EXPECT_EQ(text->text(), "Il server è MariaDB, il database è impostato come MySQL.");
    EXPECT_EQ(adopt->text(), "Correggi in MariaDB");
    EXPECT_EQ(adopt->toolTip(),
              "Backup e struttura usano già gli strumenti di MariaDB; così anche il database salvato lo dice.");
    adopt->click();
    // Adopting clears the mismatch, and the tree follows by taking the note away, so the error
    // moves up to row 0. The pointers to the note and its children are not used after the click.
    EXPECT_FALSE(model.engineMismatch());
    EXPECT_FALSE(tree.engineNote());
    EXPECT_EQ(tree.items()->item(0)->text(), "Catalogo non letto");
    EXPECT_EQ(library.connection(saved.id)->engine, DatabaseEngine::mariadb);
    // Just the engine may change in the saved record; the name stands for everything else that has
    // to stay.
    EXPECT_EQ(library.connection(saved.id)->name, "Negozio");
    EXPECT_EQ(model.profile().engine, DatabaseEngine::mysql) << "the window's own profile until it reconnects";
    // Read back from the file.
    LibraryStore reread(folder.path / "library.json", Keychain(std::make_shared<InMemorySecretStore>()),
                        folder.path / "Icons");
    EXPECT_EQ(reread.connection(saved.id)->engine, DatabaseEngine::mariadb);
    session->close();
}

// Closing a query tab whose statement is running cancels it on the server: the query tab's
// own model on the window's main session, watched from another session.
TEST(SQLWorkspaceModel, ClosingAQueryTabCancelsItsRunningStatement)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresWorkspace workspace(SQLWorkspaceModel::Services{std::make_shared<QueryModelTabs>(), {}});
    // The main session is busy with the sleeping statement and cannot be asked about itself. The
    // observer is a superuser because PostgreSQL hides the text of other users' statements from
    // ordinary ones.
    auto observer = openSuperuser();
    ASSERT_TRUE(workspace.model && observer);
    SQLWorkspaceModel &model = *workspace.model;
    const std::string marker = uniqueName("sleeper");
    model.openQuery(QString::fromStdString("SELECT pg_sleep(30) AS " + marker));
    // The cast holds because `QueryModelTabs`, given to the workspace above, makes this content.
    // The reference points into the tab, so it must not be used once the tab is closed.
    auto &query = static_cast<QueryModelContent *>(model.selectedTab()->content.get())->model();
    // The observer's own statement contains the marker too and is active while it counts. Without
    // the `pg_backend_pid()` condition it would count itself: 2 instead of 1 during the sleep, and
    // never 0 afterwards.
    const std::string running = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                                "'%AS " +
                                marker + "%' AND pid <> pg_backend_pid()";
    query.runAll();
    // Both sides must agree before the close. The model can say it is running before the server
    // has begun, and a cancel sent that early would prove nothing about stopping a running
    // statement.
    PELMAR_WAIT_UNTIL(query.isRunning() && firstText(*observer, running) == "1", 10000);
    model.closeTab(*model.selectedTabID());
    EXPECT_TRUE(model.tabs().empty());
    PELMAR_WAIT_UNTIL(firstText(*observer, running) == "0", 5000);
    // The session is free again for the next statement.
    auto next = workspace.session->execute("SELECT 1", std::nullopt);
    EXPECT_TRUE(next.hasValue()) << errorMessage(next.error());
    workspace.session->close();
    observer->close();
}

namespace {

// Builds table tabs on the real table model, so that tests can read the mode they opened in. The
// lambda supplies no write guard; the cast gives it the return type `WriteGuard *` instead of
// `nullptr_t`.
std::shared_ptr<TableModelTabFactory> tableModelTabs(const SettingsStore &settings)
{
    return std::make_shared<TableModelTabFactory>([] { return static_cast<WriteGuard *>(nullptr); }, settings);
}

// Valid only for a table tab made by `TableModelTabFactory`. The cast is unchecked, so a query
// tab, an admin page or the plain table content must not be passed.
TableBrowserModel::Mode modeOf(const WorkspaceTab &tab)
{
    return static_cast<const TableBrowserContent *>(tab.content.get())->model().mode();
}

// Restores and waits for the restore to end.
void restoreAndWait(SQLWorkspaceModel &model, const std::any &snapshot)
{
    model.restore(snapshot);
    PELMAR_WAIT_UNTIL(!model.isRestoring(), 20000);
}

} // namespace

// Stored pinned tables of the current schema come back only while the schema still holds them
// (by schema, name and kind); one of another schema is opened without checking. Routines open on
// their definition, views on their data.
TEST(SQLWorkspaceModel, PinnedTablesOfTheCurrentSchemaComeBackWhileTheyExist)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresFixture fixture;
    auto inside = postgresParameters("PG_SUPERUSER");
    inside.database = fixture.database;
    // This session is opened directly in the fixture's database, so the first load already reads
    // the pins stored for it and no switch is needed.
    auto session = openPostgres(inside);
    ASSERT_TRUE(session);
    for (const char *sql : {"CREATE VIEW public.vista AS SELECT 1 AS uno",
                            "CREATE FUNCTION public.conta() RETURNS int LANGUAGE sql AS 'SELECT 1'"})
        ASSERT_TRUE(session->execute(sql, std::nullopt).hasValue()) << sql;
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    const auto profile = workspaceProfile(DatabaseEngine::postgresql);
    using Mode = TableBrowserModel::Mode;
    const auto in = [](const char *schema, const std::string &name, DBObjectKind kind) {
        return DBObjectRef{std::string(schema), name, kind};
    };
    struct Case {
        DBObjectRef ref;
        bool reopened;
        Mode mode;
    };
    // Stored in this order, four of the six must come back, in the same order. The names of
    // routines include their argument list, as in `conta()`. The last case names a schema that
    // does not exist at all: it is not the current one, so its table is not looked up.
    const std::vector<Case> cases = {
        {in("public", fixture.table, DBObjectKind::table), true, Mode::data},
        {in("public", "sparita", DBObjectKind::table), false, Mode::data},
        {in("public", "vista", DBObjectKind::view), true, Mode::data},
        {in("public", "vista", DBObjectKind::table), false, Mode::data}, // the name, with another kind
        {in("public", "conta()", DBObjectKind::function), true, Mode::definition},
        {in("altro", "sparita", DBObjectKind::table), true, Mode::data},
    };
    // The JSON is put together by hand in the stored form, an object under the key `table` with
    // the reference under `_0`. Changing that form would make pins saved earlier unreadable, and
    // this test would show it.
    Json stored = Json::array();
    for (const Case &c : cases)
        stored.push_back(Json{{"table", Json{{"_0", toJson(c.ref)}}}});
    // The pins must be in the settings before the model loads. The key is made of the profile's id
    // and the database, which keeps the pins of each database apart.
    ASSERT_TRUE(settings.set("pinnedTabs." + profile.id.text() + "." + fixture.database, stored).hasValue());

    SQLWorkspaceModel model(session, session, profile, settings, {nullptr, tableModelTabs(settings)});
    loadCatalogAndWait(model);
    ASSERT_EQ(model.currentSchema(), std::optional<std::string>("public"));
    // Counts the tabs that came back. It moves on only for the cases expected to reopen, so the
    // skipped ones leave no gap; at the end it is 4 and has to equal the number of tabs.
    std::size_t at = 0;
    for (const Case &c : cases) {
        if (!c.reopened)
            continue;
        ASSERT_LT(at, model.tabs().size()) << c.ref.id();
        const WorkspaceTab &tab = *model.tabs()[at++];
        ASSERT_TRUE(tab.table()) << c.ref.id();
        EXPECT_EQ(tab.table()->ref(), c.ref);
        EXPECT_TRUE(tab.isPinned) << c.ref.id();
        EXPECT_EQ(modeOf(tab), c.mode) << c.ref.id();
    }
    EXPECT_EQ(model.tabs().size(), at) << "no query tab opens beside restored tabs";
    EXPECT_EQ(model.selectedTabID(), std::optional<Uuid>(model.tabs()[0]->id));
    session->close();
}

// A snapshot carries the query and table tabs only, with their pinned flags and the selected
// one's position among them; restored into a fresh workspace they replace its tabs, unless
// nothing was carried.
TEST(SQLWorkspaceModel, SnapshotCarriesQueryAndTableTabsOnly)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const DBObjectRef table{std::string("public"), "T", DBObjectKind::table};
    // Leaves a strip of `T` pinned, the processes page and `Q1`, with `Q1` selected because it was
    // opened last.
    const auto tableAdminQuery = [&](SQLWorkspaceModel &model) {
        model.openTable(table, false);
        model.setPinned(*model.selectedTabID(), true);
        model.openAdmin("processes");
        model.openQuery(QStringLiteral("SELECT 1"), QStringLiteral("Q1"));
    };
    using K = WorkspaceTabKind;
    // What to build, what the snapshot must hold, and what the restored strip must look like.
    // `selected` counts among the carried tabs: `Q1` stands at position 2 in the old strip but at
    // 1 in the snapshot, because the page between is not carried. A star in `restored` marks a
    // pinned tab.
    struct Case {
        const char *what;
        std::function<void(SQLWorkspaceModel &)> build;
        std::vector<K> kinds;
        std::optional<int> selected;
        std::vector<bool> pinned;
        std::vector<QString> restored;
        QString restoredSelection;
    };
    const std::vector<Case> cases = {
        {"a pinned table, a page and the selected query",
         tableAdminQuery,
         {K::table, K::query},
         1,
         {true, false},
         {"T*", "Q1"},
         "Q1"},
        {"the page selected",
         [&](SQLWorkspaceModel &model) {
             tableAdminQuery(model);
             // Position 1 is the page, behind the pinned table. It is not carried, so the snapshot
             // has no selection and the restore selects the first tab, `T`.
             model.selectTab(model.tabs()[1]->id);
         },
         {K::table, K::query},
         std::nullopt,
         {true, false},
         {"T*", "Q1"},
         "T"},
        {"pages only: the fresh tabs stay",
         [](SQLWorkspaceModel &model) {
             model.openAdmin("processes");
             model.openAdmin("users");
         },
         {},
         std::nullopt,
         {},
         {"Query 1"},
         "Query 1"},
    };
    for (const Case &c : cases) {
        std::any carried;
        {
            // Never loaded: its database is empty, so the restore switches none.
            PostgresWorkspace old;
            ASSERT_TRUE(old.model);
            c.build(*old.model);
            carried = *old.model->snapshot();
            old.session->close();
        }
        // The snapshot is opened here to check what was carried apart from what the restore makes
        // of it. The cast throws if the model ever puts another type into the `std::any`.
        const auto &snapshot = std::any_cast<const SQLWorkspaceSnapshot &>(carried);
        std::vector<K> kinds;
        for (const StoredTab &tab : snapshot.tabs)
            kinds.push_back(tab.kind);
        EXPECT_EQ(kinds, c.kinds) << c.what;
        EXPECT_EQ(snapshot.selected, c.selected) << c.what;
        EXPECT_EQ(snapshot.pinned, c.pinned) << c.what;

        PostgresWorkspace fresh;
        ASSERT_TRUE(fresh.model);
        loadCatalogAndWait(*fresh.model);
        restoreAndWait(*fresh.model, carried);
        EXPECT_EQ(fresh.model->currentDatabase(), env("PG_DB")) << c.what;
        EXPECT_EQ(tabStrip(*fresh.model), c.restored) << c.what;
        EXPECT_EQ(fresh.model->selectedTab()->title(), c.restoredSelection) << c.what;
        // The restored tabs can include a pinned one, yet the stored pins of this workspace must
        // stay untouched; otherwise a reconnect would overwrite what the user had pinned.
        EXPECT_FALSE(fresh.settings.isStored(fresh.model->defaultsKey("pinnedTabs."))) << "a restore never writes";
        fresh.session->close();
    }

    // Fewer pinned flags than tabs: the rest come back unpinned; a selection past the end selects
    // the first tab; the preview and the split are gone.
    PostgresWorkspace fresh;
    ASSERT_TRUE(fresh.model);
    loadCatalogAndWait(*fresh.model);
    // A preview and a split are set up first, so the checks below can show that a restore clears
    // them along with the old tabs.
    fresh.model->openTable(table, true);
    fresh.model->openInSplit(fresh.model->tabs()[0]->id);
    SQLWorkspaceSnapshot snapshot;
    for (const char *title : {"A", "B", "C"})
        snapshot.tabs.push_back(StoredTab{K::query, {}, QString::fromUtf8(title), QStringLiteral("SELECT 1"), {}, {}});
    // One flag for three tabs gives `A*`, `B`, `C`. The selection 7 lies outside the valid
    // positions 0 to 2.
    snapshot.pinned = {true};
    snapshot.selected = 7;
    restoreAndWait(*fresh.model, std::any(snapshot));
    EXPECT_EQ(tabStrip(*fresh.model), (std::vector<QString>{"A*", "B", "C"}));
    EXPECT_EQ(fresh.model->selectedTab()->title(), "A");
    EXPECT_FALSE(fresh.model->splitTab());
    EXPECT_FALSE(fresh.model->splitTabID());

    // A database that can no longer be selected: the workspace stays where it is, and the table
    // tabs, which belong to that database, stay behind.
    SQLWorkspaceSnapshot gone;
    gone.database = uniqueName("sparito");
    gone.tabs = {StoredTab{K::table, table, {}, {}, {}, {}},
                 StoredTab{K::query, {}, QStringLiteral("A"), QStringLiteral("SELECT 1"), {}, {}}};
    // Flags and selection refer to the carried positions, including the table that will be left
    // behind. Its flag must go with it: if the flags slid down by one, `A` would come back pinned.
    // The selected position 0 was the table as well, so the first remaining tab is selected.
    gone.pinned = {true, false};
    gone.selected = 0;
    restoreAndWait(*fresh.model, std::any(gone));
    EXPECT_EQ(fresh.model->currentDatabase(), env("PG_DB"));
    EXPECT_TRUE(fresh.model->catalogError());
    EXPECT_EQ(tabStrip(*fresh.model), std::vector<QString>{"A"});
    EXPECT_EQ(fresh.model->selectedTab()->title(), "A");
    fresh.session->close();
}

// The restore switches the database, then the schema while the new schema list holds it, and
// only then rebuilds the tabs; a vanished schema leaves the default one current and its table
// tabs are reopened all the same.
TEST(SQLWorkspaceModel, SnapshotRestoresTheSchemaOnlyWhileItIsListed)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresFixture fixture;
    auto inside = postgresParameters("PG_SUPERUSER");
    inside.database = fixture.database;
    // A separate session that stays open for the whole test, because it has to drop the schema
    // between two restores.
    auto owner = openPostgres(inside);
    ASSERT_TRUE(owner);
    for (const char *sql :
         {"CREATE SCHEMA altro", "CREATE TABLE altro.dentro (id int)", "CREATE VIEW altro.vista AS SELECT 1 AS uno",
          "CREATE FUNCTION altro.conta() RETURNS int LANGUAGE sql AS 'SELECT 1'"})
        ASSERT_TRUE(owner->execute(sql, std::nullopt).hasValue()) << sql;
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    const auto profile = workspaceProfile(DatabaseEngine::postgresql);
    std::any carried;
    {
        auto session = openPostgres(inside);
        SQLWorkspaceModel model(session, session, profile, settings);
        loadCatalogAndWait(model);
        PELMAR_RUN(model, selectSchema(std::string("altro"), [&] { finished = true; }));
        // The first pair is written with its type so that the compiler can tell the type of the
        // whole list. The function is opened last and is therefore the selected tab carried along.
        for (const auto &[name, kind] : {std::pair{"dentro", DBObjectKind::table},
                                         {"vista", DBObjectKind::view},
                                         {"conta()", DBObjectKind::function}})
            model.openTable(DBObjectRef{std::string("altro"), name, kind}, false);
        carried = *model.snapshot();
        session->close();
    }
    using Mode = TableBrowserModel::Mode;
    const std::vector<Mode> modes = {Mode::data, Mode::data, Mode::definition};
    struct Case {
        const char *what;
        const char *before; // run in the database before the restore
        std::optional<std::string> schema;
    };
    // The order matters: the second case drops the schema for good, so the case that still needs
    // it has to run first.
    const std::vector<Case> cases = {
        {"a listed schema", nullptr, "altro"},
        {"a vanished schema", "DROP SCHEMA altro CASCADE", "public"},
    };
    for (const Case &c : cases) {
        if (c.before) {
            ASSERT_TRUE(owner->execute(c.before, std::nullopt).hasValue()) << c.before;
        }
        // A fresh connection starts on the profile's database.
        auto session = openSuperuser();
        ASSERT_TRUE(session);
        SQLWorkspaceModel model(session, session, profile, settings, {nullptr, tableModelTabs(settings)});
        loadCatalogAndWait(model);
        ASSERT_EQ(model.currentDatabase(), env("PG_DB"));
        // The schema each time the carried tabs are seen.
        std::vector<std::optional<std::string>> schemasSeen;
        // Connected after the load and before the restore, when the strip holds no table tab, so
        // everything noted comes from the restore. A tab rebuilt too early would be noted together
        // with the schema that was current before.
        QObject::connect(&model, &SQLWorkspaceModel::changed, &model, [&] {
            if (std::any_of(model.tabs().begin(), model.tabs().end(), [](const auto &tab) { return tab->table(); }))
                schemasSeen.push_back(model.currentSchema());
        });
        restoreAndWait(model, carried);
        EXPECT_EQ(model.currentDatabase(), fixture.database) << c.what;
        EXPECT_EQ(model.currentSchema(), c.schema) << c.what;
        EXPECT_EQ(hasObject(model, "dentro"), c.schema == std::optional<std::string>("altro")) << c.what;
        // Without any notes the loop below would check nothing and pass.
        ASSERT_FALSE(schemasSeen.empty()) << c.what;
        for (const auto &seen : schemasSeen)
            EXPECT_EQ(seen, c.schema) << c.what << ": the tabs come back after the schema";
        EXPECT_EQ(tabStrip(model), (std::vector<QString>{"Query 1", "dentro", "vista", "conta()"})) << c.what;
        // The carried strip begins with `Query 1`, so the mode at `i` belongs to the tab at `i +
        // 1`. The second condition keeps the index inside the strip if fewer tabs came back.
        for (std::size_t i = 0; i < modes.size() && i + 1 < model.tabs().size(); ++i)
            EXPECT_EQ(modeOf(*model.tabs()[i + 1]), modes[i]) << c.what << " " << i;
        EXPECT_EQ(model.selectedTab()->title(), "conta()") << c.what;
        session->close();
    }
    owner->close();
}

// MariaDB: pinned tabs written when the window lets its workspace go come back in the next one,
// an open tab of the same text taking its entry and a dropped table left out (and still stored);
// the reconnect snapshot of that workspace then comes back in a third one.
TEST(SQLWorkspaceModel, MariaDBPinsAndSnapshotSurviveARestartOfTheModel)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    auto root = openMySQL(mysqlSocketParameters());
    ASSERT_TRUE(root);
    const std::string database = env("MYSQL_DB");
    const std::string kept = uniqueName("wspin");
    const std::string dropped = uniqueName("wsgone");
    for (const std::string &name : {kept, dropped})
        run(*root, "CREATE TABLE `" + database + "`.`" + name + "` (id int)");
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    auto main = openMySQL(mysqlParameters());
    auto browserParameters = mysqlSocketParameters();
    browserParameters.database = database;
    auto browser = openMySQL(browserParameters);
    ASSERT_TRUE(main && browser);
    const auto profile = workspaceProfile(DatabaseEngine::mariadb);
    // Both factories build the real content: the test reads the mode of a table tab and the editor
    // text of a query tab.
    const SQLWorkspaceModel::Services services{std::make_shared<QueryModelTabs>(), tableModelTabs(settings)};
    const QString count = QString::fromStdString("SELECT COUNT(*) FROM `" + kept + "`");
    const QString keptTitle = QString::fromStdString(kept);
    std::string key;
    {
        SQLWorkspaceModel model(main, browser, profile, settings, services);
        loadCatalogAndWait(model);
        // On MariaDB a schema and a database are the same thing, so the current schema is the
        // database's name, and the references below use it as their schema.
        ASSERT_EQ(model.currentSchema(), std::optional<std::string>(database));
        model.openTable(DBObjectRef{database, kept, DBObjectKind::table}, false);
        model.setPinned(*model.selectedTabID(), true);
        model.openTable(DBObjectRef{database, dropped, DBObjectKind::table}, false);
        model.setPinned(*model.selectedTabID(), true);
        model.openQuery(count, QStringLiteral("Conta"));
        model.setPinned(*model.selectedTabID(), true);
        model.openAdmin("processes");
        model.setPinned(*model.selectedTabID(), true);
        // The key depends on the model's current database, so it is taken from the model while it
        // is alive and used afterwards to read the settings directly.
        key = model.defaultsKey("pinnedTabs.");
        model.savePinnedTabs(); // as the window's disconnect does
    }
    const std::optional<Json> stored = settings.storedValue(key);
    // Four entries: the two tables, the query and the processes page. Unlike a snapshot, the
    // stored pins do include admin pages.
    ASSERT_TRUE(stored && stored->size() == 4u);
    // Dropped between two models, so the next one finds a stored pin whose table is gone.
    run(*root, "DROP TABLE `" + database + "`.`" + dropped + "`");

    std::any carried;
    {
        SQLWorkspaceModel model(main, browser, profile, settings, services);
        // Opened before the load with the text of the pinned `Conta`. The load has to recognise it
        // by that text and pin this tab in place of the stored entry, instead of opening a second
        // one; so the title `Bozza` remains.
        model.openQuery(count, QStringLiteral("Bozza"));
        loadCatalogAndWait(model);
        EXPECT_EQ(tabStrip(model), (std::vector<QString>{keptTitle + "*", "Bozza*", "Processi*"}));
        EXPECT_EQ(model.selectedTab()->title(), "Bozza");
        EXPECT_EQ(settings.storedValue(key), stored) << "the dropped table stays stored";
        // An unpinned tab, so the snapshot holds pinned and ordinary ones together.
        model.openQuery(QStringLiteral("SELECT 2"), QStringLiteral("Due"));
        carried = *model.snapshot();
    }

    SQLWorkspaceModel model(main, browser, profile, settings, services);
    loadCatalogAndWait(model);
    // With no draft open this time, the query comes back from the settings under its stored title.
    // `Conta` and not `Bozza` shows that the model before it did not rewrite the entry.
    EXPECT_EQ(tabStrip(model), (std::vector<QString>{keptTitle + "*", "Conta*", "Processi*"}));
    restoreAndWait(model, carried);
    // The restore replaces these tabs with the carried ones: `Bozza` returns for `Conta`, and the
    // processes page disappears because snapshots do not carry pages.
    EXPECT_EQ(tabStrip(model), (std::vector<QString>{keptTitle + "*", "Bozza*", "Due"}));
    EXPECT_EQ(model.selectedTab()->title(), "Due");
    EXPECT_EQ(modeOf(*model.tabs()[0]), TableBrowserModel::Mode::data);
    EXPECT_EQ(model.tabs()[1]->query()->editorText(), count);
    // Even after the restore showed other pins, the stored ones are those the first model wrote,
    // the dropped table included.
    EXPECT_EQ(settings.storedValue(key), stored);
    run(*root, "DROP TABLE `" + database + "`.`" + kept + "`");
    main->close();
    browser->close();
}
